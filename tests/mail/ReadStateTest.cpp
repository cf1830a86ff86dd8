/*
 * Checks that a change of read state is written to the local database and then sent to the IMAP
 * server as the \Seen flag. Results are compared with the database row and with the flags the
 * server holds or the lines it received. A failed push keeps the local change and comes back as a
 * warning or as an entry in the errors list. One test talks to a Dovecot server; the batch and
 * order tests use a scripted server, whose SELECT reply must name the generation the mail is
 * stored under.
 */
#include "mail/ImapTestSupport.h"
#include "mail/MailFixture.h"
#include "support/Dovecot.h"

using namespace Quill;
using namespace Quill::Testing;

namespace {

class ReadState : public MailFixture {
protected:
    // The login name carries the account id, so when several accounts share one scripted server
    // its LOGIN lines tell which account connected.
    static AccountConfig scripted_config(FakeImap const& server, std::string const& id)
    {
        return { .host = "127.0.0.1",
            .port = server.port(),
            .tls = false,
            .username = id + "@example.com",
            .mailbox = "INBOX" };
    }

    // `count` unread messages with UIDs from 1 in the account's folder.
    void store_unread(std::string const& id, std::string const& mailbox, int count)
    {
        // The UID also serves as the message's time. Account, folder and UID all go into the
        // Message-ID (acct-INBOX-7@test), so no two stored messages count as copies of one
        // another.
        for (int uid = 1; uid <= count; ++uid)
            store({ id, mailbox, 1, 1 }, header(uid, "Subject", fmt::format("{}-{}-{}@test", id, mailbox, uid), uid));
    }

    static std::vector<std::string> matching(FakeImap const& server, std::string_view part)
    {
        std::vector<std::string> found;
        for (auto const& line : server.lines())
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
};

std::string message(int number)
{
    return fmt::format(
        "From: a@example.com\r\nSubject: m{0}\r\nMessage-ID: <r{0}@example.com>\r\n\r\nbody\r\n", number);
}

TEST_F(ReadState, SingleMessagesArePushedToTheirOwnFolderAndGeneration)
{
    Dovecot dovecot;
    dovecot.save(message(1));
    dovecot.save(message(2));
    // Set before the account is added with the same 77: the sync then files both messages under
    // that generation, where item_of looks for them.
    dovecot.set_uid_validity(77);
    add_server_account("dove", dovecot_config(dovecot), Dovecot::PASSWORD, 77);
    ASSERT_EQ(call("mail_sync", { { "id", "dove" } })["inserted"], 2);
    auto first = item_of("dove", 77, 1);
    auto second = item_of("dove", 77, 2);

    EXPECT_TRUE(call("mail_mark_read", { { "itemId", first } }).is_null());
    EXPECT_NE(dovecot.flags(1).find("\\Seen"), std::string::npos);
    EXPECT_EQ(scalar(fmt::format("SELECT is_read FROM item WHERE id = {}", first)), 1);
    EXPECT_TRUE(call("mail_set_read", { { "id", "dove" }, { "itemId", first }, { "read", false } }).is_null());
    EXPECT_EQ(dovecot.flags(1).find("\\Seen"), std::string::npos);
    EXPECT_EQ(scalar(fmt::format("SELECT is_read FROM item WHERE id = {}", first)), 0);
    // An item that does not exist is refused outright; there is no local change to keep, so this
    // is not a warning.
    EXPECT_EQ(refusal("mail_mark_read", { { "itemId", 999'999 } }), "找不到这封邮件的源坐标");

    // Another generation on the server: the stored UIDs may name other messages, so nothing is stored there.
    dovecot.set_uid_validity(88);
    auto warning = call("mail_mark_read", { { "itemId", second } }).get<std::string>();
    EXPECT_TRUE(warning.starts_with("本地已标为已读，但未能同步到服务器：")) << warning;
    auto cause = split_ui_error(warning.substr(std::string_view("本地已标为已读，但未能同步到服务器：").size()));
    EXPECT_EQ(cause.code, "mail.fetch.generation");
    EXPECT_EQ(cause.text, OLDER_GENERATION_TEXT);
    EXPECT_EQ(dovecot.flags(2).find("\\Seen"), std::string::npos);
    // The first message was set back to unread above, while the second was marked locally although
    // its push failed. That leaves one to mark, and the server's generation 88 still keeps it from
    // being pushed.
    auto all = call("mail_mark_all_read");
    EXPECT_EQ(all["marked"], 1);
    EXPECT_EQ(all["pushed"], 0);
    ASSERT_EQ(all["errors"].size(), 1u);
    EXPECT_TRUE(all["errors"][0].get<std::string>().starts_with("dove/INBOX："));
    EXPECT_EQ(dovecot.flags(1).find("\\Seen"), std::string::npos);

    // A refused login is the warning's cause.
    dovecot.set_uid_validity(77);
    ASSERT_TRUE(mail_account_upsert(raw(), "dove", "dove", dovecot_config(dovecot), std::string("wrong"), true));
    warning = call("mail_set_read", { { "id", "dove" }, { "itemId", second }, { "read", true } }).get<std::string>();
    auto prefix = std::string("本地已更新，但未能同步到服务器：");
    ASSERT_TRUE(warning.starts_with(prefix)) << warning;
    EXPECT_EQ(split_ui_error(warning.substr(prefix.size())).code, "mail.login");
}

TEST_F(ReadState, GmailAccountsAreNeverPushed)
{
    add_account("g", 1, "gmail");
    store({ "g", "INBOX", 1, 1 }, header(1, "Subject", "g1@test", 1));
    auto item = item_of("g", 1, 1);
    EXPECT_EQ(call("mail_mark_read", { { "itemId", item } }),
        "本地已标为已读，但读不到这个账号的凭证，未能同步到服务器：账号 g 不存在");
    // This call is refused where mail_mark_read only warned, yet the row is expected to be unread
    // afterwards: the local write stands. The mark-all call below therefore finds one message to
    // mark.
    EXPECT_EQ(refusal("mail_set_read", { { "id", "g" }, { "itemId", item }, { "read", false } }), "账号 g 不存在");
    EXPECT_EQ(scalar(fmt::format("SELECT is_read FROM item WHERE id = {}", item)), 0);
    auto all = call("mail_mark_all_read", { { "id", "g" } });
    EXPECT_EQ(all, (Json { { "marked", 1 }, { "pushed", 0 }, { "errors", { "g：账号 g 不存在" } } }));
}

TEST_F(ReadState, MarkAllReadSendsBatchesOfTwoHundredServersFirst)
{
    Json select = { "* 1 EXISTS", "* OK [UIDVALIDITY 1] UIDs valid", "{tag} OK [READ-WRITE] Select completed." };
    FakeImap nothing(Json { { "replies", { { "SELECT", select } } } });
    add_server_account("solo", scripted_config(nothing, "solo"), "secret", 1);
    EXPECT_EQ(call("mail_mark_all_read"), (Json { { "marked", 0 }, { "pushed", 0 }, { "errors", Json::array() } }));
    // With nothing unread the server is not contacted at all, not even for a login.
    EXPECT_TRUE(nothing.lines().empty());
    ASSERT_TRUE(mail_account_remove(raw(), "solo"));

    FakeImap server(Json { { "replies", { { "SELECT", select } } } });
    add_server_account("acct", scripted_config(server, "acct"), "secret", 1);
    store_unread("acct", "INBOX", 450);
    auto report = call("mail_mark_all_read", { { "id", "acct" } });
    EXPECT_EQ(report, (Json { { "marked", 450 }, { "pushed", 450 }, { "errors", Json::array() } }));
    auto stores = matching(server, "UID STORE");
    ASSERT_EQ(stores.size(), 3u);
    // The UID list is the one part of the line with commas, so a list of n UIDs has n - 1 of them:
    // "1,2,3" gives 2 + 1 = 3. The 450 messages split into 200, 200 and 50.
    auto commas = [](std::string const& line) { return std::ranges::count(line, ',') + 1; };
    EXPECT_EQ(commas(stores[0]), 200);
    EXPECT_EQ(commas(stores[1]), 200);
    EXPECT_EQ(commas(stores[2]), 50);
    // The leading blank pins the start of the list: the first batch begins at UID 1, and the last
    // one ends at 450.
    EXPECT_NE(stores[0].find(" 1,2,3,"), std::string::npos);
    EXPECT_TRUE(stores[2].ends_with("450 +FLAGS (\\Seen)")) << stores[2];

    // The second batch fails: the third is not sent and the folder counts nothing.
    FakeImap failing(
        Json { { "replies", { { "SELECT", select }, { "UID STORE#2", { "{tag} NO [SERVERBUG] broken" } } } } });
    ASSERT_TRUE(raw().execute("UPDATE item SET is_read = 0"));
    ASSERT_TRUE(mail_account_upsert(raw(), "acct", "acct", scripted_config(failing, "acct"), std::nullopt, false));
    report = call("mail_mark_all_read", { { "id", nullptr } });
    EXPECT_EQ(report["marked"], 450);
    // The server accepted the first 200, but a folder counts as pushed only when all its batches
    // succeed. The 450 local marks stay.
    EXPECT_EQ(report["pushed"], 0);
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("acct/INBOX：批量写 FLAGS 失败："))
        << report["errors"][0];
    EXPECT_EQ(matching(failing, "UID STORE").size(), 2u);
}

TEST_F(ReadState, AccountsAndFoldersArePushedInByteOrder)
{
    Json select = { "* 1 EXISTS", "* OK [UIDVALIDITY 1] UIDs valid", "{tag} OK [READ-WRITE] Select completed." };
    FakeImap server(Json { { "replies", { { "SELECT", select } } } });
    // Account b is added first and gets its mail first, so the expected order a, a, b cannot come
    // from the order of insertion.
    add_server_account("b", scripted_config(server, "b"), "secret", 1, 1);
    add_server_account("a", scripted_config(server, "a"), "secret", 1, 2);
    ASSERT_TRUE(mail_mailbox_insert(raw(), "a", "archive", 1));
    store_unread("b", "INBOX", 1);
    store_unread("a", "archive", 1);
    store_unread("a", "INBOX", 1);
    auto report = call("mail_mark_all_read");
    EXPECT_EQ(report["pushed"], 3);
    auto selects = matching(server, "SELECT");
    ASSERT_EQ(selects.size(), 3u);
    // In byte order "INBOX" comes before "archive", since capital letters have lower codes than
    // small ones. An order that ignored case would put archive first.
    EXPECT_NE(selects[0].find("\"INBOX\""), std::string::npos);
    EXPECT_NE(selects[1].find("\"archive\""), std::string::npos);
    auto logins = matching(server, "LOGIN");
    // Three folders make three logins: the two folders of account a do not share one session.
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_NE(logins[0].find("a@example.com"), std::string::npos);
    EXPECT_NE(logins[1].find("a@example.com"), std::string::npos);
    EXPECT_NE(logins[2].find("b@example.com"), std::string::npos);
}

} // namespace
