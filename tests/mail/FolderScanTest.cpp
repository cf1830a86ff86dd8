#include "mail/ImapTestSupport.h"
#include "mail/SyncFixture.h"

#include <regex>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class FolderScan : public SyncFixture {
protected:
    void SetUp() override
    {
        SyncFixture::SetUp();
        add_account("acct", 1);
    }

    std::int64_t audit_count(std::string const& code, std::string const& level)
    {
        return scalar(fmt::format("SELECT count(*) FROM sync_audit WHERE code = '{}' AND level = '{}'", code, level));
    }

    std::int64_t current_mail() { return scalar("SELECT count(*) FROM v_current_mail"); }
};

TEST_F(FolderScan, FirstScanOfAGenerationFetchesTheHighestTwoHundredThenOnlyNewerOnes)
{
    struct Case {
        std::int64_t listed;
        std::int64_t first_fetched;
    };
    for (auto [listed, first_fetched] : { Case { 3, 1 }, Case { 200, 1 }, Case { 250, 51 } }) {
        SCOPED_TRACE(listed);
        ASSERT_TRUE(raw().execute("DELETE FROM item"));
        folder->uids = range(1, listed);
        folder->fetched.clear();
        auto report = scanned();
        EXPECT_EQ(report.listed, listed);
        EXPECT_EQ(report.inserted, std::min<std::int64_t>(listed, 200));
        EXPECT_EQ(folder->fetched, range(first_fetched, listed));
        EXPECT_TRUE(report.complete);
    }

    folder->uids = range(1, 253);
    folder->fetched.clear();
    auto next = scanned();
    EXPECT_EQ(folder->fetched, range(251, 253));
    EXPECT_EQ(next.inserted, 3);
    // Nothing new: one list, no fetch.
    folder->fetched.clear();
    EXPECT_EQ(scanned().inserted, 0);
    EXPECT_TRUE(folder->fetched.empty());
    EXPECT_EQ(folder->drops, 5);
}

TEST_F(FolderScan, SelectionKeepsPendingUidsInListOrder)
{
    std::vector<std::int64_t> listed { 2, 4, 6, 8, 10 };
    EXPECT_EQ(scan_select_uids(listed, std::vector<std::int64_t> { 4, 99 }, 8), (std::vector<std::int64_t> { 4, 10 }));
    EXPECT_EQ(scan_select_uids(listed, {}, std::nullopt), listed);
    EXPECT_EQ(json_u64_array(listed), "[2,4,6,8,10]");
    EXPECT_EQ(json_u64_array({}), "[]");
}

TEST_F(FolderScan, CompleteScanRecordsTheAttemptAndMarksVanishedMessagesStale)
{
    folder->uids = { 1, 2, 3 };
    folder->uid_next = 4;
    auto first = scanned();
    EXPECT_EQ(first.attempt, 1);
    EXPECT_EQ(folder_column("sync_epoch"), 1);
    EXPECT_EQ(folder_column("last_success_attempt"), 1);
    EXPECT_EQ(folder_column("last_scan_complete"), 1);
    EXPECT_EQ(folder_column("uid_next"), 4);
    EXPECT_EQ(folder_column("last_full_sync_at"), clock);
    EXPECT_EQ(folder_column("scan_lock_owner IS NULL"), 1);

    folder->uids = { 1, 3 };
    auto second = scanned();
    EXPECT_TRUE(second.complete);
    EXPECT_EQ(scalar("SELECT is_stale FROM mail_message WHERE imap_uid = 2"), 1);
    EXPECT_EQ(scalar("SELECT vanished_at FROM mail_message WHERE imap_uid = 2"), clock);
    EXPECT_EQ(current_mail(), 2);

    folder->uids = { 1, 2, 3 };
    scanned();
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE is_stale = 0 AND vanished_at IS NULL"), 3);
    EXPECT_EQ(current_mail(), 3);
}

// A long listing is stamped in parts, each its own short write; every listed message is stamped, on both sides of a
// part's end, and nothing unlisted.
TEST_F(FolderScan, LongListingsAreStampedInParts)
{
    auto const part = static_cast<std::int64_t>(MARK_SEEN_PART_UIDS);
    for (auto uid : { std::int64_t(1), part, part + 1, 2 * part + 3, 2 * part + 9 })
        store({ "acct", "INBOX", 1, 1 }, header(uid, fmt::format("m{}", uid), std::nullopt, uid));
    ASSERT_TRUE(scan_mark_seen(raw(), { "acct", "INBOX", 1, 7 }, range(1, 2 * part + 3)));
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE last_seen_scan_id = 7"), 4);
    EXPECT_EQ(scalar(fmt::format("SELECT last_seen_scan_id FROM mail_message WHERE imap_uid = {}", 2 * part + 9)), 1);
}

TEST_F(FolderScan, ProtectedItemsAreNotMarkedStale)
{
    folder->uids = { 1, 2 };
    auto first = scanned();
    ASSERT_TRUE(first.complete);
    auto connection = raw();
    ASSERT_TRUE(connection.execute("UPDATE mail_mailbox SET scan_lock_owner = 't', scan_lock_attempt = 9"));
    ScanRun run { "acct", "INBOX", "t", 9, 1 };
    std::vector<std::int64_t> protect { item_of("acct", 1, 2) };
    ASSERT_EQ(scan_finish(connection, run, protect, std::nullopt, 5), true);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE is_stale = 1"), 1);
    EXPECT_EQ(scalar("SELECT imap_uid FROM mail_message WHERE is_stale = 1"), 1);
}

TEST_F(FolderScan, AttemptNumberAdvancesWhenTheSourceCannotBeOpened)
{
    folder->open_failure = "连接失败";
    auto failed = scan();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "连接失败");
    EXPECT_EQ(folder_column("scan_attempt_id"), 1);
    EXPECT_EQ(folder_text("last_error"), "连接失败");
    EXPECT_EQ(folder_column("last_scan_at"), clock);
    EXPECT_EQ(folder_column("last_scan_started_at"), clock);
    EXPECT_EQ(folder_column("scan_lock_owner IS NULL AND scan_lock_attempt IS NULL"), 1);

    folder->open_failure.reset();
    folder->list_failure = "枚举 UID 失败：断开";
    ASSERT_FALSE(scan());
    EXPECT_EQ(folder_column("scan_attempt_id"), 2);
    EXPECT_EQ(folder_text("last_error"), "枚举 UID 失败：断开");
    EXPECT_EQ(folder->drops, 1);
}

TEST_F(FolderScan, MarkerOfACrashedRunIsOverwritten)
{
    ASSERT_TRUE(raw().execute(
        "UPDATE mail_mailbox SET scan_lock_owner = '1-dead', scan_lock_attempt = 7, scan_attempt_id = 6"));
    std::optional<std::string> token;
    options.between_stages = [&](ScanStage stage) {
        if (stage == ScanStage::MarkerTaken)
            token = folder_text("scan_lock_owner");
    };
    folder->uids = { 1 };
    auto report = scanned();
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.attempt, 7);
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token,
        std::regex(fmt::format(
            "{}-[0-9a-f]{{8}}-[0-9a-f]{{4}}-4[0-9a-f]{{3}}-[89ab][0-9a-f]{{3}}-[0-9a-f]{{12}}", ::getpid()))))
        << *token;
}

TEST_F(FolderScan, MarkerTakenByAnotherRunHaltsTheFolder)
{
    struct Case {
        char const* name;
        bool with_failure;
        char const* message;
    };
    for (auto [name, with_failure, message] :
        { Case { "stage 6+7", false, "阶段 6+7 的运行标记已不属于本任务，单实例前提可能被破坏，需重启进程" },
            Case { "cleanup", true, "失败清理时运行标记已不属于本任务，单实例前提可能被破坏，需重启进程" } }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(raw().execute("DELETE FROM sync_audit"));
        folder_clear_halt(state(), "acct", "INBOX");
        folder->uids = { 1, 2 };
        folder->answers.clear();
        if (with_failure)
            folder->answers[2] = std::string("FETCH 头失败");
        ASSERT_TRUE(raw().execute("DELETE FROM item"));
        options.between_stages = [&](ScanStage stage) {
            if (stage == ScanStage::UidsHandled) {
                ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET scan_lock_owner = '2-other'"));
            }
        };
        auto report = scanned();
        EXPECT_EQ(report.halted, "lock_owner_mismatch");
        EXPECT_FALSE(report.complete);
        EXPECT_TRUE(folder_halted(state(), "acct", "INBOX"));
        EXPECT_EQ(folder_text("scan_lock_owner"), "2-other");
        EXPECT_EQ(folder_column("last_scan_complete"), 0);
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM sync_audit WHERE code = 'lock_owner_mismatch'"
                                     " AND level = 'error' AND message = '{}' AND attempt = {}",
                      message, report.attempt)),
            1);
        auto refused = scan();
        ASSERT_FALSE(refused);
        EXPECT_EQ(split_ui_error(refused.error().to_string()).code, "mail.folder.stopped");
        options.between_stages = nullptr;
    }
}

TEST_F(FolderScan, EmptyFetchCountsUpToTheLimitAndThenEscalates)
{
    folder->uids = { 1, 2 };
    folder->answers[2] = EMPTY_FETCH;
    auto first = scanned();
    EXPECT_EQ(first.unconfirmed, 1);
    EXPECT_EQ(first.inserted, 1);
    EXPECT_TRUE(first.complete);
    auto second = scanned();
    EXPECT_EQ(second.unconfirmed, 1);
    EXPECT_EQ(audit_count("unconfirmed_escalated", "warn"), 0);

    auto third = scanned();
    EXPECT_EQ(third.unconfirmed, 0);
    EXPECT_EQ(third.skipped, 1);
    EXPECT_FALSE(third.complete);
    EXPECT_EQ(third.errors, std::vector<std::string> { "uid 2: 连续多轮 FETCH 回空，已升级为失败" });
    EXPECT_EQ(audit_count("unconfirmed_escalated", "warn"), 1);
    EXPECT_EQ(scalar("SELECT detail_json = '{\"imap_uid\":2,\"streak\":3}' FROM sync_audit"), 1);
    EXPECT_EQ(scalar("SELECT attempts * 100 + first_attempt * 10 + last_attempt FROM sync_pending_uid"), 313);
    EXPECT_EQ(folder_text("last_error"), "本轮有明确失败的邮件，未推进代次");
    EXPECT_EQ(folder_column("last_scan_skipped"), 1);
    EXPECT_EQ(folder_column("sync_epoch"), 2);

    // Confirmed at last: the pending row goes.
    folder->answers.clear();
    auto fourth = scanned();
    EXPECT_EQ(fourth.inserted, 1);
    EXPECT_TRUE(fourth.complete);
}

TEST_F(FolderScan, LimitOfOneOrLessEscalatesAtTheFirstEmptyFetch)
{
    for (std::int64_t limit : { 1, 0, -5 }) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(raw().execute("DELETE FROM sync_pending_uid"));
        folder->uids = { 1 };
        folder->answers[1] = EMPTY_FETCH;
        auto report = scanned(limit);
        EXPECT_EQ(report.skipped, 1);
        EXPECT_EQ(report.unconfirmed, 0);
    }
}

TEST_F(FolderScan, EmptyFetchOfAStoredMessageRaisesItsStreakAndProtectsIt)
{
    folder->uids = { 1, 2 };
    scanned();
    // Make UID 2 pending again, as an insert leaves an older pending row in place.
    ASSERT_TRUE(raw().execute("INSERT INTO sync_pending_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " first_attempt, last_attempt) VALUES ('acct', 'INBOX', 1, 2, 1, 1)"));
    folder->answers[2] = EMPTY_FETCH;
    auto report = scanned();
    EXPECT_EQ(report.unconfirmed, 1);
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(scalar("SELECT unconfirmed_streak FROM mail_message WHERE imap_uid = 2"), 1);
    EXPECT_EQ(scalar("SELECT attempts FROM sync_pending_uid"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE is_stale = 1"), 0);
}

TEST_F(FolderScan, IgnoredUidIsConfirmedWithoutAFetch)
{
    folder->uids = { 1, 2 };
    folder->answers[2] = EMPTY_FETCH;
    scanned();
    ASSERT_EQ(scalar("SELECT count(*) FROM sync_pending_uid"), 1);
    ASSERT_TRUE(raw().execute("INSERT INTO sync_ignored_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " ignored_at) VALUES ('acct', 'INBOX', 1, 2, 1)"));
    folder->fetched.clear();
    auto report = scanned();
    EXPECT_EQ(report.ignored, 1);
    EXPECT_TRUE(report.complete);
    EXPECT_TRUE(folder->fetched.empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_uid"), 0);
}

TEST_F(FolderScan, NextFetchIsSentAheadUnlessItsUidIsIgnored)
{
    folder->uids = { 1 };
    scanned();
    folder->uids = { 1, 2, 3, 4, 5 };
    folder->answers[3] = std::string("refused");
    ASSERT_TRUE(raw().execute("INSERT INTO sync_ignored_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " ignored_at) VALUES ('acct', 'INBOX', 1, 4, 1)"));
    folder->fetched.clear();
    auto report = scanned();
    // Each next fetch goes out before the previous answer is read and its failure is still counted; the ignored
    // UID 4 is left out of the batch and never asked for.
    EXPECT_EQ(folder->fetched, (std::vector<std::int64_t> { 2, 3, 5 }));
    EXPECT_EQ(folder->sent_ahead, (std::vector<std::int64_t> { 3, 5 }));
    EXPECT_EQ(report.inserted, 2);
    EXPECT_EQ(report.ignored, 1);
    EXPECT_EQ(report.skipped, 1);
}

TEST_F(FolderScan, PendingUidNoLongerListedIsLeftAlone)
{
    folder->uids = { 1, 2 };
    folder->answers[2] = EMPTY_FETCH;
    scanned();
    folder->uids = { 1 };
    folder->fetched.clear();
    auto report = scanned();
    EXPECT_TRUE(folder->fetched.empty());
    EXPECT_EQ(report.unconfirmed, 0);
    EXPECT_EQ(scalar("SELECT attempts FROM sync_pending_uid WHERE imap_uid = 2"), 1);
}

TEST_F(FolderScan, FailedFetchesAreCountedAndOnlyTwentyTextsKept)
{
    folder->uids = range(1, 22);
    for (std::int64_t uid = 1; uid <= 21; ++uid)
        folder->answers[uid] = fmt::format("FETCH 头失败（uid={}）", uid);
    auto report = scanned();
    EXPECT_EQ(report.skipped, 21);
    EXPECT_EQ(report.inserted, 1);
    ASSERT_EQ(report.errors.size(), 20u);
    EXPECT_EQ(report.errors.front(), "uid 1: FETCH 头失败（uid=1）");
    EXPECT_EQ(report.errors.back(), "uid 20: FETCH 头失败（uid=20）");
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(folder_column("last_scan_skipped"), 21);
    auto json = folder_scan_report_json(report);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "connectorId", "mailbox", "attempt", "uidValidity", "listed", "inserted", "rebound",
            "updated", "ftsRewritten", "ignored", "skipped", "unconfirmed", "complete", "halted", "errors" }));
}

TEST_F(FolderScan, FailedFetchLeavesTheUidPendingUntilAFetchSucceeds)
{
    folder->uids = { 1, 2, 3 };
    folder->answers[2] = std::string("FETCH 头失败（uid=2）：No Response: [UNAVAILABLE] try later");
    auto first = scanned();
    EXPECT_EQ(first.inserted, 2);
    EXPECT_EQ(first.skipped, 1);
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_uid WHERE imap_uid = 2 AND last_reason = 'failed'"), 1);

    // Still failing: asked again, reported again on the folder row, never counted as an empty fetch.
    folder->fetched.clear();
    auto second = scanned();
    EXPECT_EQ(folder->fetched, (std::vector<std::int64_t> { 2 }));
    EXPECT_EQ(second.skipped, 1);
    EXPECT_FALSE(second.complete);
    EXPECT_EQ(folder_column("last_scan_skipped"), 1);
    EXPECT_EQ(folder_text("last_error"), "本轮有明确失败的邮件，未推进代次");
    EXPECT_EQ(scalar("SELECT attempts FROM sync_pending_uid WHERE imap_uid = 2"), 1);
    EXPECT_EQ(scalar("SELECT last_attempt - first_attempt FROM sync_pending_uid WHERE imap_uid = 2"), 1);

    // The server recovers: the message arrives and the scan completes.
    folder->answers.clear();
    folder->fetched.clear();
    auto third = scanned();
    EXPECT_EQ(folder->fetched, (std::vector<std::int64_t> { 2 }));
    EXPECT_EQ(third.inserted, 1);
    EXPECT_TRUE(third.complete);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message"), 3);

    // Stored, the UID is no longer pending: the next scan fetches nothing.
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_uid"), 0);
    folder->fetched.clear();
    EXPECT_TRUE(scanned().complete);
    EXPECT_TRUE(folder->fetched.empty());
}

TEST_F(FolderScan, UidValidityChangesOpenMoveAndRevertAMigration)
{
    folder->uids = { 1, 2, 3 };
    scanned();

    // Branch 2: a new generation on a settled folder. Messages known by their Message-ID are re-bound; a failed
    // fetch keeps the attempt incomplete, so the migration stays open and the old generation stays visible.
    auto renumbered = [&](std::int64_t uid, std::int64_t old_uid) {
        auto mail = FakeSource::header_of(old_uid);
        mail.uid = uid;
        folder->answers[uid] = mail;
    };
    folder->uid_validity = 7;
    folder->uids = { 11, 12, 13, 14 };
    renumbered(11, 1);
    renumbered(12, 2);
    folder->answers[14] = std::string("FETCH 头失败");
    auto opened = scanned();
    EXPECT_EQ(opened.uid_validity, 7);
    EXPECT_EQ(opened.rebound, 2);
    EXPECT_EQ(opened.inserted, 1);
    EXPECT_FALSE(opened.complete);
    EXPECT_EQ(folder_column("uid_validity"), 7);
    EXPECT_EQ(folder_column("rescan_from_uid_validity * 10 + rescan_to_uid_validity"), 17);
    EXPECT_EQ(folder_column("sync_epoch"), 0);
    EXPECT_EQ(folder_column("last_success_attempt"), 1);
    EXPECT_EQ(current_mail(), 4); // three of generation 7 and message 3 of generation 1

    // Branch 1: changed again during the migration; the target moves, the source stays (so message 3, still of
    // generation 1, is re-bound).
    folder->uid_validity = 9;
    folder->answers.clear();
    renumbered(21, 3);
    folder->answers[22] = std::string("FETCH 头失败");
    folder->uids = { 21, 22 };
    auto moved = scanned();
    EXPECT_EQ(moved.uid_validity, 9);
    EXPECT_EQ(moved.rebound, 1);
    EXPECT_EQ(folder_column("uid_validity"), 9);
    EXPECT_EQ(folder_column("rescan_from_uid_validity * 10 + rescan_to_uid_validity"), 19);

    // Back to the source: halted, nothing fetched, until the halt is cleared.
    folder->uid_validity = 1;
    folder->fetched.clear();
    auto reverted = scanned();
    EXPECT_EQ(reverted.halted, "uidvalidity_reverted_to_source");
    EXPECT_EQ(reverted.uid_validity, 9);
    EXPECT_FALSE(reverted.complete);
    EXPECT_TRUE(folder->fetched.empty());
    EXPECT_EQ(folder_text("last_error"), "uidvalidity_reverted_to_source：需人工重建同步状态");
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_audit WHERE code = 'uidvalidity_reverted_to_source' AND scope ="
                     " 'migration' AND level = 'error' AND detail_json = '{\"action\":\"halt_folder\"}'"),
        1);
    auto stopped = scan();
    ASSERT_FALSE(stopped);
    auto error = split_ui_error(stopped.error().to_string());
    EXPECT_EQ(error.code, "mail.folder.stopped");
    EXPECT_EQ(error.text, "该文件夹已被停止同步，请重启应用或重新同步此文件夹");
    EXPECT_TRUE(folder_clear_halt(state(), "acct", "INBOX"));
    EXPECT_FALSE(folder_clear_halt(state(), "acct", "INBOX"));

    // A complete scan of the target ends the migration; what was never re-bound leaves the current view.
    folder->uid_validity = 9;
    folder->answers.erase(22);
    auto settled = scanned();
    EXPECT_TRUE(settled.complete);
    EXPECT_EQ(folder_column("rescan_from_uid_validity IS NULL AND rescan_to_uid_validity IS NULL"), 1);
    EXPECT_EQ(current_mail(), 2);
}

TEST_F(FolderScan, NotOnboardedFolderIsRefusedAndNothingWritten)
{
    ASSERT_TRUE(raw().execute("DELETE FROM mail_mailbox"));
    auto refused = scan();
    ASSERT_FALSE(refused);
    auto error = split_ui_error(refused.error().to_string());
    EXPECT_EQ(error.code, "mail.account.not_onboarded");
    EXPECT_EQ(error.text, "该账号尚未完成入职：请先连接一次以写入初始同步状态");
    EXPECT_EQ(folder->drops, 0);
}

} // namespace
