#include "mail/ImapTestSupport.h"
#include "mail/imap/ImapSession.h"
#include "net/Peers.h"
#include "net/PublicHost.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Imap;
using Quill::Testing::FakeImap;

namespace {

ImapConnectOptions plain_options(std::uint16_t port, std::string username = "user@example.com")
{
    return Testing::loopback_options("127.0.0.1", port, false, std::move(username), "secret");
}

Json select_replies(std::uint32_t exists, bool with_validity = true)
{
    Json replies = Json::array({ fmt::format("* {} EXISTS", exists), "* 0 RECENT", "* FLAGS (\\Seen \\Flagged)" });
    if (with_validity)
        replies.push_back("* OK [UIDVALIDITY 4294967295] UIDs valid");
    replies.push_back("* OK [UIDNEXT 9] Predicted next UID");
    replies.push_back("{tag} OK [READ-WRITE] Select completed.");
    return replies;
}

std::string literal(std::string const& bytes)
{
    return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes);
}

} // namespace

TEST(ImapScripted, SearchBelowExistsFailsAndAboveIsAccepted)
{
    FakeImap below(Json { { "replies",
        { { "SELECT", select_replies(4) }, { "UID SEARCH", { "* SEARCH 3 1 2 2", "{tag} OK done" } } } } });
    auto source = imap_connect_login(plain_options(below.port()));
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ((*source)->uid_validity(), 4294967295u);
    EXPECT_EQ((*source)->uid_next(), 9u);
    auto uids = (*source)->list_uids();
    ASSERT_FALSE(uids);
    EXPECT_EQ(uids.error().to_string(), "枚举不完整：拿到 3 封，服务器声称 4 封");

    FakeImap above(Json { { "replies",
        { { "SELECT", select_replies(4) },
            { "UID SEARCH", { "* SEARCH 9 1 2", "* SEARCH 4 5", "{tag} OK done" } } } } });
    source = imap_connect_login(plain_options(above.port()));
    ASSERT_TRUE(source);
    EXPECT_EQ((*source)->list_uids().value(), (std::vector<std::int64_t> { 1, 2, 4, 5, 9 }));

    FakeImap garbled(Json {
        { "replies", { { "SELECT", select_replies(0) }, { "UID SEARCH", { "* SEARCH 1 x2", "{tag} OK done" } } } } });
    source = imap_connect_login(plain_options(garbled.port()));
    ASSERT_TRUE(source);
    EXPECT_TRUE((*source)->list_uids().error().to_string().starts_with("枚举 UID 失败："));
}

TEST(ImapScripted, SelectWithoutUidValidityAndRefusedSelect)
{
    FakeImap missing(Json { { "replies", { { "SELECT", select_replies(2, false) } } } });
    auto source = imap_connect_login(plain_options(missing.port()));
    ASSERT_FALSE(source);
    auto error = Testing::split_ui_error(source.error().to_string());
    EXPECT_EQ(error.code, "mail.noUidValidity");
    EXPECT_EQ(error.text, "服务器未返回 UIDVALIDITY");
    EXPECT_FALSE(missing.received("LOGOUT"));

    FakeImap refused(
        Json { { "replies", { { "SELECT", { "{tag} NO [NONEXISTENT] Mailbox doesn't exist: INBOX" } } } } });
    source = imap_connect_login(plain_options(refused.port()));
    EXPECT_EQ(source.error().to_string(), "选中文件夹失败：No Response: [NONEXISTENT] Mailbox doesn't exist: INBOX");
}

TEST(ImapScripted, UnsolicitedFetchIsKeptAsideAndTheAskedOneRead)
{
    std::string header = "Subject: =?UTF-8?B?5pel5pys?=\r\nDate: Sun, 7 Jul 2024 10:00:00 +0200\r\n\r\n";
    FakeImap server(Json { { "replies",
        { { "SELECT", select_replies(3) },
            { "UID FETCH",
                { "* 9 FETCH (FLAGS (\\Seen) UID 30)", "* 1 EXISTS",
                    "@raw:* 2 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 99 BODY[HEADER.FIELDS (SUBJECT DATE)] "
                        + literal(header) + ")\r\n",
                    "{tag} OK Fetch completed." } } } } });
    auto source = imap_connect_login(plain_options(server.port()));
    ASSERT_TRUE(source);
    auto header_record = (*source)->fetch_headers(7);
    ASSERT_TRUE(header_record) << header_record.error().to_string();
    ASSERT_TRUE(header_record->has_value());
    EXPECT_EQ((*header_record)->subject, "日本");
    EXPECT_TRUE((*header_record)->seen);
    EXPECT_EQ((*header_record)->occurred_at, 1720339200000);
    EXPECT_EQ((*source)->client().unsolicited().size(), 2u);
    EXPECT_TRUE(server.received("UID FETCH 7 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO CC "
                                "SUBJECT DATE MESSAGE-ID IN-REPLY-TO REFERENCES CONTENT-TYPE)])"));
    // Only a flag update of another message: nothing for the asked UID.
    FakeImap other(Json { { "replies",
        { { "SELECT", select_replies(3) }, { "UID FETCH", { "* 9 FETCH (FLAGS (\\Seen) UID 30)", "{tag} OK" } } } } });
    source = imap_connect_login(plain_options(other.port()));
    ASSERT_TRUE(source);
    EXPECT_FALSE((*source)->fetch_headers(7).value().has_value());
}

TEST(ImapScripted, HeaderFetchSentAheadIsCollectedOrDropped)
{
    auto header_reply = [](int uid, std::string const& subject) {
        return Json::array({ fmt::format("@raw:* {0} FETCH (UID {0} BODY[HEADER.FIELDS (SUBJECT)] {1})\r\n", uid,
                                 literal(fmt::format("Subject: {}\r\n\r\n", subject))),
            "{tag} OK Fetch completed." });
    };
    FakeImap server(Json { { "replies",
        { { "SELECT", select_replies(3) }, { "UID FETCH 7", header_reply(7, "seven") },
            { "UID FETCH 8", { "{tag} NO [SERVERBUG] try later" } }, { "UID FETCH 9", header_reply(9, "nine") } } } });
    auto source = imap_connect_login(plain_options(server.port()));
    ASSERT_TRUE(source);
    // One fetch ahead at a time: the second call is ignored.
    (*source)->prefetch_headers(7);
    (*source)->prefetch_headers(9);
    EXPECT_EQ((*source)->fetch_headers(7).value()->subject, "seven");
    // A refusal reads as it does without sending ahead.
    (*source)->prefetch_headers(8);
    EXPECT_EQ(
        (*source)->fetch_headers(8).error().to_string(), "FETCH 头失败（uid=8）：No Response: [SERVERBUG] try later");
    // A fetch sent ahead and not collected is read and dropped before the asked one.
    (*source)->prefetch_headers(9);
    EXPECT_EQ((*source)->fetch_headers(7).value()->subject, "seven");
    EXPECT_TRUE((*source)->client().unsolicited().empty());
    EXPECT_EQ((*source)->fetch_headers(9).value()->subject, "nine");
}

TEST(ImapScripted, LoginRefusalsOfOtherProviders)
{
    struct Case {
        Json replies;
        std::string username;
        std::string key_param;
    };
    Case const cases[] = {
        { Json::array({ "{tag} NO [ALERT] Application-specific password required: "
                        "https://support.google.com/mail/accounts/answer/185833 (Failure)" }),
            "someone@gmail.com",
            "@hint.app_password~No Response: [ALERT] Application-specific password required: "
            "https://support.google.com/mail/accounts/answer/185833 (Failure)" },
        { Json::array({ "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)" }), "someone@gmail.com",
            "@hint.invalid_gmail~No Response: [AUTHENTICATIONFAILED] Invalid credentials (Failure)" },
        { Json::array({ "{tag} NO LOGIN Login error password error" }), "staff",
            "@hint.rejected~No Response: LOGIN Login error password error" },
        { Json::array({ "{tag} BAD Please log in via your web browser" }), "a@163.test",
            "@hint.web_login_other~Bad Response: Please log in via your web browser" },
        { Json::array({ "* BYE Server shutting down", "@close" }), "a@x.test", "@hint.server~Connection Lost" },
        { Json::array({ "@close" }), "a@x.test", "@hint.server~Connection Lost" },
    };
    for (auto const& entry : cases) {
        FakeImap server(Json { { "replies", { { "LOGIN", entry.replies } } } });
        auto source = imap_connect_login(plain_options(server.port(), entry.username));
        ASSERT_FALSE(source);
        auto error = Testing::split_ui_error(source.error().to_string());
        EXPECT_EQ(error.code, "mail.login");
        ASSERT_EQ(error.params.size(), 5u);
        EXPECT_EQ(error.params[3], entry.key_param);
        EXPECT_EQ(error.params[4].empty(), entry.username.find('@') != std::string::npos);
        EXPECT_FALSE(server.received("SELECT"));
    }
}

TEST(ImapScripted, PasswordQuotingAndLineBreaks)
{
    FakeImap server(Json { { "replies", { { "SELECT", select_replies(0) } } } });
    auto options = plain_options(server.port());
    options.password = "p\"a\\ss";
    ASSERT_TRUE(imap_connect_login(options));
    EXPECT_TRUE(server.received("LOGIN \"user@example.com\" \"p\\\"a\\\\ss\""));

    FakeImap refused(Json::object());
    options = plain_options(refused.port());
    options.password = "two\nlines";
    auto source = imap_connect_login(options);
    ASSERT_FALSE(source);
    auto error = Testing::split_ui_error(source.error().to_string());
    EXPECT_EQ(error.params[3], "@hint.server~Invalid character in input: \n");
    EXPECT_FALSE(refused.received("LOGIN"));
}

TEST(ImapScripted, PlainConnectionWithoutStarttlsToARemoteNameIsRefused)
{
    // No capabilities in the greeting, so the client asks for them.
    FakeImap server(Json { { "greeting", "* OK fake ready" },
        { "replies", { { "CAPABILITY", { "* CAPABILITY IMAP4rev1 AUTH=PLAIN", "{tag} OK done" } } } } });
    Net::TableResolver resolver;
    resolver.add("mail.test", std::vector { *Net::IpAddress::parse("127.0.0.1") });
    auto options = plain_options(server.port());
    options.host = "mail.test";
    options.resolver = &resolver;
    auto source = imap_connect_login(options);
    ASSERT_FALSE(source);
    auto error = Testing::split_ui_error(source.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.plaintext");
    EXPECT_NE(error.text.find("993"), std::string::npos);
    EXPECT_TRUE(server.received("CAPABILITY"));
    EXPECT_FALSE(server.received("LOGIN"));
}

// Every address refused the same way: the summary lists each refusal, whose text ends a sentence, and then adds
// its own sentences without doubling the full stop.
TEST(ImapScripted, RefusalsOfEveryAddressReadAsOneText)
{
    FakeImap server(Json { { "greeting", "* OK fake ready" },
        { "replies", { { "CAPABILITY", { "* CAPABILITY IMAP4rev1 AUTH=PLAIN", "{tag} OK done" } } } } });
    Net::TableResolver resolver;
    resolver.add("mail.test", std::vector { *Net::IpAddress::parse("127.0.0.1"), *Net::IpAddress::parse("127.0.0.1") });
    auto options = plain_options(server.port());
    options.host = "mail.test";
    options.resolver = &resolver;
    auto source = imap_connect_login(options);
    ASSERT_FALSE(source);
    auto error = Testing::split_ui_error(source.error().to_string());
    EXPECT_EQ(error.code, "mail.connect.all.generic");
    EXPECT_NE(error.text.find("开启 TLS；"), std::string::npos) << error.text;
    EXPECT_NE(error.text.find("开启 TLS。若每个地址都停在「读取服务器问候」"), std::string::npos) << error.text;
    for (std::string_view doubled : { "。。", "。；" })
        EXPECT_EQ(error.text.find(doubled), std::string::npos) << error.text;
}

TEST(ImapScripted, LiteralOverTheCapClosesTheConnection)
{
    FakeImap server(Json { { "replies",
        { { "SELECT", select_replies(1) }, { "UID FETCH", { "@raw:* 1 FETCH (UID 1 BODY[] {67108865}\r\n" } } } } });
    auto source = imap_connect_login(plain_options(server.port()));
    ASSERT_TRUE(source);
    auto fetched = imap_uid_fetch((*source)->client(), "1", "(BODY.PEEK[])");
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().find("64 MiB"), std::string::npos) << fetched.error();
    EXPECT_TRUE((*source)->client().is_closed());
    EXPECT_EQ((*source)->list_uids().error().to_string(), "枚举 UID 失败：Connection Lost");
}

TEST(ImapScripted, ResponsesPastTheMemoryCapsCloseTheConnection)
{
    struct Case {
        std::string name;
        Json fetch_reply;
        std::string limit;
    };
    auto megabyte_line = fmt::format("@lines:17:{}:* OK [ALERT] ", 1024 * 1024);
    for (auto const& [name, fetch_reply, limit] : std::vector<Case> {
             // Five literals of 60 MB each: every one under its own cap, together over the response's.
             { "literals", Json::array({ "@literals:5:60000000", "{tag} OK" }), "256 MiB" },
             // Data that never ends before the tagged reply.
             { "endless lines", Json::array({ "@lines:0:4000:* OK [ALERT] ", "{tag} OK" }), "256 MiB" },
             // A complete reply whose unsolicited part is more than may be kept aside.
             { "kept aside", Json::array({ megabyte_line, "{tag} OK" }), "16 MiB" },
         }) {
        SCOPED_TRACE(name);
        FakeImap server(Json { { "replies", { { "SELECT", select_replies(1) }, { "UID FETCH", fetch_reply } } } });
        auto source = imap_connect_login(plain_options(server.port()));
        ASSERT_TRUE(source) << source.error().to_string();
        auto fetched = (*source)->fetch_headers(7);
        ASSERT_FALSE(fetched);
        EXPECT_NE(fetched.error().to_string().find(limit), std::string::npos) << fetched.error().to_string();
        EXPECT_TRUE((*source)->client().is_closed());
    }
}

TEST(ImapScripted, TricklingServerCannotOutlastTheSessionBudget)
{
    std::string search = "* SEARCH";
    for (int uid = 1; uid <= 40; ++uid)
        search += fmt::format(" {}", uid);
    FakeImap server(Json { { "replies",
        { { "SELECT", select_replies(40) }, { "UID SEARCH", { "@drip:0.05:" + search + "\r\n", "{tag} OK" } } } } });
    auto options = plain_options(server.port());
    options.read_timeout = Milliseconds(3000);
    options.session_timeout = Milliseconds(1500);
    auto source = imap_connect_login(options);
    ASSERT_TRUE(source) << source.error().to_string();
    auto uids = (*source)->list_uids();
    ASSERT_FALSE(uids);
    // Each byte came within the read time-out; only the budget ended the command, and its own text says so
    // (the check before a read, or a read whose wait the budget cut short).
    EXPECT_EQ(uids.error().to_string(), "scan_deadline_exceeded");
    EXPECT_TRUE((*source)->client().is_closed());
}

TEST(ImapScripted, DeadlineStopsCommandsBeforeSending)
{
    FakeImap server(Json { { "replies", { { "SELECT", select_replies(1) } } } });
    auto options = plain_options(server.port());
    // Enough for the login on a loaded machine; the commands below come after the deadline.
    options.session_timeout = Milliseconds(1500);
    auto started = std::chrono::steady_clock::now();
    auto source = imap_connect_login(options);
    ASSERT_TRUE(source) << source.error().to_string();
    std::this_thread::sleep_until(started + options.session_timeout);
    EXPECT_EQ((*source)->list_uids().error().to_string(), "scan_deadline_exceeded");
    EXPECT_EQ((*source)->fetch_headers(1).error().to_string(), "scan_deadline_exceeded");
    (*source)->prefetch_headers(2);
    EXPECT_EQ((*source)->fetch_headers(2).error().to_string(), "scan_deadline_exceeded");
    EXPECT_EQ((*source)->set_seen(1, true).error().to_string(), "scan_deadline_exceeded");
    EXPECT_FALSE(server.received("UID"));
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(scan_deadline_exceeded(now, now));
    EXPECT_TRUE(scan_deadline_exceeded(now + Milliseconds(1), now));
}

// The session's budget counts from the connect: a server that trickles its greeting, or keeps a step of the login
// alive with a line now and then, is cut off at the budget although every byte comes within the read time-out.
TEST(ImapScripted, SessionBudgetCoversEveryStepFromTheConnect)
{
    std::string slow_greeting = "@drip:0.05:* OK " + std::string(200, 'g');
    struct Case {
        char const* step;
        Json scenario;
        bool tls { false };
    };
    Case const cases[] = {
        { "greeting", Json { { "greeting", slow_greeting } } },
        { "capability",
            Json { { "greeting", "* OK ready" },
                { "replies", { { "CAPABILITY", { "@every:0.05:* OK still here" } } } } } },
        { "login", Json { { "replies", { { "LOGIN", { "@every:0.05:* OK still here" } } } } } },
        { "select", Json { { "replies", { { "SELECT", { "@every:0.05:* 1 RECENT" } } } } } },
        { "tls handshake", Json { { "mode", "tls_drip" } }, true },
    };
    for (auto const& c : cases) {
        FakeImap server(c.scenario);
        auto options = Testing::loopback_options("127.0.0.1", server.port(), c.tls, "user@example.com", "secret");
        // Each step's own time-out far beyond the budget: only the budget can end the session, however busy the
        // machine.
        options.read_timeout = Milliseconds(120'000);
        options.connect_timeout = Milliseconds(120'000);
        options.session_timeout = Milliseconds(600);
        auto source = imap_connect_login(options);
        ASSERT_FALSE(source) << c.step;
        // Ended by the budget, whichever timer noticed it first (the check before a read, a read whose wait the
        // budget cut short, the handshake's own read limit): the person reads the budget's text.
        auto text = source.error().to_string();
        EXPECT_NE(text.find("scan_deadline_exceeded"), std::string::npos) << c.step << ": " << text;
    }
}

// A server silent after UID SEARCH: the read waits out the rest of the budget, and the listing fails with the
// budget's own text, not the socket's time-out.
TEST(ImapScripted, BudgetEndingDuringUidSearchReadsAsTheBudget)
{
    FakeImap server(Json { { "replies", { { "SELECT", select_replies(1) }, { "UID SEARCH", { "@sleep:600" } } } } });
    // The budget must outlast the login on a loaded machine; a connect it does not outlast is tried again with more.
    for (auto budget = Milliseconds(1'000); budget <= Milliseconds(64'000); budget *= 2) {
        auto options = plain_options(server.port());
        options.session_timeout = budget;
        auto source = imap_connect_login(options);
        if (!source) {
            EXPECT_NE(source.error().to_string().find("scan_deadline_exceeded"), std::string::npos)
                << source.error().to_string();
            continue;
        }
        auto listed = imap_list_uids(**source);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().to_string(), "scan_deadline_exceeded");
        return;
    }
    FAIL() << "no login within the budgets tried";
}

TEST(ImapScripted, UidSetsWithWhiteSpaceAreRefusedAndEmptyFetchSendsNothing)
{
    FakeImap server(Json { { "replies", { { "SELECT", select_replies(1) } } } });
    auto source = imap_connect_login(plain_options(server.port()));
    ASSERT_TRUE(source);
    auto& client = (*source)->client();
    EXPECT_FALSE(imap_uid_store(client, "1, 2", "+FLAGS (\\Seen)"));
    EXPECT_FALSE(imap_uid_fetch(client, "1\t2", "(UID)"));
    EXPECT_TRUE(imap_uid_fetch(client, "", "(UID)").value().empty());
    EXPECT_FALSE(server.received("UID"));
    EXPECT_TRUE(imap_uid_store(client, "1:3,7", "+FLAGS (\\Seen)"));
    EXPECT_TRUE(server.received("UID STORE 1:3,7 +FLAGS (\\Seen)"));
}

TEST(ImapScripted, SilentServerGivesGreetingFailure)
{
    Testing::SilentListener silent;
    auto options = plain_options(static_cast<std::uint16_t>(silent.port()));
    options.read_timeout = Milliseconds(300);
    auto source = imap_connect_login(options);
    ASSERT_FALSE(source);
    EXPECT_EQ(Testing::split_ui_error(source.error().to_string()).code, "mail.connect.greeting");

    auto refused = plain_options(static_cast<std::uint16_t>(Testing::closed_port()));
    auto error = Testing::split_ui_error(imap_connect_login(refused).error().to_string());
    EXPECT_EQ(error.code, "mail.connect.tcp");
}
