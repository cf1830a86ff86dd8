/*
 * Checks the IMAP client end to end against a real Dovecot server started once for the suite. The
 * fixture fills its mailboxes; a test then builds connect options from the running server, logs
 * in, and compares what the session reports with the stored messages, the server's flags or its
 * log. Tests share that server, so counts and UIDs hold as long as a test leaves the mailboxes as
 * it found them. The last two need no shared server: one maps folder names to their wire form, the
 * other starts a server that cannot run.
 */
#include "mail/ImapTestSupport.h"
#include "mail/imap/ImapSession.h"
#include "net/PublicHost.h"
#include "support/Dovecot.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Imap;
using Quill::Testing::Dovecot;

namespace {

// With tls false the session starts on the plain port and has to be upgraded. The host is a name
// rather than an address because the server's certificate is checked against it.
ImapConnectOptions options_for(Dovecot const& dovecot, bool tls)
{
    return Testing::loopback_options("localhost",
        static_cast<std::uint16_t>(tls ? dovecot.imaps_port() : dovecot.imap_port()), tls, Dovecot::USER,
        Dovecot::PASSWORD);
}

std::string message(std::string const& subject_header, std::string const& extra = {})
{
    return "From: =?UTF-8?B?5byg5LiJ?= <Zhang.San@Example.com>\r\nTo: alice@example.com\r\nSubject: " + subject_header
        + "\r\nDate: Mon, 1 Jul 2024 10:00:00 +0800\r\nMessage-ID: <ABC.123@Example.com>\r\n" + extra
        + "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
}

class DovecotImap : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dovecot.start();
        s_dovecot.prepare([](Dovecot& dovecot) {
            // 你好 in GBK, 中文 in Big5, こんにちは in ISO-2022-JP, and plain UTF-8 words.
            dovecot.save(message("=?GBK?B?xOO6ww==?="));
            dovecot.save(message("=?Big5?B?pKSk5Q==?="));
            dovecot.save(message("=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?="));
            // Blank space between two adjacent encoded words is dropped on decoding, so this
            // subject reads back as one word, "café日本", although the two halves use different
            // encodings.
            dovecot.save(message("=?UTF-8?Q?caf=C3=A9?= =?UTF-8?B?5pel5pys?="));
            dovecot.create_mailbox("已发送");
            // This goes to its own folder, which numbers its messages separately: INBOX keeps UIDs
            // 1 to 4 and this one becomes UID 1 there.
            dovecot.save(message("sent"), "已发送");
        });
    }
    static void TearDownTestSuite() { s_dovecot.stop(); }
    // The suite set-up runs outside a test body, so a failed start is reported here; the fatal
    // assertion then keeps the test body from using a peer that is not running.
    void SetUp() override { ASSERT_TRUE(s_dovecot.ready()) << s_dovecot.failure(); }
    static Testing::SuitePeer<Dovecot> s_dovecot;
};

Testing::SuitePeer<Dovecot> DovecotImap::s_dovecot;

} // namespace

TEST_F(DovecotImap, ImplicitTlsLoginSelectSearchAndHeaders)
{
    auto source = imap_connect_login(options_for(*s_dovecot, true));
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ((*source)->exists_count(), 4u);
    EXPECT_GT((*source)->uid_validity(), 0u);
    EXPECT_EQ((*source)->uid_next(), 5u);
    auto uids = (*source)->list_uids();
    ASSERT_TRUE(uids) << uids.error().to_string();
    EXPECT_EQ(*uids, (std::vector<std::int64_t> { 1, 2, 3, 4 }));

    std::string const subjects[] = { "你好", "中文", "こんにちは", "café日本" };
    for (std::int64_t uid = 1; uid <= 4; ++uid) {
        auto header = (*source)->fetch_headers(uid);
        ASSERT_TRUE(header) << header.error().to_string();
        ASSERT_TRUE(header->has_value());
        EXPECT_EQ((*header)->subject, subjects[uid - 1]);
        EXPECT_EQ((*header)->uid, uid);
        // The encoded display name is dropped and the address keeps its capitals, whereas the
        // message ID loses its angle brackets and is lowercased.
        EXPECT_EQ((*header)->from, "Zhang.San@Example.com");
        EXPECT_EQ((*header)->message_id_norm, "abc.123@example.com");
        // The Date header's 10:00 at +0800 is 02:00 UTC, stored as milliseconds since the epoch.
        EXPECT_EQ((*header)->occurred_at, 1719799200000);
        EXPECT_GT((*header)->size.value_or(0), 100);
    }
    // A UID the folder does not hold gives nothing, not a failure.
    auto missing = (*source)->fetch_headers(99);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    imap_source_drop(std::move(*source));
}

TEST_F(DovecotImap, SeenIsSetAndClearedOnTheServer)
{
    auto source = imap_connect_login(options_for(*s_dovecot, true));
    ASSERT_TRUE(source) << source.error().to_string();
    ASSERT_TRUE((*source)->set_seen(2, true));
    EXPECT_NE(s_dovecot->flags(2).find("\\Seen"), std::string::npos) << s_dovecot->flags(2);
    auto header = (*source)->fetch_headers(2);
    EXPECT_TRUE((*header)->seen);
    ASSERT_TRUE((*source)->set_seen(2, false));
    EXPECT_EQ(s_dovecot->flags(2).find("\\Seen"), std::string::npos);
    // Fetching headers never marks a message read.
    EXPECT_EQ(s_dovecot->flags(3).find("\\Seen"), std::string::npos);
    // Logout borrows the session, so it has to come before the drop that takes ownership.
    imap_logout(**source);
    imap_source_drop(std::move(*source));
}

TEST_F(DovecotImap, PlainPortUpgradesWithStarttlsBeforeLogin)
{
    auto source = imap_connect_login(options_for(*s_dovecot, false));
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ((*source)->exists_count(), 4u);
    imap_source_drop(std::move(*source));
    auto log = s_dovecot->log();
    // The log covers the whole suite, so the last login line is the one of this test; a forward
    // search could find an earlier session that used TLS from the start.
    auto login = log.rfind("imap-login: Info: Login: user=<alice@example.com>");
    ASSERT_NE(login, std::string::npos) << log;
    // If the login is the log's last line and has no newline, find gives npos and the oversized
    // count makes substr stop at the end.
    auto line = log.substr(login, log.find('\n', login) - login);
    EXPECT_NE(line.find(", TLS,"), std::string::npos) << line;
}

TEST_F(DovecotImap, WrongPasswordIsExplained)
{
    auto options = options_for(*s_dovecot, true);
    options.password = "wrong";
    auto source = imap_connect_login(options);
    ASSERT_FALSE(source);
    auto error = Testing::split_ui_error(source.error().to_string());
    EXPECT_EQ(error.code, "mail.login");
    ASSERT_EQ(error.params.size(), 5u);
    EXPECT_EQ(error.params[3], "@hint.invalid_other~No Response: [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_NE(
        error.text.find("服务器原文：No Response: [AUTHENTICATIONFAILED] Authentication failed."), std::string::npos);
}

TEST_F(DovecotImap, CertificateForAnotherNameFailsTheHandshake)
{
    // options keeps a bare pointer to this resolver, so the resolver must live through the
    // connects that use it.
    Net::TableResolver resolver;
    resolver.add("mail.test", std::vector { *Net::IpAddress::parse("127.0.0.1") });
    resolver.add("two.test", std::vector { *Net::IpAddress::parse("127.0.0.1"), *Net::IpAddress::parse("::1") });
    auto options = options_for(*s_dovecot, true);
    options.resolver = &resolver;
    options.host = "mail.test";
    auto single = imap_connect_login(options);
    ASSERT_FALSE(single);
    auto error = Testing::split_ui_error(single.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.tls_handshake");
    EXPECT_NE(error.text.find("hostname mismatch"), std::string::npos) << error.text;

    options.host = "two.test";
    auto both = imap_connect_login(options);
    ASSERT_FALSE(both);
    error = Testing::split_ui_error(both.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.all.hostname");
    EXPECT_EQ(error.params, (std::vector<std::string> { "two.test", std::to_string(options.port), "2" }));
    EXPECT_NE(error.text.find("2 台地址全部停在「证书与主机名不符」"), std::string::npos) << error.text;
    EXPECT_NE(error.text.find("[::1]:"), std::string::npos);

    // An address literal is checked against the certificate's addresses.
    options.host = "127.0.0.1";
    options.resolver = nullptr;
    EXPECT_TRUE(imap_connect_login(options));
}

TEST_F(DovecotImap, FolderNamedBeyondAsciiIsSelectedByItsWireName)
{
    auto options = options_for(*s_dovecot, true);
    options.mailbox = "已发送";
    auto source = imap_connect_login(options);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ((*source)->mailbox(), "已发送");
    EXPECT_EQ((*source)->exists_count(), 1u);
    EXPECT_EQ((*source)->fetch_headers(1).value().value().subject, "sent");
    imap_source_drop(std::move(*source));

    // A name that is not UTF-8 cannot be spelled for the server: refused before anything is sent.
    options.mailbox = "Sent\xff";
    auto refused = imap_connect_login(options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("选中文件夹失败：文件夹名「Sent�」不是合法的 UTF-8"))
        << refused.error().to_string();
}

TEST(ImapMailboxName, ModifiedUtf7)
{
    struct Case {
        std::string name;
        std::string wire;
    };
    // Printable ASCII stays as it is, except that & becomes &-. Other runs become big-endian
    // UTF-16, then base64 without padding, between & and -. A tab is 0x0009, which splits into the
    // six-bit groups 0, 0 and 36: AAk. In 台 (0x53F0) the second group is 63, written as a comma
    // instead of a slash. A name that already looks encoded is encoded again, so callers must pass
    // the plain name.
    for (auto const& [name, wire] : std::vector<Case> {
             { "INBOX", "INBOX" },
             { "已发送", "&XfJT0ZAB-" },
             { "~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-" },
             { "Tom & Jerry", "Tom &- Jerry" },
             { "Entwürfe", "Entw&APw-rfe" },
             { "&XfJT0ZAB-", "&-XfJT0ZAB-" },
             { "😀", "&2D3eAA-" },
             { "tab\there", "tab&AAk-here" },
             { "", "" },
         }) {
        auto encoded = imap_mailbox_name(name);
        ASSERT_TRUE(encoded) << name;
        EXPECT_EQ(*encoded, wire) << name;
    }
    // These are the first two bytes of a three-byte character, so the name is cut short and
    // refused.
    EXPECT_FALSE(imap_mailbox_name("\xe5\xb7"));
}

// Uses a peer of its own, outside the fixture, so the failing start does not touch the shared
// server.
TEST(DovecotStart, ServerThatCannotRunFailsPromptlyWithItsLog)
{
    // It ended: the failure says so and carries its log, rather than a wait for a server that never came up.
    Testing::SuitePeer<Dovecot> peer;
    peer.start("/nonexistent/dovecot");
    EXPECT_FALSE(peer.ready());
    EXPECT_NE(peer.failure().find("dovecot did not start: it ended"), std::string::npos) << peer.failure();
    EXPECT_NE(peer.failure().find("cannot run /nonexistent/dovecot"), std::string::npos) << peer.failure();
}
