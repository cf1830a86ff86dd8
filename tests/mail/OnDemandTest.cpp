#include "mail/OnDemand.h"
#include "mail/ImapTestSupport.h"
#include "mail/MailFixture.h"
#include "support/Dovecot.h"

using namespace Quill;
using namespace Quill::Testing;

namespace {

std::string alternative_message()
{
    return "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: With HTML\r\n"
           "Date: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <html1@example.com>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "5pel5pys6K+t5q2j5paH\r\n"
           "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html part</p>\r\n--b1--\r\n";
}

class OnDemand : public MailFixture {
protected:
    Json save_account(Dovecot const& dovecot)
    {
        return call("mail_account_save",
            { { "account",
                { { "id", "dove" }, { "displayName", "Dove" },
                    { "config",
                        { { "host", "127.0.0.1" }, { "port", dovecot.imaps_port() }, { "tls", true },
                            { "username", Dovecot::USER }, { "mailbox", "INBOX" } } },
                    { "password", Dovecot::PASSWORD } } } });
    }
};

TEST_F(OnDemand, OnboardSyncAndFetchABodyWithoutMarkingItSeen)
{
    Dovecot dovecot;
    dovecot.save(alternative_message());
    dovecot.set_uid_validity(4242);
    save_account(dovecot);
    EXPECT_EQ(call("mail_account_onboard", { { "id", "dove" } }), 4242);
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET scan_attempt_id = 9"));
    EXPECT_EQ(call("mail_account_onboard", { { "id", "dove" } }), 4242);
    EXPECT_EQ(scalar("SELECT scan_attempt_id * 10000 + uid_validity FROM mail_mailbox"), 94242);
    EXPECT_EQ(refusal("mail_account_onboard", { { "id", "ghost" } }), "账号 ghost 不存在");

    EXPECT_EQ(call("mail_sync", { { "id", "dove" } })["inserted"], 1);
    auto item = item_of("dove", 4242, 1);
    EXPECT_EQ(call("mail_fetch_body", { { "id", "dove" }, { "itemId", item } }), "日本语正文");
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'fetched' AND body_text = '日本语正文' AND snippet <> ''"
                                 " FROM item WHERE id = {}",
                  item)),
        1);
    EXPECT_EQ(call("mail_detail", { { "itemId", item } })["hasHtml"], true);
    EXPECT_EQ(dovecot.flags(1).find("\\Seen"), std::string::npos) << dovecot.flags(1);

    // Another account's item has no coordinates here.
    add_account("other", 5);
    EXPECT_EQ(split_ui_error(refusal("mail_fetch_body", { { "id", "other" }, { "itemId", item } })).code,
        "mail.noStoredPassword");
    ASSERT_TRUE(raw().execute("UPDATE connector SET secret_ref = 'imap:dove' WHERE id = 'other'"));
    auto missing = split_ui_error(refusal("mail_fetch_body", { { "id", "other" }, { "itemId", item } }));
    EXPECT_EQ(missing.code, "mail.noSourceCoords");
    EXPECT_EQ(missing.text, "找不到这封邮件的源坐标");

    // After a UIDVALIDITY change the stored UID may name another message: nothing is fetched or stored.
    ASSERT_TRUE(release_stored_body(raw(), std::vector<std::int64_t> { item }));
    dovecot.set_uid_validity(5000);
    auto stale = split_ui_error(refusal("mail_fetch_body", { { "id", "dove" }, { "itemId", item } }));
    EXPECT_EQ(stale.code, "mail.fetch.generation");
    EXPECT_EQ(stale.text, OLDER_GENERATION_TEXT);
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'pending' FROM item WHERE id = {}", item)), 1);
}

// A server that answers LOGOUT with untagged lines for ever: the body is stored and answered, LOGOUT waits only its
// own short limit (not the session's budget of minutes, which would outlast the test).
TEST_F(OnDemand, ASlowLogoutHoldsNeitherTheBodyNorTheAnswer)
{
    auto message = alternative_message();
    FakeImap server(Json { { "replies",
        { { "SELECT", { "* 1 EXISTS", "* OK [UIDVALIDITY 1] UIDs valid", "{tag} OK [READ-WRITE] Select completed." } },
            { "UID FETCH",
                { fmt::format("* 1 FETCH (UID 7 BODY[] {{{}}}\r\n{})", message.size(), message), "{tag} OK done" } },
            { "LOGOUT", { "@every:0.05:* OK still here" } } } } });
    auto config = AccountConfig {
        .host = "127.0.0.1", .port = server.port(), .tls = false, .username = "u@example.com", .mailbox = "INBOX"
    };
    auto connection = raw();
    ASSERT_TRUE(mail_account_upsert(connection, "acct", "acct", config, std::string("secret"), true));
    ASSERT_TRUE(mail_mailbox_insert(connection, "acct", "INBOX", 1));
    store({ "acct", "INBOX", 1, 1 }, header(7, "Seven", "seven@test", 1000));
    auto item = item_of("acct", 1, 7);
    auto options = loopback_options("127.0.0.1", server.port(), false, "u@example.com", "secret");
    options.logout_timeout = Imap::Milliseconds(100);
    auto text = mail_fetch_body_imap(*handle, "acct", item, options);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "日本语正文");
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'fetched' FROM item WHERE id = {}", item)), 1);
    EXPECT_TRUE(server.received("LOGOUT"));
}

TEST_F(OnDemand, FetchWithoutAWholeMessageStoresNothing)
{
    FakeImap server(Json { { "replies",
        { { "SELECT", { "* 1 EXISTS", "* OK [UIDVALIDITY 1] UIDs valid", "{tag} OK [READ-WRITE] Select completed." } },
            { "UID FETCH", { "* 1 FETCH (UID 7 FLAGS (\\Seen))", "{tag} OK done" } } } } });
    auto connection = raw();
    ASSERT_TRUE(mail_account_upsert(connection, "acct", "acct",
        { .host = "127.0.0.1", .port = server.port(), .tls = false, .username = "u@example.com", .mailbox = "INBOX" },
        std::string("secret"), true));
    ASSERT_TRUE(mail_mailbox_insert(connection, "acct", "INBOX", 1));
    store({ "acct", "INBOX", 1, 1 }, header(7, "Seven", "seven@test", 1000));
    auto item = item_of("acct", 1, 7);
    EXPECT_EQ(refusal("mail_fetch_body", { { "id", "acct" }, { "itemId", item } }), "正文缺失（uid=7）");
    EXPECT_EQ(
        scalar(fmt::format("SELECT body_state = 'pending' AND body_text IS NULL FROM item WHERE id = {}", item)), 1);
    EXPECT_TRUE(server.received("UID FETCH 7 (BODY.PEEK[])"));
}

} // namespace
