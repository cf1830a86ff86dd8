#include "mail/ImapTestSupport.h"
#include "mail/SyncFixture.h"
#include "support/Dovecot.h"

#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// A plain message with a unique Message-ID, a minute after the one before.
std::string numbered_message(int number)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: Message {0}\r\n"
                       "Date: Mon, 1 Jul 2024 10:{1:02}:{2:02} +0000\r\nMessage-ID: <n{0}@example.com>\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nbody {0}\r\n",
        number, (number / 60) % 60, number % 60);
}

std::vector<std::string> numbered_messages(int first, int last)
{
    std::vector<std::string> messages;
    for (int number = first; number <= last; ++number)
        messages.push_back(numbered_message(number));
    return messages;
}

class SyncImap : public SyncFixture {
protected:
    void add_scripted_account(std::string const& id, FakeImap const& server, std::int64_t uid_validity = 1)
    {
        add_server_account(id,
            { .host = "127.0.0.1",
                .port = server.port(),
                .tls = false,
                .username = "user@example.com",
                .mailbox = "INBOX" },
            "secret", uid_validity);
    }

    void point_at(std::string const& id, FakeImap const& server)
    {
        auto connection = raw();
        ASSERT_TRUE(mail_account_upsert(connection, id, id,
            { .host = "127.0.0.1",
                .port = server.port(),
                .tls = false,
                .username = "user@example.com",
                .mailbox = "INBOX" },
            std::nullopt, false));
    }

    Json sync(std::string const& id, std::optional<std::int64_t> limit = std::nullopt)
    {
        Json arguments { { "id", id } };
        if (limit)
            arguments["unconfirmedLimit"] = *limit;
        return call("mail_sync", arguments);
    }
};

Json select_replies(std::uint32_t exists, std::uint32_t uid_validity)
{
    return Json::array(
        { fmt::format("* {} EXISTS", exists), fmt::format("* OK [UIDVALIDITY {}] UIDs valid", uid_validity),
            "* OK [UIDNEXT 100] Predicted next UID", "{tag} OK [READ-WRITE] Select completed." });
}

std::string header_fetch(std::int64_t uid)
{
    auto header = fmt::format("Subject: Scripted {0}\r\nMessage-ID: <s{0}@example.com>\r\n"
                              "Date: Sun, 7 Jul 2024 10:00:00 +0200\r\n\r\n",
        uid);
    return fmt::format("@raw:* 1 FETCH (UID {} FLAGS () RFC822.SIZE 99 BODY[HEADER.FIELDS (SUBJECT MESSAGE-ID DATE)] "
                       "{{{}}}\r\n{})\r\n",
        uid, header.size(), header);
}

Json scripted(std::vector<std::int64_t> const& uids, Json fetch_replies, std::uint32_t uid_validity = 1)
{
    std::string search = "* SEARCH";
    for (auto uid : uids)
        search += " " + std::to_string(uid);
    Json replies { { "SELECT", select_replies(static_cast<std::uint32_t>(uids.size()), uid_validity) },
        { "UID SEARCH", { search, "{tag} OK done" } } };
    for (auto const& [key, value] : fetch_replies.items())
        replies[key] = value;
    return Json { { "replies", replies } };
}

TEST_F(SyncImap, DovecotFolderFollowsNewMailAndUidValidityChanges)
{
    Dovecot dovecot;
    dovecot.deliver(numbered_messages(1, 250));
    dovecot.set_uid_validity(1000);
    add_server_account("dove", dovecot_config(dovecot), Dovecot::PASSWORD, 1000);
    // A marker left by a crashed run does not hold the folder.
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET scan_lock_owner = '1-crashed', scan_lock_attempt = 1"));

    auto first = sync("dove");
    EXPECT_EQ(first["listed"], 250);
    EXPECT_EQ(first["inserted"], 200);
    EXPECT_EQ(first["complete"], true);
    EXPECT_EQ(scalar("SELECT MIN(imap_uid) FROM mail_message"), 51);

    dovecot.deliver(numbered_messages(251, 253));
    auto second = sync("dove");
    EXPECT_EQ(second["inserted"], 3);
    EXPECT_EQ(second["listed"], 253);

    // A message the server cannot read keeps the next attempt incomplete, so the migration stays open.
    auto held = dovecot.deliver({ numbered_message(254) }).front();
    ASSERT_EQ(::chmod(dovecot.delivered_file(held).c_str(), 0), 0);
    dovecot.set_uid_validity(2000);
    auto opened = sync("dove");
    EXPECT_EQ(opened["uidValidity"], 2000);
    EXPECT_EQ(opened["rebound"], 199) << opened.dump();
    EXPECT_EQ(opened["skipped"], 1);
    EXPECT_EQ(opened["complete"], false);
    // Both generations visible: 199 re-bound, 4 (UIDs 51 to 54) still of the old generation.
    EXPECT_EQ(scalar("SELECT count(*) FROM v_current_mail"), 203);
    auto state_row = call("mail_folder_state", { { "id", "dove" } });
    EXPECT_EQ(state_row["inMigration"], true);
    EXPECT_EQ(state_row["rescanFrom"], 1000);
    EXPECT_EQ(state_row["rescanTo"], 2000);

    // Branch 1: changed again during the migration.
    dovecot.set_uid_validity(3000);
    auto moved = sync("dove");
    EXPECT_EQ(moved["uidValidity"], 3000);
    state_row = call("mail_folder_state", { { "id", "dove" } });
    EXPECT_EQ(state_row["rescanFrom"], 1000);
    EXPECT_EQ(state_row["rescanTo"], 3000);

    // Back to the source generation: halted until the halt is cleared.
    dovecot.set_uid_validity(1000);
    auto reverted = sync("dove");
    EXPECT_EQ(reverted["halted"], "uidvalidity_reverted_to_source");
    EXPECT_EQ(reverted["uidValidity"], 3000);
    EXPECT_EQ(split_ui_error(refusal("mail_sync", { { "id", "dove" } })).code, "mail.folder.stopped");
    EXPECT_EQ(call("mail_clear_halt", { { "id", "dove" } }), true);
    EXPECT_EQ(call("mail_clear_halt", { { "id", "dove" } }), false);

    ASSERT_EQ(::chmod(dovecot.delivered_file(held).c_str(), 0644), 0);
    dovecot.set_uid_validity(3000);
    auto settled = sync("dove");
    EXPECT_EQ(settled["complete"], true) << settled.dump();
    EXPECT_EQ(call("mail_folder_state", { { "id", "dove" } })["inMigration"], false);
    EXPECT_EQ(scalar("SELECT count(*) FROM v_current_mail"), 200);
    EXPECT_EQ(call("mail_health")["ftsOk"], true);
}

TEST_F(SyncImap, FolderNamedInChineseIsOnboardedAndSyncedUnderTheTypedName)
{
    Dovecot dovecot;
    dovecot.create_mailbox("已发送");
    dovecot.save(numbered_message(1), "已发送");
    auto config = dovecot_config(dovecot);
    config.mailbox = "已发送";
    ASSERT_TRUE(mail_account_upsert(raw(), "dove", "dove", config, std::string(Dovecot::PASSWORD), true, 1));
    EXPECT_GT(call("mail_account_onboard", { { "id", "dove" } }).get<std::int64_t>(), 0);
    auto report = sync("dove");
    EXPECT_EQ(report["mailbox"], "已发送");
    EXPECT_EQ(report["inserted"], 1) << report.dump();
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_mailbox WHERE mailbox = '已发送'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE mailbox = '已发送'"), 1);
}

TEST_F(SyncImap, UidRefusedOnceIsFetchedByTheNextSync)
{
    {
        FakeImap refusing(scripted({ 1, 2, 3 },
            { { "UID FETCH 1", { header_fetch(1), "{tag} OK" } },
                { "UID FETCH 2", { "{tag} NO [UNAVAILABLE] Temporary failure" } },
                { "UID FETCH 3", { header_fetch(3), "{tag} OK" } } }));
        add_scripted_account("acct", refusing);
        auto first = sync("acct");
        EXPECT_EQ(first["inserted"], 2) << first.dump();
        EXPECT_EQ(first["skipped"], 1);
    }
    FakeImap healthy(scripted({ 1, 2, 3 },
        { { "UID FETCH 1", { header_fetch(1), "{tag} OK" } }, { "UID FETCH 2", { header_fetch(2), "{tag} OK" } },
            { "UID FETCH 3", { header_fetch(3), "{tag} OK" } } }));
    point_at("acct", healthy);
    auto second = sync("acct");
    EXPECT_EQ(second["inserted"], 1) << second.dump();
    EXPECT_EQ(second["complete"], true);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE connector_id = 'acct'"), 3);
}

TEST_F(SyncImap, ServerLostInTheMiddleOfABatchLosesNothingAndTheNextSyncResumes)
{
    auto fetch_replies = [](std::int64_t first, std::int64_t last) {
        Json replies = Json::object();
        for (auto uid = first; uid <= last; ++uid)
            replies[fmt::format("UID FETCH {}", uid)] = Json::array({ header_fetch(uid), "{tag} OK" });
        return replies;
    };
    std::vector<std::int64_t> all;
    for (std::int64_t uid = 1; uid <= 451; ++uid)
        all.push_back(uid);
    {
        FakeImap first(scripted({ 1 }, fetch_replies(1, 1)));
        add_scripted_account("acct", first);
        EXPECT_EQ(sync("acct")["inserted"], 1);
    }
    {
        // 450 new messages: three batches; the server ends halfway through the second one's answer.
        auto replies = fetch_replies(1, 451);
        auto partial = header_fetch(202);
        replies[fmt::format("UID FETCH 202:{}", 201 + FETCH_BATCH_UIDS)]
            = Json::array({ partial.substr(0, partial.size() / 2), "@exit" });
        FakeImap dying(scripted(all, replies));
        point_at("acct", dying);
        auto report = sync("acct");
        EXPECT_EQ(report["inserted"], 200) << report.dump();
        EXPECT_EQ(report["skipped"], 250);
        EXPECT_EQ(report["complete"], false);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE connector_id = 'acct'"), 201);
    EXPECT_EQ(scalar("SELECT max(imap_uid) FROM mail_message WHERE connector_id = 'acct'"), 201);

    FakeImap healthy(scripted(all, fetch_replies(1, 451)));
    point_at("acct", healthy);
    auto report = sync("acct");
    EXPECT_EQ(report["inserted"], 250) << report.dump();
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE connector_id = 'acct'"), 451);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_uid"), 0);
    // One request for 200 messages and one for 50, not one per message.
    auto fetches = std::ranges::count_if(
        healthy.lines(), [](auto const& line) { return line.find("UID FETCH") != std::string::npos; });
    EXPECT_EQ(fetches, 2);
}

TEST_F(SyncImap, BatchRefusedOrCutOffIsAskedAgainOneMessageAtATime)
{
    struct Case {
        std::string name;
        Json batch_reply;
    };
    for (auto const& [name, batch_reply] : std::vector<Case> {
             { "refused", Json::array({ "{tag} NO [SERVERBUG] Internal error" }) },
             { "connection dropped", Json::array({ "* 2 FETCH (UID 2 FLAGS ()", "@close" }) },
         }) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(raw().execute("DELETE FROM connector"));
        Json replies = Json::object();
        for (std::int64_t uid = 1; uid <= 5; ++uid)
            replies[fmt::format("UID FETCH {}", uid)] = Json::array({ header_fetch(uid), "{tag} OK" });
        {
            FakeImap first(scripted({ 1 }, replies));
            add_scripted_account("acct", first);
            EXPECT_EQ(sync("acct")["inserted"], 1);
        }
        replies["UID FETCH 2:5"] = batch_reply;
        FakeImap server(scripted({ 1, 2, 3, 4, 5 }, replies));
        point_at("acct", server);
        auto report = sync("acct");
        EXPECT_EQ(report["inserted"], 4) << report.dump();
        EXPECT_EQ(report["complete"], true);
        EXPECT_TRUE(server.received("UID FETCH 2:5"));
        EXPECT_TRUE(server.received("UID FETCH 5 "));
    }
}

TEST_F(SyncImap, EmptyFetchesEscalateAndAnIgnoredUidIsConfirmed)
{
    FakeImap server(scripted({ 7 }, Json::object()));
    add_scripted_account("acct", server);
    // A null limit is the default 3.
    auto first = call("mail_sync", { { "id", "acct" }, { "unconfirmedLimit", nullptr } });
    EXPECT_EQ(first["unconfirmed"], 1);
    EXPECT_EQ(first["complete"], true);
    EXPECT_EQ(sync("acct")["unconfirmed"], 1);
    auto third = sync("acct");
    EXPECT_EQ(third["skipped"], 1);
    EXPECT_EQ(third["complete"], false);
    EXPECT_EQ(third["errors"], Json::array({ "uid 7: 连续多轮 FETCH 回空，已升级为失败" }));
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_audit WHERE code = 'unconfirmed_escalated' AND level = 'warn'"), 1);
    EXPECT_EQ(call("mail_pending", { { "id", "acct" } }),
        Json::parse(
            R"([{"imapUid":7,"uidValidity":1,"attempts":3,"firstAttempt":1,"lastAttempt":3,"messageIdNorm":null}])"));
    EXPECT_EQ(call("mail_folder_state", { { "id", "acct" } })["lastError"], "本轮有明确失败的邮件，未推进代次");

    ASSERT_TRUE(raw().execute("INSERT INTO sync_ignored_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " ignored_at, reason) VALUES ('acct', 'INBOX', 1, 7, 1, 'user_ignore_unconfirmed')"));
    auto fourth = sync("acct");
    EXPECT_EQ(fourth["ignored"], 1);
    EXPECT_EQ(fourth["complete"], true);
    EXPECT_EQ(call("mail_pending", { { "id", "acct" } }), Json::array());
    // The limit 1 escalates at once.
    FakeImap fresh(scripted({ 7, 8 }, Json::object()));
    point_at("acct", fresh);
    EXPECT_EQ(sync("acct", 1)["skipped"], 1);
}

TEST_F(SyncImap, FailingFetchesKeepTheirMessagesAndOnlyTwentyTextsAreKept)
{
    {
        FakeImap server(scripted({ 1, 2 },
            { { "UID FETCH 1", { header_fetch(1), "{tag} OK" } },
                { "UID FETCH 2", { header_fetch(2), "{tag} OK" } } }));
        add_scripted_account("acct", server);
        EXPECT_EQ(sync("acct")["inserted"], 2);
    }
    // UID 2 is fetched again (it is pending) and fails: the attempt is incomplete, the message is not stale.
    ASSERT_TRUE(raw().execute("INSERT INTO sync_pending_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " first_attempt, last_attempt) VALUES ('acct', 'INBOX', 1, 2, 1, 1)"));
    FakeImap failing(scripted({ 1, 2, 3 },
        { { "UID FETCH 2", { "{tag} NO [SERVERBUG] Internal error" } },
            { "UID FETCH 3", { header_fetch(3), "{tag} OK" } } }));
    point_at("acct", failing);
    auto report = sync("acct");
    EXPECT_EQ(report["inserted"], 1);
    EXPECT_EQ(report["skipped"], 1);
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("uid 2: FETCH 头失败（uid=2）"))
        << report["errors"][0];
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE is_stale = 0"), 3);

    std::vector<std::int64_t> many;
    for (std::int64_t uid = 10; uid <= 30; ++uid)
        many.push_back(uid);
    FakeImap refusing(scripted(many, { { "UID FETCH", { "{tag} NO refused" } } }));
    point_at("acct", refusing);
    auto refused = sync("acct");
    EXPECT_EQ(refused["skipped"], 21);
    EXPECT_EQ(refused["errors"].size(), 20u);

    // A SEARCH that lists fewer UIDs than EXISTS fails the attempt and is stored.
    Json short_search = scripted({ 1, 2 }, Json::object());
    short_search["replies"]["SELECT"] = select_replies(5, 1);
    FakeImap incomplete(short_search);
    point_at("acct", incomplete);
    auto text = refusal("mail_sync", { { "id", "acct" } });
    EXPECT_EQ(text, "枚举不完整：拿到 2 封，服务器声称 5 封");
    EXPECT_EQ(call("mail_folder_state", { { "id", "acct" } })["lastError"], text);
}

TEST_F(SyncImap, SyncAllReportsAHaltAndConcurrentSyncsOfOneFolderAreRefused)
{
    FakeImap reverting(scripted({ 1 }, Json::object(), 5));
    add_scripted_account("moving", reverting, 7);
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET rescan_from_uid_validity = 5, rescan_to_uid_validity = 7"));
    auto rows = call("mail_sync_all");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "skipped");
    EXPECT_EQ(rows[0]["reason"], "uidvalidity_reverted_to_source");
    EXPECT_EQ(rows[0]["inserted"], 0);
    EXPECT_EQ(call("mail_folder_state", { { "id", "moving" } })["consecutiveErrors"], 1);

    Json slow = scripted({ 1 }, Json::object());
    slow["replies"]["SELECT"].insert(slow["replies"]["SELECT"].begin(), "@sleep:0.5");
    FakeImap server(slow);
    add_scripted_account("slow", server);
    auto one = bridge.start("mail_sync", R"({"id":"slow"})");
    auto two = bridge.start("mail_sync", R"({"id":"slow"})");
    auto first = one.get();
    auto second = two.get();
    EXPECT_NE(first.ok, second.ok);
    auto refused = first.ok ? second.body : first.body;
    EXPECT_EQ(split_ui_error(refused).code, "mail.sync.busy");
}

} // namespace
