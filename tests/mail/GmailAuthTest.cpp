// Gmail credentials in the credential store and the token endpoint's answers.

#include "FakeGoogle.h"
#include "MailFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Gmail;
using namespace Quill::Testing;
using ::testing::HasSubstr;

namespace {

TEST(GmailAuthJson, TheStoredFormIsCompactAndReadStrictly)
{
    Auth auth { "id", "secret", "access", std::nullopt, 42 };
    EXPECT_EQ(auth_to_json(auth),
        R"({"clientId":"id","clientSecret":"secret","accessToken":"access","refreshToken":null,"expiresAtMs":42})");
    auth.refresh_token = "refresh";
    EXPECT_EQ(auth_from_json(auth_to_json(auth)), auth);

    struct Case {
        std::string text;
        std::optional<Auth> expected;
    };
    std::vector<Case> cases {
        { R"({"clientId":"a","clientSecret":"b","accessToken":"c","expiresAtMs":1,"more":[1]})",
            Auth { "a", "b", "c", std::nullopt, 1 } },
        { R"(["a","b","c","r",1])", Auth { "a", "b", "c", "r", 1 } },
        { R"(["a","b","c",null,1])", Auth { "a", "b", "c", std::nullopt, 1 } },
        { R"({"clientId":"a","clientId":"a","clientSecret":"b","accessToken":"c","expiresAtMs":1})", std::nullopt },
        { R"({"clientId":"a","clientSecret":"b","accessToken":"c"})", std::nullopt },
        { R"({"clientId":"a","clientSecret":"b","accessToken":"c","expiresAtMs":1.5})", std::nullopt },
        { R"({"clientId":"a","clientSecret":"b","accessToken":"c","refreshToken":5,"expiresAtMs":1})", std::nullopt },
        { R"(["a","b","c",null])", std::nullopt },
        { R"("a")", std::nullopt },
        { "not json", std::nullopt },
    };
    for (auto const& item : cases) {
        auto read = auth_from_json(item.text);
        if (item.expected) {
            EXPECT_EQ(read, *item.expected) << item.text;
        } else {
            EXPECT_FALSE(read) << item.text;
        }
    }
    // A refusal never quotes the secret it read.
    auto refused = auth_from_json(R"({"clientId":"a","clientSecret":"s3cr3t","accessToken":7,"expiresAtMs":1})");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr("s3cr3t")));
}

class GmailCredentials : public MailFixture { };

TEST_F(GmailCredentials, CredentialsLiveUnderTheScopedNameAndABareEntryMoves)
{
    Auth auth { "id", "secret", "access", "refresh", 1 };
    set_active_account_id("scope-1");
    EXPECT_EQ(gmail_auth_key("acct"), "scope-1::gmail:acct");
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "gmail:acct", auth_to_json(auth)));
    EXPECT_EQ(**gmail_auth_read("acct"), auth);
    EXPECT_EQ(*cred_read(MAIL_CREDENTIAL_SERVICE, "gmail:acct"), std::nullopt);
    EXPECT_EQ(*cred_read(MAIL_CREDENTIAL_SERVICE, "scope-1::gmail:acct"), auth_to_json(auth));

    // Deleting removes both names, and deleting nothing succeeds.
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "gmail:acct", "x"));
    ASSERT_TRUE(gmail_delete_auth("acct"));
    EXPECT_EQ(*cred_read(MAIL_CREDENTIAL_SERVICE, "gmail:acct"), std::nullopt);
    EXPECT_EQ(*gmail_auth_read("acct"), std::nullopt);
    EXPECT_TRUE(gmail_delete_auth("acct"));

    set_active_account_id(std::nullopt);
    EXPECT_EQ(gmail_auth_key("acct"), "gmail:acct");
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "gmail:acct", R"({"clientId":"a"})"));
    auto damaged = gmail_auth_read("acct");
    ASSERT_FALSE(damaged);
    EXPECT_THAT(damaged.error().to_string(), HasSubstr("Gmail 凭据损坏，请重新授权："));
}

TEST_F(GmailCredentials, TheCodeExchangeKeepsAnEarlierRefreshToken)
{
    FakeGoogle google;
    auto first = google.issue_auth();
    ASSERT_TRUE(first.refresh_token);
    EXPECT_EQ(first.client_id, "client-1");
    EXPECT_NEAR(static_cast<double>(first.expires_at_ms), static_cast<double>(now_ms() + 3'599'000), 60'000);

    Auth fresh { "client-1", "secret-1", "new-access", std::nullopt, 5 };
    // Nothing stored: the credentials stay without one.
    EXPECT_EQ(gmail_keep_refresh_token("acct", fresh)->refresh_token, std::nullopt);
    ASSERT_TRUE(gmail_auth_save("acct", first));
    EXPECT_EQ(gmail_keep_refresh_token("acct", fresh)->refresh_token, first.refresh_token);
    fresh.refresh_token = "own";
    EXPECT_EQ(gmail_keep_refresh_token("acct", fresh)->refresh_token, "own");
}

TEST_F(GmailCredentials, TokenEndpointAnswersBecomeTheirTexts)
{
    FakeGoogle google;
    auto clients = *build_gmail_clients();
    struct Case {
        int status;
        std::string body;
        std::string text; // a prefix of the failure; empty for success
    };
    std::string html = "<!DOCTYPE html><html><body>" + std::string(400, 'e') + "</body></html>";
    std::vector<Case> cases {
        { 400, R"({"error":"invalid_grant","error_description":"Bad code"})",
            "Google 拒绝了换取令牌的请求（HTTP 400）：invalid_grant（授权码已失效或已被使用过。重新点一次「用 Google "
            "登录」。）Bad code" },
        { 401, R"({"error":"something_new"})",
            "Google 拒绝了换取令牌的请求（HTTP 401）：something_new（换一个时间再试；若反复出现，检查 Google Cloud 里 "
            "Gmail API 是否已启用。）" },
        { 400, R"({"error":""})", R"(Google 拒绝了换取令牌的请求（HTTP 400）：{"error":""})" },
        { 500, html, "Google 拒绝了换取令牌的请求（HTTP 500）：" + html.substr(0, 200) },
        { 200, "<html>", "Google 返回的令牌不是合法 JSON：" },
        { 200, R"({"token_type":"Bearer"})", "Google 返回的令牌不是合法 JSON：" },
        { 200, R"({"access_token":"a","access_token":"b"})", "Google 返回的令牌不是合法 JSON：" },
    };
    for (auto const& item : cases) {
        google.script(Json::array({ Json { { "path", "/token" }, { "status", item.status }, { "body", item.body } } }));
        auto answer = gmail_token_request(clients, google.url("/token"), { { "code", "sekret-code" } });
        ASSERT_FALSE(answer) << item.body;
        auto text = answer.error().to_string();
        EXPECT_EQ(text.substr(0, item.text.size()), item.text);
        if (item.status == 500) {
            EXPECT_EQ(text, item.text);
        }
        EXPECT_THAT(text, ::testing::Not(HasSubstr("sekret-code")));
    }

    // A negative or missing lifetime expires at the time of arrival.
    for (auto const* body : { R"({"access_token":"a","expires_in":-5})", R"({"access_token":"a"})" }) {
        google.script(Json::array({ Json { { "path", "/token" }, { "status", 200 }, { "body", body } } }));
        auto before = now_ms();
        auto auth = gmail_exchange_code(clients, google.url("/token"), "i", "s", "c", "v", "r");
        ASSERT_TRUE(auth);
        EXPECT_GE(auth->expires_at_ms, before);
        EXPECT_LE(auth->expires_at_ms, now_ms());
        EXPECT_EQ(auth->refresh_token, std::nullopt);
    }

    // The exchange's form, in its order, form-encoded.
    google.reset();
    google.script(
        Json::array({ Json { { "path", "/token" }, { "status", 200 }, { "body", R"({"access_token":"a"})" } } }));
    ASSERT_TRUE(gmail_exchange_code(clients, google.url("/token"), "id 1", "s/2", "c:3", "v", "http://127.0.0.1:5"));
    auto sent = google.requests_to("/token")[0];
    EXPECT_EQ(sent["body"],
        "grant_type=authorization_code&code=c%3A3&client_id=id+1&client_secret=s%2F2"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5&code_verifier=v");
    EXPECT_THAT(sent["headers"].dump(), HasSubstr(R"(["Content-Type","application/x-www-form-urlencoded"])"));

    // No server at all.
    auto unreachable = gmail_token_request(clients, "http://127.0.0.1:" + std::to_string(closed_port()) + "/token", {});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error().to_string(), HasSubstr("连不上 Google 授权服务器："));
}

} // namespace
