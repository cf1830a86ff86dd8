// The Gmail browser sign-in and the Gmail commands, with a browser double against the fake Google.

#include "BrowserDouble.h"
#include "FakeGoogle.h"
#include "MailFixture.h"
#include "common/Crypto.h"
#include "mail/gmail/GmailCommands.h"
#include "mail/gmail/GmailSource.h"
#include "storage/MailState.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Gmail;
using namespace Quill::Testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::string raw_message(std::string const& id)
{
    return "From: a@example.com\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.com>\r\n\r\nHi\r\n";
}

class GmailSignIn : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        browser = std::make_shared<BrowserDouble>();
        app.manage<Platform::Opener>(browser);
        Json messages = Json::array();
        for (auto const* id : { "m1", "m2", "m3" })
            messages.push_back(Json { { "id", id }, { "raw", raw_message(id) }, { "labelIds", { "INBOX" } } });
        google.set_mailbox(
            Json { { "messages", messages }, { "profile", Json { { "emailAddress", "me@gmail.com" } } } });
    }

    static GmailAuthRequest request(std::string id = "acct")
    {
        return { .id = std::move(id),
            .display_name = "Me",
            .email = "ignored@example.com",
            .client_id = "client-1",
            .client_secret = "secret-1",
            .mailbox = std::nullopt };
    }
    ErrorOr<SignInResult> sign_in(GmailAuthRequest const& req, SignInOptions options = quick())
    {
        return gmail_authorize_flow(req, *handle, *browser, options);
    }
    std::string failure_of(GmailAuthRequest const& req, SignInOptions options = quick())
    {
        auto result = sign_in(req, options);
        EXPECT_FALSE(result);
        return result ? "" : result.error().to_string();
    }
    static SignInOptions quick()
    {
        return { .timings = { .limit = 5s, .poll = 10ms, .read = 300ms }, .builtin = std::nullopt };
    }
    // The pairs of the last authorization URL, in order.
    std::vector<std::pair<std::string, std::string>> url_pairs()
    {
        auto url = Url::parse(browser->urls().back());
        return form_urldecode_pairs(url->query().value_or(""));
    }
    std::string url_value(std::string const& key)
    {
        for (auto const& [name, value] : url_pairs()) {
            if (name == key)
                return value;
        }
        return {};
    }
    std::int64_t rows(std::string const& table) { return scalar("SELECT count(*) FROM " + table); }

    FakeGoogle google;
    std::shared_ptr<BrowserDouble> browser;
};

TEST_F(GmailSignIn, ASignInStoresCredentialsTheRowTheFolderAndNumbersTheMail)
{
    auto result = sign_in(request());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->address, "me@gmail.com");
    EXPECT_EQ(result->uid_validity, 1u);
    EXPECT_EQ(browser->pages(), std::vector<std::string> { "授权成功，可以关掉这个标签页，回到应用继续。" });

    auto connection = raw();
    auto row = *connection.query_row(
        "SELECT kind, mail_backend, visibility_mode, enabled, display_name, config_json, secret_ref FROM connector"
        " WHERE id = 'acct'",
        [](Statement& s) -> DbResult<std::vector<std::string>> {
            return std::vector<std::string> { *s.column_text(0), *s.column_text(1), *s.column_text(2),
                std::to_string(*s.column_int64(3)), *s.column_text(4), *s.column_text(5), *s.column_text(6) };
        });
    EXPECT_EQ(row,
        (std::vector<std::string> { "imap", "gmail", "global", "1", "Me",
            R"({"host":"127.0.0.1","port":443,"tls":true,"username":"me@gmail.com","mailbox":"INBOX"})",
            "gmail:acct" }));
    EXPECT_EQ(scalar("SELECT uid_validity FROM mail_mailbox WHERE connector_id = 'acct' AND mailbox = 'INBOX'"), 1);
    auto tombstone = *mail_tombstone_read(connection, "me@gmail.com", "127.0.0.1");
    EXPECT_GT(tombstone.alive_at, tombstone.deleted_at);
    EXPECT_EQ(scalar("SELECT uid FROM mail_gmail_uid WHERE message_id = 'm3'"), 1);
    EXPECT_EQ(scalar("SELECT uid FROM mail_gmail_uid WHERE message_id = 'm1'"), 3);

    auto stored = *gmail_auth_read("acct");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->client_id, "client-1");
    EXPECT_EQ(stored->client_secret, "secret-1");
    EXPECT_TRUE(stored->refresh_token);

    // The listener is gone once the sign-in ends.
    EXPECT_FALSE(port_accepts(browser->listener_port()));
}

TEST_F(GmailSignIn, TheAuthorizationUrlCarriesNinePairsInOrder)
{
    ASSERT_TRUE(sign_in(request()));
    std::vector<std::string> keys;
    for (auto const& [name, value] : url_pairs())
        keys.push_back(name);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "client_id", "redirect_uri", "response_type", "scope", "code_challenge",
            "code_challenge_method", "state", "access_type", "prompt" }));
    auto url = browser->urls().back();
    EXPECT_TRUE(
        url.starts_with(google.url("/o/oauth2/v2/auth?client_id=client-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A")))
        << url;
    EXPECT_THAT(url,
        HasSubstr(
            "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly&code_challenge="));
    EXPECT_TRUE(url.ends_with("&access_type=offline&prompt=consent")) << url;
    EXPECT_EQ(url_value("code_challenge").size(), 43u);
    EXPECT_EQ(url_value("code_challenge_method"), "S256");
    EXPECT_EQ(url_value("state").size(), 36u);
    EXPECT_EQ(url_value("redirect_uri"), "http://127.0.0.1:" + std::to_string(browser->listener_port()));

    // The exchange sent the verifier whose S256 is the challenge (the fake checks it too), and the same redirect.
    auto exchange = google.requests_to("/token")[0]["body"].get<std::string>();
    std::string verifier;
    for (auto const& [name, value] : form_urldecode_pairs(exchange)) {
        if (name == "code_verifier")
            verifier = value;
    }
    EXPECT_EQ(verifier.size(), 43u);
    auto digest = sha256(verifier);
    EXPECT_EQ(url_value("code_challenge"),
        base64url_encode_unpadded(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size())));
}

TEST_F(GmailSignIn, TheRegistrationComesFromTheRequestThenTheStoredCredentialsThenTheBuild)
{
    struct Case {
        std::string request_id;
        std::string request_secret;
        std::optional<std::string> stored_id;
        std::optional<std::string> builtin_id;
        std::optional<std::string> chosen; // none: refused before any listener
    };
    std::vector<Case> cases {
        { "  req-id ", " req-secret ", "stored-id", "built-id", "req-id" },
        { "", "", "stored-id", "built-id", "stored-id" },
        { "req-id", "", "stored-id", "built-id", "stored-id" },
        { "   ", "   ", std::nullopt, "built-id", "built-id" },
        { "", "", std::nullopt, std::nullopt, std::nullopt },
        { "req-id", "", std::nullopt, std::nullopt, std::nullopt },
    };
    browser->failure = "no display";
    for (auto const& item : cases) {
        ASSERT_TRUE(gmail_delete_auth("acct"));
        if (item.stored_id) {
            ASSERT_TRUE(gmail_auth_save("acct", Auth { *item.stored_id, "stored-secret", "a", "r", 1 }));
        }
        auto req = request();
        req.client_id = item.request_id;
        req.client_secret = item.request_secret;
        auto options = quick();
        if (item.builtin_id)
            options.builtin = ClientRegistration { *item.builtin_id, "built-secret" };
        auto calls = browser->urls().size();
        auto text = failure_of(req, options);
        if (!item.chosen) {
            EXPECT_EQ(text,
                "还需要「OAuth 客户端 ID」和「客户端密钥」：在 Google Cloud 里建一个「桌面应用」类型的 OAuth "
                "客户端，把两项填进来。");
            EXPECT_EQ(browser->urls().size(), calls);
            continue;
        }
        ASSERT_EQ(browser->urls().size(), calls + 1);
        EXPECT_EQ(url_value("client_id"), *item.chosen);
        auto url = browser->urls().back();
        EXPECT_EQ(text,
            ui_error_string("mail.oauth.open_browser", { "no display", url },
                "打不开系统浏览器（no display）。可以手动复制这个地址访问：" + url));
    }
    // A request's values are used, and stored, trimmed.
    browser->failure.reset();
    ASSERT_TRUE(gmail_delete_auth("acct"));
    auto req = request();
    req.client_id = "  client-1 ";
    req.client_secret = "\tsecret-1 ";
    ASSERT_TRUE(sign_in(req));
    EXPECT_EQ((*gmail_auth_read("acct"))->client_id, "client-1");
    EXPECT_EQ((*gmail_auth_read("acct"))->client_secret, "secret-1");
}

TEST_F(GmailSignIn, StrayRequestsAreAnsweredAndTheWaitGoesOn)
{
    browser->before = {
        { "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" },
        { "GET" },
        { "GET :99999x HTTP/1.1\r\n\r\n" },
        { std::string("\xff\x00garbage", 9) },
        { "GET /?" + std::string(OAUTH_REQUEST_LIMIT - 6, 'a') },
        { "", false },
        { "GET /?state=zzz&other=1 HTTP/1.1\r\n\r\n" },
    };
    auto result = sign_in(request());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(browser->pages(),
        (std::vector<std::string> { "可以关掉这个标签页了。", "可以关掉这个标签页了。", "无从解析这个回调",
            "可以关掉这个标签页了。", "可以关掉这个标签页了。", "可以关掉这个标签页了。", "可以关掉这个标签页了。",
            "授权成功，可以关掉这个标签页，回到应用继续。" }));
}

TEST_F(GmailSignIn, ARedirectThatIsNotOursOrRefusedEndsTheSignInWithNothingStored)
{
    struct Case {
        Json behaviour;
        std::string text;
        std::string page;
    };
    std::vector<Case> cases {
        { Json { { "error", "access_denied" }, { "code", false } },
            "Google 拒绝了这次授权（access_denied）：你点了拒绝。要收信必须同意「只读」这一档权限。",
            "Google 没有给出授权，可以回到应用重试。" },
        { Json { { "error", "org_internal" } },
            "Google 拒绝了这次授权（org_internal）：OAuth 客户端被限制为组织内部使用，个人 Gmail 账号无法授权。",
            "Google 没有给出授权，可以回到应用重试。" },
        { Json { { "upper_state", true } }, "授权回调的 state 与本次请求不匹配，已丢弃。请重新点「用 Google 登录」。",
            "这个回调不属于本次授权。" },
        { Json { { "state", nullptr } }, "授权回调的 state 与本次请求不匹配，已丢弃。请重新点「用 Google 登录」。",
            "这个回调不属于本次授权。" },
    };
    for (auto const& item : cases) {
        google.set_authorize(item.behaviour);
        EXPECT_EQ(failure_of(request()), item.text);
        EXPECT_EQ(browser->pages().back(), item.page);
        EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
        EXPECT_EQ(rows("connector"), 0);
        EXPECT_TRUE(google.requests_to("/token").empty());
    }
}

TEST_F(GmailSignIn, WithoutARedirectTheWaitEndsAndFreesThePort)
{
    browser->follow = false;
    auto options = quick();
    // The wait's limit is the one given here (a real three minutes would outlast the test's own limit).
    options.timings.limit = 300ms;
    EXPECT_EQ(failure_of(request(), options), "等待 Google 授权超时（3 分钟）。请重新点「用 Google 登录」。");
    EXPECT_FALSE(port_accepts(browser->listener_port()));
    EXPECT_EQ(rows("connector"), 0);
}

TEST_F(GmailSignIn, AProfileWithoutAddressTakesTheCredentialsBack)
{
    google.set_mailbox(Json { { "profile", Json::object() } });
    EXPECT_EQ(
        failure_of(request()), ui_error_string("mail.oauth.no_address", {}, "Google 没有返回账号地址，授权未完成。"));
    EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
    EXPECT_EQ(rows("connector"), 0);

    google.set_mailbox(Json { { "profile", Json::object() } });
    google.script(Json::array({ Json { { "path", "/gmail/v1/users/me/profile" }, { "status", 403 } } }));
    auto failure
        = "Gmail API 拒绝读取账号信息（HTTP 403）：权限不足或 API 未启用：检查 Google Cloud 里是否开启了 Gmail "
          "API，以及授权时是否同意了「只读」权限。";
    EXPECT_EQ(failure_of(request()),
        ui_error_string(
            "mail.oauth.profile", { failure }, std::string("授权拿到了令牌，但读取账号信息失败：") + failure));
    EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
}

TEST_F(GmailSignIn, ClientsThatCannotBeBuiltEndTheSignInAndKeepTheStoredCredentials)
{
    // An earlier sign-in whose credentials must survive a failed repeat.
    ASSERT_TRUE(sign_in(request()));
    auto stored = *gmail_auth_read("acct");
    ASSERT_TRUE(stored);
    auto tokens_before = google.requests_to("/token").size();

    struct Case {
        Net::HttpClientConfig clients;
        std::string description;
    };
    auto config = gmail_client_config();
    auto bad_agent = config;
    bad_agent.user_agent = "agent\r\nX-Injected: 1";
    auto negative_wait = config;
    negative_wait.connect_timeout = std::chrono::milliseconds(-1);
    for (auto const& [clients, description] :
        { Case { bad_agent, "invalid user agent" }, Case { negative_wait, "negative time-out" } }) {
        auto options = quick();
        options.clients = clients;
        for (auto const& id : { "acct", "fresh" }) {
            auto pages_before = browser->pages().size();
            EXPECT_EQ(failure_of(request(id), options),
                ui_error_string(
                    "mail.oauth.client", { description }, std::string("创建 HTTPS 客户端失败：") + description))
                << description;
            // The browser did reach the listener, which is closed again; the code was never exchanged.
            EXPECT_EQ(browser->pages().size(), pages_before + 1);
            EXPECT_FALSE(port_accepts(browser->listener_port()));
        }
        EXPECT_EQ(google.requests_to("/token").size(), tokens_before);
        EXPECT_EQ(*gmail_auth_read("acct"), stored);
        EXPECT_EQ(*gmail_auth_read("fresh"), std::nullopt);
        EXPECT_EQ(rows("connector"), 1);
    }
}

TEST_F(GmailSignIn, AnInvalidIdIsRefusedBeforeTheListener)
{
    EXPECT_EQ(failure_of(request("bad id")), "账号 id 只能包含字母、数字、连字符与下划线");
    auto too_long = failure_of(request(std::string(65, 'a')));
    EXPECT_TRUE(too_long.starts_with(std::string("\x01mail.badId"))) << too_long;
    EXPECT_TRUE(browser->urls().empty());
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(GmailSignIn, SigningInAgainKeepsTheRowsIdentityAndFolder)
{
    ASSERT_TRUE(sign_in(request()));
    ASSERT_TRUE(
        raw().execute("UPDATE connector SET created_at = 5, enabled = 0, secret_ref = 'first' WHERE id = 'acct'"));
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET last_error = 'kept' WHERE connector_id = 'acct'"));
    auto before = *gmail_auth_read("acct");

    auto again = request();
    again.display_name = "";
    again.mailbox = "  INBOX ";
    ASSERT_TRUE(sign_in(again));
    EXPECT_EQ(scalar("SELECT created_at FROM connector WHERE id = 'acct'"), 5);
    EXPECT_EQ(scalar("SELECT enabled FROM connector WHERE id = 'acct'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE secret_ref = 'first' AND display_name = ''"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_mailbox WHERE last_error = 'kept'"), 1);
    EXPECT_NE((*gmail_auth_read("acct"))->access_token, before->access_token);
    EXPECT_EQ(rows("mail_gmail_uid"), 3);
}

class GmailCommands : public GmailSignIn { };

TEST_F(GmailCommands, AuthorizeAnswersTheAddressAndTheGeneration)
{
    Json req { { "id", "acct" }, { "displayName", "Me" }, { "email", "" }, { "clientId", "client-1" },
        { "clientSecret", "secret-1" } };
    EXPECT_EQ(
        call("gmail_authorize", { { "req", req } }), (Json { { "email", "me@gmail.com" }, { "uidValidity", 1 } }));
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_mailbox WHERE connector_id = 'acct' AND mailbox = 'INBOX'"), 1);
    // The array form, with a label.
    EXPECT_EQ(
        call("gmail_authorize", { { "req", Json::array({ "acct2", "Two", "", "client-1", "secret-1", "INBOX" }) } }),
        (Json { { "email", "me@gmail.com" }, { "uidValidity", 1 } }));

    auto without_email = req;
    without_email.erase("email");
    EXPECT_THAT(refusal("gmail_authorize", { { "req", without_email } }), HasSubstr("missing field `email`"));
    EXPECT_THAT(refusal("gmail_authorize", { { "req", Json::array({ "a", "b", "c", "d", "e" }) } }),
        HasSubstr("expected 6 values"));
    auto duplicate = bridge.call_raw("gmail_authorize",
        R"({"req":{"id":"acct","id":"x","displayName":"","email":"","clientId":"c","clientSecret":"s"}})");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(browser->urls().size(), 2u);
}

TEST_F(GmailCommands, AuthorizeWithoutADatabaseOpensNoBrowser)
{
    app.state<MailState>()->set_db(nullptr);
    Json req { { "id", "acct" }, { "displayName", "Me" }, { "email", "" }, { "clientId", "client-1" },
        { "clientSecret", "secret-1" } };
    EXPECT_EQ(refusal("gmail_authorize", { { "req", req } }), "数据库尚未初始化");
    EXPECT_EQ(refusal("gmail_revoke", { { "id", "acct" } }), "数据库尚未初始化");
    EXPECT_TRUE(browser->urls().empty());
}

TEST_F(GmailCommands, AnAuthorizeTaskThatEndsAbnormallyAnswersTheTaskCode)
{
    Json req { { "id", "acct" }, { "displayName", "Me" }, { "email", "" }, { "clientId", "client-1" },
        { "clientSecret", "secret-1" } };
    browser->crash = true;
    EXPECT_EQ(refusal("gmail_authorize", { { "req", req } }),
        ui_error_string("mail.oauth.task", { "任务异常结束" }, "授权任务失败：任务异常结束"));
    // The listener went with the task, and nothing of the sign-in was kept.
    ASSERT_EQ(browser->urls().size(), 1u);
    EXPECT_FALSE(port_accepts(browser->listener_port()));
    EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
    EXPECT_EQ(rows("connector"), 0);
    EXPECT_TRUE(google.requests_to("/token").empty());

    // The pool is still there for the next sign-in.
    browser->crash = false;
    EXPECT_EQ(
        call("gmail_authorize", { { "req", req } }), (Json { { "email", "me@gmail.com" }, { "uidValidity", 1 } }));
}

TEST_F(GmailCommands, AFailureInsideTheTaskKeepsItsOwnCode)
{
    // The command's options reach the flow: clients that cannot be built fail with their code, not the task's.
    CommandRegistry registry;
    auto options = quick();
    options.clients.timeout = std::chrono::milliseconds(-1);
    register_gmail_commands(registry, options);
    TestBridge own_bridge(app, registry);
    Json req { { "id", "acct" }, { "displayName", "Me" }, { "email", "" }, { "clientId", "client-1" },
        { "clientSecret", "secret-1" } };
    auto answer = own_bridge.call("gmail_authorize", { { "req", req } });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
        ui_error_string("mail.oauth.client", { "negative time-out" }, "创建 HTTPS 客户端失败：negative time-out"));
    EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
}

TEST_F(GmailCommands, BuiltinClientAndRevoke)
{
    // This build carries no registration.
    EXPECT_EQ(call("gmail_builtin_client"), false);
    EXPECT_EQ(gmail_client_from_request(" id ", " secret "), (ClientRegistration { "id", "secret" }));
    EXPECT_EQ(gmail_client_from_request("id", " \t"), std::nullopt);

    ASSERT_TRUE(sign_in(request()));
    EXPECT_EQ(call("gmail_revoke", { { "id", "acct" } }), Json(nullptr));
    EXPECT_EQ(call("gmail_revoke", { { "id", "acct" } }), Json(nullptr));
    auto listing = gmail_list_messages(*handle, "acct", "INBOX");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().to_string(), "这个 Gmail 账号还没有授权。请先点「用 Google 登录」完成一次授权。");
    // The account and its numbering stay.
    EXPECT_EQ(rows("connector"), 1);
    EXPECT_EQ(rows("mail_gmail_uid"), 3);
}

TEST(GmailRedirect, RequestsReadAgainstTheState)
{
    using Kind = RedirectOutcome::Kind;
    struct Case {
        std::string request;
        Kind kind;
        std::string text;
    };
    std::vector<Case> cases {
        { "GET /?code=4%2F0A+x&state=abc HTTP/1.1\r\n\r\n", Kind::Code, "4/0A x" },
        { "GET /?code=1&state=abc&state=ABC HTTP/1.1", Kind::Failure,
            "授权回调的 state 与本次请求不匹配，已丢弃。请重新点「用 Google 登录」。" },
        { "GET /?code=1&state=x&state=abc HTTP/1.1", Kind::Code, "1" },
        { "GET /?code=1&error=access_denied&state=abc HTTP/1.1", Kind::Failure,
            "Google 拒绝了这次授权（access_denied）：你点了拒绝。要收信必须同意「只读」这一档权限。" },
        { "GET /?Code=1&STATE=abc HTTP/1.1", Kind::KeepWaiting, "" },
        { "", Kind::KeepWaiting, "" },
    };
    for (auto const& item : cases) {
        auto outcome = read_redirect_request(item.request, "abc");
        EXPECT_EQ(outcome.kind, item.kind) << item.request;
        EXPECT_EQ(outcome.text, item.text) << item.request;
    }
    auto page = oauth_redirect_page("好");
    auto body
        = "<!doctype html><meta charset=\"utf-8\"><title>velmorune</title><body style=\"font:16px/1.6 "
          "-apple-system,sans-serif;margin:12vh auto;max-width:34em;text-align:center;color:#222\"><p>好</p></body>";
    EXPECT_EQ(page,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(strlen(body))
            + "\r\nConnection: close\r\n\r\n" + body);
}

} // namespace
