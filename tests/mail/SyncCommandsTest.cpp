/*
 * Runs the mail sync commands by name against a fixture database and a scripted mail folder, and
 * checks their JSON replies, refusal texts and stored rows. A test adds accounts, sets the
 * folder's UIDs and answers, runs a sync and then reads the outcome through commands or plain SQL;
 * later steps build on the rows left by earlier ones, so their order matters. The log tests work
 * on the real log file instead, checking how it is cut on append and how its last lines are shown.
 */
#include "mail/SyncCommands.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "mail/ImapTestSupport.h"
#include "mail/SyncFixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Accounts are written straight to the database here, so a test can also create states such as a
// missing password or an account not yet onboarded.
class SyncCommands : public SyncFixture {
protected:
    // An IMAP account with a stored password, onboarded on INBOX unless told otherwise.
    void add_imap_account(
        std::string const& id, std::int64_t created_at, bool with_password = true, bool onboarded = true)
    {
        auto connection = raw();
        std::optional<std::string> password;
        if (with_password)
            password = "secret";
        // A failed ASSERT leaves only this helper, not the test that called it; the test runs on
        // without the account.
        ASSERT_TRUE(mail_account_upsert(connection, id, "Name " + id, config_of(id), password, true, created_at));
        // The mailbox row is what makes an account count as onboarded: without it a sync of all
        // accounts reports "not-onboarded" and the folder state is refused.
        if (onboarded) {
            ASSERT_TRUE(mail_mailbox_insert(connection, id, "INBOX", 1));
        }
    }

    // Runs one sync of the account and returns its report. A failed sync is recorded as a test
    // failure and gives an empty report, so the caller goes on.
    FolderScanReport synced(std::string const& id)
    {
        // The clock moves before the sync, so each run has a later time than the last and a test
        // can compare lastScanAt with the clock afterwards.
        clock += 1000;
        auto report = mail_sync_account(*handle, state(), id, 3, options);
        EXPECT_TRUE(report) << (report ? "" : report.error().to_string());
        return report ? *report : FolderScanReport {};
    }

    // Compares the whole reply, so a field added to the command's result fails here too.
    void expect_health(bool fts_ok, std::int64_t unread, std::int64_t total)
    {
        auto health = call("mail_health");
        EXPECT_EQ(health, (Json { { "ftsOk", fts_ok }, { "unread", unread }, { "total", total } })) << health.dump();
    }
};

TEST_F(SyncCommands, SyncAllSkipsAccountsThatCannotSyncInCreationOrder)
{
    // The creation times differ from the order of the calls: 10, 20, 30, 40 and 50 must come out
    // as nopass, fresh, disabled, busy and stopped.
    add_imap_account("disabled", 30);
    ASSERT_TRUE(raw().execute("UPDATE connector SET enabled = 0 WHERE id = 'disabled'"));
    add_imap_account("nopass", 10, false);
    add_imap_account("fresh", 20, true, false);
    add_imap_account("busy", 40);
    add_imap_account("stopped", 50);
    folder_halt(state(), "stopped", "INBOX");
    // The lock stays held to the end of the test, so both the sync of all accounts and the single
    // sync below meet a busy folder. A command that waited for it would hang. The guard is
    // declared after the pointer and so unlocks before the pointer goes.
    auto held = state().scan_lock({ "busy", "INBOX" });
    std::lock_guard guard(*held);

    auto rows = call("mail_sync_all");
    auto row = [](char const* id, char const* status, Json reason) {
        return Json { { "id", id }, { "displayName", std::string("Name ") + id }, { "status", status },
            { "inserted", 0 }, { "reason", reason } };
    };
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], row("nopass", "skipped", "no-password"));
    EXPECT_EQ(rows[1], row("fresh", "skipped", "not-onboarded"));
    EXPECT_EQ(rows[2], row("disabled", "skipped", "disabled"));
    EXPECT_EQ(rows[3], row("busy", "skipped", "busy"));
    // A halted folder is an error and not a skip. Its reason carries a code as well as text, so
    // the code is split off and compared alone.
    EXPECT_EQ(rows[4]["status"], "error");
    EXPECT_EQ(split_ui_error(rows[4]["reason"].get<std::string>()).code, "mail.folder.stopped");

    // What the sync of all accounts reports as a skipped row, the sync of a single account refuses
    // outright.
    auto busy = split_ui_error(refusal("mail_sync", { { "id", "busy" } }));
    EXPECT_EQ(busy.code, "mail.sync.busy");
    EXPECT_EQ(busy.text, "该文件夹正在同步，请稍后再试");
    EXPECT_EQ(refusal("mail_sync", { { "id", "ghost" } }), "账号 ghost 不存在");
    EXPECT_NE(refusal("mail_sync", { { "id", 5 } }).find("id"), std::string::npos);
}

TEST_F(SyncCommands, SyncKeepsTheBodiesOfTheHundredNewestMessages)
{
    add_imap_account("acct", 1);
    folder->uids = range(1, 150);
    // UID 50 gets the same time as UID 51, which puts a tie right at the limit: of 150 messages
    // the hundred kept are 51 to 150, so the tie has to go to the higher UID.
    auto edge = FakeSource::header_of(50);
    edge.occurred_at = FakeSource::header_of(51).occurred_at;
    folder->answers[50] = edge;
    EXPECT_EQ(synced("acct").inserted, 150);
    {
        auto connection = raw();
        // Each body ends in a word of its own, such as tail050 for UID 50, so a search for that
        // word shows whether this body is still indexed.
        for (std::int64_t uid = 1; uid <= 150; ++uid)
            ASSERT_TRUE(mail_store_body(connection, item_of("acct", 1, uid),
                std::string(130, 'a') + fmt::format(" tail{:03}", uid), std::string("<p>html</p>"), 10));
    }
    expect_health(true, 150, 150);

    // Nothing new arrives in this run; it is the sync itself that drops the surplus bodies.
    synced("acct");
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE body_text IS NOT NULL"), 100);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE body_html_raw IS NOT NULL"), 100);
    // A dropped body goes back to "pending" and does not stay marked as present.
    EXPECT_EQ(scalar(fmt::format("SELECT body_text IS NULL AND body_state = 'pending' FROM item WHERE id = {}",
                  item_of("acct", 1, 50))),
        1);
    EXPECT_EQ(scalar(fmt::format("SELECT body_text IS NOT NULL FROM item WHERE id = {}", item_of("acct", 1, 51))), 1);
    // The search index has to lose the text together with the row, or the health check below would
    // find the two out of step.
    EXPECT_EQ(fts_hits("tail050"), 0);
    EXPECT_EQ(fts_hits("tail051"), 1);
    // Only bodies went; all 150 messages still count.
    expect_health(true, 150, 150);
}

TEST_F(SyncCommands, IgnoreAndPendingListsFollowTheRows)
{
    add_imap_account("acct", 1);
    add_imap_account("other", 2);
    EXPECT_EQ(call("mail_ignored", { { "id", "acct" } }), Json::array());
    EXPECT_EQ(call("mail_pending", { { "id", "acct" } }), Json::array());

    folder->uids = { 1, 2, 3, 4 };
    // UIDs 3 and 4 come back empty in the first run, so both become pending with one attempt.
    folder->answers[3] = EMPTY_FETCH;
    folder->answers[4] = EMPTY_FETCH;
    // UID 2 is stored without a message id, which later shows as null in the ignored list.
    auto no_id = FakeSource::header_of(2);
    no_id.message_id.reset();
    no_id.message_id_norm.reset();
    folder->answers[2] = no_id;
    synced("acct");
    // Without a scripted answer UID 4 is fetched normally in the second run, while 3 fails again
    // and 5 fails for the first time.
    folder->answers.erase(4);
    folder->answers[5] = EMPTY_FETCH;
    folder->uids = { 1, 2, 3, 4, 5 };
    // UID 4 is stored now; an insert leaves its pending row as it was.
    synced("acct");
    // The attempt fields hold run numbers, not times. UIDs 3 and 5 were last tried in run 2 and so
    // come before UID 4, last tried in run 1.
    EXPECT_EQ(call("mail_pending", { { "id", "acct" } }),
        (Json::parse(
            R"([{"imapUid":3,"uidValidity":1,"attempts":2,"firstAttempt":1,"lastAttempt":2,"messageIdNorm":null},
                         {"imapUid":5,"uidValidity":1,"attempts":1,"firstAttempt":2,"lastAttempt":2,"messageIdNorm":null},
                         {"imapUid":4,"uidValidity":1,"attempts":1,"firstAttempt":1,"lastAttempt":1,"messageIdNorm":null}])")));

    auto first = item_of("acct", 1, 1);
    auto second = item_of("acct", 1, 2);
    EXPECT_TRUE(call("mail_ignore", { { "id", "acct" }, { "itemId", first } }).is_null());
    // Ignoring a message twice succeeds but changes nothing: the list below has one row for it,
    // still with the default reason of the first call.
    EXPECT_TRUE(call("mail_ignore", { { "id", "acct" }, { "itemId", first }, { "reason", "again" } }).is_null());
    EXPECT_TRUE(call("mail_ignore", { { "id", "acct" }, { "itemId", second }, { "reason", "" } }).is_null());
    auto ignored = call("mail_ignored", { { "id", "acct" } });
    ASSERT_EQ(ignored.size(), 2u);
    // Keyed by UID because the order of the ignored list is not part of what is checked.
    std::map<std::int64_t, Json> by_uid;
    for (auto const& row : ignored)
        by_uid[row["imapUid"].get<std::int64_t>()] = row;
    EXPECT_EQ(by_uid[1]["reason"], "user_ignore_parse_failed");
    EXPECT_EQ(by_uid[1]["messageIdNorm"], "m1@test");
    EXPECT_EQ(by_uid[2]["reason"], "");
    EXPECT_TRUE(by_uid[2]["messageIdNorm"].is_null());
    // UIDs 1, 2 and 4 are stored; ignoring two of them takes none out of the view.
    EXPECT_EQ(scalar("SELECT count(*) FROM v_current_mail"), 3);

    // An item is looked up within the given account, so the item of another account is refused
    // like an unknown one.
    EXPECT_EQ(refusal("mail_ignore", { { "id", "other" }, { "itemId", first } }), "找不到这封邮件的源坐标");
    EXPECT_EQ(refusal("mail_unignore", { { "id", "acct" }, { "itemId", 999 } }), "找不到这封邮件的源坐标");
    EXPECT_TRUE(call("mail_unignore", { { "id", "acct" }, { "itemId", first } }).is_null());
    // Removing an ignore that is already gone succeeds as well; only the row of UID 2 is left.
    EXPECT_TRUE(call("mail_unignore", { { "id", "acct" }, { "itemId", first } }).is_null());
    EXPECT_EQ(call("mail_ignored", { { "id", "acct" } }).size(), 1u);
    expect_health(true, 3, 3);

    EXPECT_EQ(refusal("mail_pending", { { "id", "nobody" } }), "该账号尚未入职");
    EXPECT_EQ(refusal("mail_clear_halt", { { "id", "nobody" } }), "该账号尚未入职");
}

TEST_F(SyncCommands, FolderStateShowsTheStoredScanState)
{
    add_imap_account("acct", 1);
    add_imap_account("fresh", 2, true, false);
    EXPECT_EQ(refusal("mail_folder_state", { { "id", "fresh" } }), "该账号尚未入职");

    folder->uids = { 1, 2 };
    // A text as answer stands for a fetch that failed outright, unlike the empty fetch used above.
    folder->answers[2] = std::string("FETCH 头失败");
    synced("acct");
    auto stored = call("mail_folder_state", { { "id", "acct" } });
    // The failed message makes the run incomplete: attempt moves to 1, while lastSuccessAttempt
    // and syncEpoch stay 0 and one message counts as skipped.
    EXPECT_EQ(stored,
        (Json { { "connectorId", "acct" }, { "mailbox", "INBOX" }, { "uidValidity", 1 }, { "attempt", 1 },
            { "syncEpoch", 0 }, { "lastSuccessAttempt", 0 }, { "lastScanComplete", false }, { "lastScanSkipped", 1 },
            { "lastScanAt", clock }, { "lastError", "本轮有明确失败的邮件，未推进代次" }, { "inMigration", false },
            { "rescanFrom", nullptr }, { "rescanTo", nullptr }, { "consecutiveErrors", 0 } }))
        << stored.dump();

    // A halted folder without a stored error shows the fallback; the error audit count covers all time.
    folder->answers.clear();
    // A clean run clears the stored error, which the fallback text below needs.
    synced("acct");
    ASSERT_TRUE(raw().execute("INSERT INTO sync_audit (connector_id, scope, mailbox, code, level, message,"
                              " created_at) VALUES ('acct', 'sync', 'INBOX', 'x', 'error', 'm', 1),"
                              " ('acct', 'sync', 'INBOX', 'x', 'warn', 'm', 1)"));
    folder_halt(state(), "acct", "INBOX");
    auto halted = call("mail_folder_state", { { "id", "acct" } });
    EXPECT_EQ(halted["lastError"], "该文件夹已停止同步，需重启应用");
    EXPECT_EQ(halted["lastScanComplete"], true);
    // Of the two audit rows only the one of level "error" counts.
    EXPECT_EQ(halted["consecutiveErrors"], 1);
    // The reply tells whether there was a halt to clear, so the second call gives false.
    EXPECT_EQ(call("mail_clear_halt", { { "id", "acct" } }), true);
    EXPECT_EQ(call("mail_clear_halt", { { "id", "acct" } }), false);

    // The mailbox name must come from the stored row and not from a fixed INBOX.
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET mailbox = 'Archive' WHERE connector_id = 'acct'"));
    EXPECT_EQ(call("mail_folder_state", { { "id", "acct" } })["mailbox"], "Archive");
}

TEST_F(SyncCommands, HealthStaysTrueThroughRemovalAndFindsADamagedIndex)
{
    expect_health(true, 0, 0);
    add_imap_account("acct", 1);
    add_imap_account("gone", 2);
    folder->uids = { 1, 2, 3 };
    synced("acct");
    synced("gone");
    // Both accounts stored three messages. Removal has to take the index entries along with the
    // rows, or the check below would report a damaged index.
    ASSERT_TRUE(mail_account_remove(raw(), "gone"));
    expect_health(true, 3, 3);

    // An index entry whose rowid belongs to no item makes the index disagree with the items, while
    // the counts stay at 3.
    ASSERT_TRUE(raw().execute("INSERT INTO item_fts(rowid, title, from_addr, snippet, body_text)"
                              " VALUES (999999, 'phantom', '', '', '')"));
    expect_health(false, 3, 3);
}

TEST(MailSyncLogTail, ReadsTheLastLinesLossily)
{
    struct Case {
        std::string text;
        std::optional<std::uint64_t> lines;
        std::string tail;
    };
    std::string many;
    for (int i = 1; i <= 300; ++i)
        many += fmt::format("line {}\n", i);
    std::vector<Case> cases {
        { "", std::nullopt, "" },
        { "a\r\nb\r\nc", 2, "b\nc" },
        { "a\nb\n", 0, "b" },
        { "a\n\nb\n", 5, "a\n\nb" },
        { "ok \xFF\xFE end\n", 1, "ok \xEF\xBF\xBD\xEF\xBF\xBD end" },
        { many, 1000, many.substr(many.find("line 101\n"), many.size() - many.find("line 101\n") - 1) },
        { many, std::nullopt, many.substr(many.find("line 261\n"), many.size() - many.find("line 261\n") - 1) },
    };
    for (auto const& [text, lines, tail] : cases)
        EXPECT_EQ(log_tail_lines(text, lines), tail) << text.substr(0, 20);
}

class SyncLogCommand : public SyncFixture {
protected:
    ScopedHome home;
};

TEST_F(SyncLogCommand, TailReadsTheLogAndRefusesANegativeCount)
{
    // With no log written yet the reply is empty text, not a refusal.
    EXPECT_EQ(call("mail_sync_log_tail"), "");
    auto const& paths = Platform::default_path_resolver();
    auto folder = *resolve_app_data_dir(paths);
    auto file = folder / SYNC_LOG_FILE_NAME;
    mail_sync_log_append(paths, "first");
    // One run of 300,000 bytes without a line break, so the cut cannot fall on a line start and
    // must keep exactly the fixed number of bytes.
    write_text(file, std::string(300'000, 'x'));
    mail_sync_log_append(paths, "new line");
    auto text = read_text(file);
    // The kept tail, then exactly one new line.
    EXPECT_EQ(text.size() - SYNC_LOG_KEEP_BYTES, text.substr(SYNC_LOG_KEEP_BYTES).find('\n') + 1);
    EXPECT_EQ(text.substr(0, SYNC_LOG_KEEP_BYTES), std::string(SYNC_LOG_KEEP_BYTES, 'x'));
    EXPECT_TRUE(text.substr(SYNC_LOG_KEEP_BYTES).starts_with("["));
    EXPECT_TRUE(text.ends_with("] new line\n"));
    struct stat info { };
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask leaves the permission bits only: folder and file are open to their owner and nobody
    // else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto tail = call("mail_sync_log_tail", { { "lines", 1 } }).get<std::string>();
    // The kept bytes hold no line break, so they share a line with the new entry; only the end of
    // the reply can be compared.
    EXPECT_TRUE(tail.ends_with("] new line")) << tail;
    EXPECT_EQ(call("mail_sync_log_tail", { { "lines", 0 } }), tail);
    EXPECT_NE(refusal("mail_sync_log_tail", { { "lines", -1 } }).find("lines"), std::string::npos);
}

// A log grown huge (here a sparse file of 4 GiB: a few bytes on disk) is cut and shown from its tail only: never
// read whole. The cut runs in a child whose address space is capped far below the log's size, so reading it whole
// would fail there.
TEST_F(SyncLogCommand, AGiantSparseLogIsCutAndShownFromItsTailOnly)
{
    auto const& paths = Platform::default_path_resolver();
    auto folder = *resolve_app_data_dir(paths);
    auto file = folder / SYNC_LOG_FILE_NAME;
    auto make_giant = [&] {
        std::filesystem::create_directories(folder);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string const last = "[1] the last line\n";
        // The shift is done in off_t, since 4 GiB does not fit in a 32-bit int.
        off_t const size = off_t(4) << 30;
        // The file first grows to 18 bytes short of 4 GiB, and the 18-byte last line then fills it
        // to the exact size. The hole before it reads as zero bytes.
        ASSERT_EQ(::ftruncate(fd, size - off_t(last.size())), 0);
        ASSERT_EQ(::pwrite(fd, last.data(), last.size(), size - off_t(last.size())), ssize_t(last.size()));
        ::close(fd);
    };
    make_giant();
    // The cap goes on a child because it would otherwise hold for the rest of the test process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for what the process holds now and 256 MiB more: the kept 100 KiB fit, 4 GiB never do.
        auto statm = read_text("/proc/self/statm");
        // The first number in statm is the total size in pages, and stoull stops at the space
        // after it; times the page size it gives bytes.
        rlim_t const held = std::stoull(statm) * rlim_t(::sysconf(_SC_PAGESIZE));
        rlimit cap { held + (rlim_t(256) << 20), held + (rlim_t(256) << 20) };
        ::setrlimit(RLIMIT_AS, &cap);
        mail_sync_log_append(paths, "after the cut");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut failed in the capped child: " << status;
    auto text = read_text(file);
    // The 64 bytes leave room for the appended line with its prefix.
    EXPECT_LE(text.size(), SYNC_LOG_KEEP_BYTES + 64);
    EXPECT_NE(text.find("[1] the last line\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("] after the cut\n"));

    // Shown from its tail only, whatever its size.
    make_giant();
    // The log is made anew because the append above has already cut it. The hole has no line
    // breaks, so the last "line" is nearly 4 GiB long and the reply has to be limited by bytes as
    // well as by lines.
    auto tail = call("mail_sync_log_tail", { { "lines", 1 } }).get<std::string>();
    EXPECT_TRUE(tail.ends_with("[1] the last line"));
    EXPECT_LE(tail.size(), SYNC_LOG_CUT_BYTES);
}

} // namespace
