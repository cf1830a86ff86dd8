// The Gmail credentials and the Gmail mail source against the fake Google on loopback.

#include "mail/gmail/GmailSource.h"
#include "FakeGoogle.h"
#include "MailFixture.h"
#include "common/Crypto.h"
#include "net/HttpClient.h"

#include <algorithm>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Gmail;
using namespace Quill::Testing;
using ::testing::HasSubstr;

namespace {

std::string raw_message(std::string const& subject, std::string const& date = "Mon, 1 Jul 2024 10:00:00 +0000")
{
    return "From: Alice <alice@example.com>\r\nTo: me@gmail.com\r\nSubject: " + subject + "\r\nDate: " + date
        + "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nHello\r\n";
}

Json message(std::string const& id, std::vector<std::string> labels = { "INBOX" })
{
    return Json { { "id", id }, { "raw", raw_message("subject " + id) }, { "labelIds", labels } };
}

Json mailbox_of(std::vector<std::string> const& ids, std::vector<std::string> labels = { "INBOX" })
{
    Json messages = Json::array();
    for (auto const& id : ids)
        messages.push_back(message(id, labels));
    return Json { { "messages", messages } };
}

class GmailSource : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        stored = google.issue_auth();
        ASSERT_TRUE(gmail_auth_save("acct", stored));
        google.reset();
    }

    ErrorOr<std::unique_ptr<Gmail::GmailSource>> list(std::string const& label = "INBOX")
    {
        return gmail_list_messages(*handle, "acct", label);
    }
    std::unique_ptr<Gmail::GmailSource> listed(std::string const& label = "INBOX")
    {
        auto source = list(label);
        EXPECT_TRUE(source) << (source ? "" : source.error().to_string());
        return source ? std::move(*source) : nullptr;
    }
    std::string list_failure(std::string const& label = "INBOX")
    {
        auto source = list(label);
        EXPECT_FALSE(source);
        return source ? "" : source.error().to_string();
    }
    std::map<std::string, std::int64_t> uid_rows()
    {
        std::map<std::string, std::int64_t> rows;
        auto connection = raw();
        auto statement = *connection.prepare("SELECT message_id, uid FROM mail_gmail_uid WHERE connector_id = 'acct'");
        while (*statement.step())
            rows[*statement.column_text(0)] = *statement.column_int64(1);
        return rows;
    }

    FakeGoogle google;
    Auth stored;
};

TEST_F(GmailSource, LocalUidsCountFromTheOldestAndNeverChange)
{
    google.set_mailbox(mailbox_of({ "m1", "m2", "m3", "m4", "m5" }));
    auto source = listed();
    ASSERT_TRUE(source);
    EXPECT_EQ(*source->list_uids(), (std::vector<std::int64_t> { 1, 2, 3, 4, 5 }));
    EXPECT_EQ(source->uid_next(), 6u);
    EXPECT_EQ(source->uid_validity(), 1u);
    EXPECT_EQ(uid_rows(),
        (std::map<std::string, std::int64_t> { { "m1", 5 }, { "m2", 4 }, { "m3", 3 }, { "m4", 2 }, { "m5", 1 } }));

    google.set_mailbox(mailbox_of({ "m0", "m1", "m2", "m3", "m4", "m5" }));
    source = listed();
    EXPECT_EQ(*source->list_uids(), (std::vector<std::int64_t> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(uid_rows()["m0"], 6);

    // m0 and m2 leave the label: they keep their rows, the listing leaves them out, the next UID stays above them.
    google.set_mailbox(mailbox_of({ "m1", "m3", "m4", "m5" }));
    source = listed();
    EXPECT_EQ(*source->list_uids(), (std::vector<std::int64_t> { 1, 2, 3, 5 }));
    EXPECT_EQ(source->uid_next(), 7u);
    EXPECT_EQ(source->message_id_of(6), "m0");
    EXPECT_EQ(source->message_id_of(1), "m5");
    EXPECT_EQ(source->message_id_of(0), std::nullopt);
    EXPECT_EQ(source->message_id_of(7), std::nullopt);

    google.set_mailbox(mailbox_of({ "n1", "m1" }));
    source = listed();
    EXPECT_EQ(uid_rows()["n1"], 7);
    EXPECT_EQ(*source->list_uids(), (std::vector<std::int64_t> { 5, 7 }));
}

TEST_F(GmailSource, AnEmptyLabelListsNothingAndAnotherAccountNumbersFromOne)
{
    google.set_mailbox(mailbox_of({ "m1" }, { "OTHER" }));
    auto source = listed("INBOX");
    EXPECT_TRUE(source->list_uids()->empty());
    EXPECT_EQ(source->uid_next(), 1u);
    EXPECT_TRUE(uid_rows().empty());
}

TEST_F(GmailSource, AnIdListedTwiceIsNumberedOnceAtItsLastPlace)
{
    // Newest first: "a" listed again below "b" is the older of the two places and takes the smaller UID.
    auto map = gmail_uid_assign(*handle, "acct", { "a", "b", "a" });
    ASSERT_TRUE(map);
    EXPECT_EQ(map->uids, (std::vector<std::int64_t> { 1, 2 }));
    EXPECT_EQ(map->id_of_uid, (std::vector<std::pair<std::int64_t, std::string>> { { 1, "a" }, { 2, "b" } }));
    EXPECT_EQ(map->next_uid, 3);
    EXPECT_EQ(uid_rows(), (std::map<std::string, std::int64_t> { { "a", 1 }, { "b", 2 } }));

    // Known ids (repeated too) keep their UIDs among new ones; the map holds every pair of the account.
    map = gmail_uid_assign(*handle, "acct", { "c", "b", "d", "c", "b", "d" });
    ASSERT_TRUE(map);
    EXPECT_EQ(map->uids, (std::vector<std::int64_t> { 2, 3, 4 }));
    EXPECT_EQ(map->id_of_uid,
        (std::vector<std::pair<std::int64_t, std::string>> { { 1, "a" }, { 2, "b" }, { 3, "d" }, { 4, "c" } }));
    EXPECT_EQ(map->next_uid, 5);
    EXPECT_EQ(uid_rows(), (std::map<std::string, std::int64_t> { { "a", 1 }, { "b", 2 }, { "c", 4 }, { "d", 3 } }));
}

TEST_F(GmailSource, EveryNewIdIsStoredWhateverTheirNumber)
{
    // Counts around the rows one insert statement carries, each for an account of its own; a repeat in the middle.
    for (std::size_t count : { 1u, 199u, 200u, 201u, 450u }) {
        auto account = fmt::format("n{}", count);
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < count; ++i)
            listed.push_back(fmt::format("id{:04}", count - i)); // newest first
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(count / 2), listed.back());
        auto map = gmail_uid_assign(*handle, account, listed);
        ASSERT_TRUE(map) << count;
        EXPECT_EQ(map->uids.size(), count);
        EXPECT_EQ(map->uids.back(), static_cast<std::int64_t>(count));
        EXPECT_EQ(map->next_uid, static_cast<std::int64_t>(count) + 1);
        auto connection = raw();
        auto statement = *connection.prepare("SELECT uid, message_id FROM mail_gmail_uid WHERE connector_id = ?1");
        ASSERT_TRUE(statement.bind(1, account));
        std::map<std::int64_t, std::string> stored;
        while (*statement.step())
            stored[*statement.column_int64(0)] = *statement.column_text(1);
        EXPECT_EQ(stored, (std::map<std::int64_t, std::string>(map->id_of_uid.begin(), map->id_of_uid.end()))) << count;
        // The oldest is 1 and the numbering follows the listing up to the newest.
        for (std::size_t uid = 1; uid <= count; ++uid)
            EXPECT_EQ(stored[static_cast<std::int64_t>(uid)], fmt::format("id{:04}", uid)) << count;
    }
}

TEST_F(GmailSource, ALabelTravelsFormEncodedAndPagesFollowTheirTokens)
{
    google.set_mailbox(
        Json { { "messages", mailbox_of({ "a", "b", "c" }, { "My Label/Sub" })["messages"] }, { "page_size", 2 } });
    auto source = listed("My Label/Sub");
    EXPECT_EQ(*source->list_uids(), (std::vector<std::int64_t> { 1, 2, 3 }));
    auto lists = google.requests_to("/gmail/v1/users/me/messages?");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0]["path"], "/gmail/v1/users/me/messages?maxResults=500&labelIds=My+Label%2FSub");
    EXPECT_EQ(lists[1]["path"], "/gmail/v1/users/me/messages?maxResults=500&labelIds=My+Label%2FSub&pageToken=p2");
    // An empty label lists the whole mailbox without the parameter.
    google.reset();
    listed("");
    EXPECT_EQ(
        google.requests_to("/gmail/v1/users/me/messages?")[0]["path"], "/gmail/v1/users/me/messages?maxResults=500");
}

TEST_F(GmailSource, ListingsPastTheBoundsFailAndNumberNothing)
{
    struct Case {
        Json mailbox;
        std::string text;
        std::size_t requests;
    };
    std::vector<Case> cases {
        { Json { { "synthetic", 41 }, { "page_size", 1 } }, "翻页超过 40 页仍未结束，已停止（避免无限请求）。", 40 },
        { Json { { "synthetic", 20'002 }, { "page_size", 20'001 } },
            "这个邮箱的邮件数超过 20000 "
            "封，超出了当前实现的上限。不截断是刻意的：少列一部分会让没列到的邮件被误判为「已"
            "删除」。",
            1 },
    };
    for (auto const& item : cases) {
        google.reset();
        google.set_mailbox(item.mailbox);
        EXPECT_EQ(list_failure(), item.text);
        EXPECT_EQ(google.requests_to("/gmail/v1/users/me/messages").size(), item.requests);
        EXPECT_TRUE(uid_rows().empty());
    }
    // 40 full pages of 500 are the most a label may have.
    google.set_mailbox(Json { { "synthetic", 20'000 } });
    EXPECT_EQ(listed()->list_uids()->size(), 20'000u);
}

TEST_F(GmailSource, AnExpiredAccessTokenIsRefreshedOnceAndStoredBeforeUse)
{
    google.set_mailbox(mailbox_of({ "m1" }));
    google.revoke_access_tokens();
    auto source = listed();
    ASSERT_TRUE(source);
    EXPECT_EQ(google.requests_to("/token").size(), 1u);
    auto now_stored = *gmail_auth_read("acct");
    ASSERT_TRUE(now_stored);
    EXPECT_NE(now_stored->access_token, stored.access_token);
    EXPECT_EQ(now_stored->access_token, source->session().auth.access_token);
    // The refresh answer carries no refresh token: the stored one stays.
    EXPECT_EQ(now_stored->refresh_token, stored.refresh_token);
    EXPECT_EQ(now_stored->client_id, "client-1");
    EXPECT_GT(now_stored->expires_at_ms, now_ms());
    auto refresh = google.requests_to("/token")[0]["body"].get<std::string>();
    EXPECT_EQ(refresh,
        "grant_type=refresh_token&refresh_token=" + *stored.refresh_token
            + "&client_id=client-1&client_secret=secret-1");

    // The header fetch works on with the refreshed session.
    auto header = source->fetch_headers(1);
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->subject, "subject m1");
}

TEST_F(GmailSource, ThroughADeadProxyEveryRequestGoesDirectAndNoSecretIsLogged)
{
    google.set_mailbox(mailbox_of({ "m1" }));
    google.revoke_access_tokens();
    ScopedEnv proxy_env;
    for (auto const* name :
        { "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" })
        proxy_env.set(name, std::nullopt);
    proxy_env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()));
    // A name that is not local, so the proxy is tried first; it reaches the fake.
    Net::set_resolve_overrides_for_testing({ "google.test:" + std::to_string(google.port()) + ":127.0.0.1" });
    auto endpoints = google.endpoints();
    auto base = "http://google.test:" + std::to_string(google.port());
    endpoints.token_endpoint = base + "/token";
    endpoints.api_base = base + "/gmail/v1";
    set_google_endpoints(endpoints);

    StderrCapture capture;
    capture.start();
    auto source = list();
    auto log = capture.stop();
    Net::set_resolve_overrides_for_testing({});
    ASSERT_TRUE(source) << source.error().to_string();
    // The listing, the refresh and the listing again: one line each.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_THAT(log, HasSubstr("[net] 系统代理这条路不通（"));
    for (auto const& secret :
        { stored.access_token, *stored.refresh_token, stored.client_secret, (*source)->session().auth.access_token })
        EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
}

TEST_F(GmailSource, RefusedRequestsFailWithTheirHint)
{
    struct Case {
        Json script;
        std::string text;
    };
    auto answer = [](int status, std::string body = "", int times = 1) {
        return Json { { "path", "/gmail/v1/users/me/messages" }, { "status", status }, { "body", body },
            { "times", times } };
    };
    std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
    std::vector<Case> cases {
        { Json::array({ answer(401, "", 2) }),
            "Gmail API 拒绝列出邮件（HTTP 401）：授权已失效（可能被撤销，或客户端被删）。重新点「用 Google 登录」。" },
        { Json::array({ answer(403, "{}") }),
            "Gmail API 拒绝列出邮件（HTTP 403）：权限不足或 API 未启用：检查 Google Cloud 里是否开启了 Gmail "
            "API，以及授权时是否同意了「只读」权限。（原文：{}）" },
        { Json::array({ answer(429, "  \n") }),
            "Gmail API 拒绝列出邮件（HTTP 429）：请求太频繁，Google 限流了。等一会儿再同步。" },
        { Json::array({ answer(503) }), "Gmail API 拒绝列出邮件（HTTP 503）：Google 服务端出错，稍后重试。" },
        // A body that breaks off counts as an empty one.
        { Json::array({ Json { { "path", "/gmail/v1/users/me/messages" }, { "status", 503 }, { "body", "abc" },
              { "declared_length", 100 } } }),
            "Gmail API 拒绝列出邮件（HTTP 503）：Google 服务端出错，稍后重试。" },
        { Json::array({ answer(204) }), "Gmail API 拒绝列出邮件（HTTP 204）：未预期的状态码。" },
        { Json::array({ answer(500, html) }),
            "Gmail API 拒绝列出邮件（HTTP 500）：Google 服务端出错，稍后重试。（原文：" + html.substr(0, 200) + "）" },
        { Json::array({ answer(200, "<html>not json</html>") }), "Gmail API 返回的不是合法 JSON：" },
    };
    google.set_mailbox(mailbox_of({ "m1" }));
    for (auto const& item : cases) {
        google.reset();
        google.script(item.script);
        // A text ending in "：" is followed by the reader's own description.
        auto text = list_failure();
        if (item.text.ends_with("：")) {
            EXPECT_TRUE(text.starts_with(item.text)) << text;
        } else {
            EXPECT_EQ(text, item.text);
        }
        EXPECT_TRUE(uid_rows().empty());
    }
    // Two 401 in a row: exactly one refresh between them.
    google.reset();
    google.script(Json::array({ answer(401, "", 2) }));
    list_failure();
    EXPECT_EQ(google.requests_to("/token").size(), 1u);
}

TEST_F(GmailSource, ARefreshThatCannotWorkFailsWithItsReason)
{
    google.set_mailbox(mailbox_of({ "m1" }));
    google.revoke_access_tokens();
    auto without_refresh = stored;
    without_refresh.refresh_token.reset();
    ASSERT_TRUE(gmail_auth_save("acct", without_refresh));
    EXPECT_EQ(list_failure(), "这个 Gmail 账号没有刷新令牌（可能授权时没拿到 offline 权限），请重新授权。");

    auto unknown = stored;
    unknown.refresh_token = "rt-unknown";
    ASSERT_TRUE(gmail_auth_save("acct", unknown));
    EXPECT_EQ(list_failure(),
        "Google 拒绝了换取令牌的请求（HTTP 400）：invalid_grant（授权码已失效或已被使用过。重新点一次「用 Google "
        "登录」。）Token has been expired or revoked.");
    // The refused refresh changed nothing stored.
    EXPECT_EQ(**gmail_auth_read("acct"), unknown);
}

TEST_F(GmailSource, WithoutCredentialsEveryListingFails)
{
    ASSERT_TRUE(gmail_delete_auth("acct"));
    EXPECT_EQ(list_failure(), "这个 Gmail 账号还没有授权。请先点「用 Google 登录」完成一次授权。");
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(GmailSource, HeadersComeFromTheRawMessageAndItsLabels)
{
    auto encoded_subject = "=?UTF-8?B?" + base64_encode("你好") + "?=";
    Json messages = Json::array({
        Json { { "id", "text-date" }, { "raw", raw_message(encoded_subject) },
            { "labelIds", { "INBOX", "UNREAD", "STARRED" } }, { "internalDate", "1720000000123" },
            { "sizeEstimate", 4321 } },
        Json { { "id", "number-date" }, { "raw", raw_message("n") }, { "labelIds", { "INBOX" } },
            { "internalDate", 1720000000123 }, { "padded", true } },
        Json { { "id", "letter-date" }, { "raw", raw_message("l") }, { "labelIds", { "INBOX" } },
            { "internalDate", "17200x" } },
        Json { { "id", "no-date" }, { "raw", "Subject: \r\n\r\nbody" }, { "labelIds", { "INBOX" } } },
    });
    google.set_mailbox(Json { { "messages", messages } });
    auto source = listed();
    ASSERT_TRUE(source);
    auto header_of = [&](std::string const& id) {
        auto uids = *source->list_uids();
        for (auto uid : uids) {
            if (source->message_id_of(uid) == id)
                return **source->fetch_headers(uid);
        }
        ADD_FAILURE() << id;
        return MailHeader {};
    };
    auto first = header_of("text-date");
    EXPECT_EQ(first.subject, "你好");
    EXPECT_EQ(first.from, "alice@example.com");
    EXPECT_FALSE(first.seen);
    EXPECT_TRUE(first.flagged);
    EXPECT_EQ(first.size, 4321);
    EXPECT_EQ(first.occurred_at, 1720000000123);
    EXPECT_EQ(first.snippet, "");

    auto second = header_of("number-date");
    EXPECT_EQ(second.occurred_at, 1720000000123);
    EXPECT_TRUE(second.seen);
    EXPECT_FALSE(second.flagged);
    EXPECT_EQ(second.size, std::nullopt);
    EXPECT_EQ(second.message_id, "<n@example.com>");
    EXPECT_EQ(second.message_id_norm, "n@example.com");
    EXPECT_EQ(second.to, "me@gmail.com");

    // internalDate with a letter reads 0: the Date header decides.
    EXPECT_EQ(header_of("letter-date").occurred_at, 1719828000000);

    auto bare = header_of("no-date");
    EXPECT_EQ(bare.subject, "(无主题)");
    EXPECT_NEAR(static_cast<double>(bare.occurred_at), static_cast<double>(now_ms()), 60'000);

    // A UID the account never assigned: none, without a request.
    google.reset();
    EXPECT_EQ(*source->fetch_headers(99), std::nullopt);
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(GmailSource, RawAnswersThatDoNotReadFailWithTheirText)
{
    struct Case {
        Json answer;
        std::string text;
    };
    std::vector<Case> cases {
        { Json { { "id", "x" } },
            ui_error_string("mail.gmailNoRaw", {}, "Gmail 没有返回 raw 字段（format=raw 才带它）") },
        { Json { { "raw", 5 } },
            ui_error_string("mail.gmailNoRaw", {}, "Gmail 没有返回 raw 字段（format=raw 才带它）") },
        { Json { { "raw", "a*b" } }, "Gmail 返回的正文不是合法 base64url：" },
        { Json { { "raw", "QUJD+w" } }, "Gmail 返回的正文不是合法 base64url：" },
    };
    for (auto const& item : cases) {
        auto read = gmail_read_raw_message(item.answer);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().to_string(), HasSubstr(item.text));
    }
    auto labels = gmail_read_raw_message(Json { { "raw", "QUJD" }, { "labelIds", { "A", 1, nullptr, "B" } },
        { "internalDate", "-5" }, { "sizeEstimate", 1.5 } });
    ASSERT_TRUE(labels);
    EXPECT_EQ(labels->raw, "ABC");
    EXPECT_EQ(labels->label_ids, (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(labels->internal_date, -5);
    EXPECT_EQ(labels->size_estimate, 0);
}

TEST(GmailReaders, InternalDateReadsDecimalTextOrAnInteger)
{
    struct Case {
        Json value;
        std::int64_t expected;
    };
    std::vector<Case> cases {
        { "1720000000123", 1720000000123 },
        { 1720000000123, 1720000000123 },
        { "+12", 12 },
        { "-9223372036854775808", INT64_MIN },
        { "9223372036854775807", INT64_MAX },
        { "9223372036854775808", 0 },
        { "", 0 },
        { "-", 0 },
        { "12a", 0 },
        { " 12", 0 },
        { 18446744073709551615u, 0 },
        { 1.5, 0 },
        { nullptr, 0 },
    };
    for (auto const& item : cases)
        EXPECT_EQ(gmail_internal_date(item.value), item.expected) << item.value.dump();
}

TEST(GmailReaders, AListPageKeepsOnlyStringIdsAndARealNextToken)
{
    auto page = gmail_read_list_page(
        Json::parse(R"({"messages":[{"id":"a"},{"id":7},{"threadId":"t"},"x",{"id":"b"}],"nextPageToken":""})"));
    EXPECT_EQ(page.ids, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(page.next_page_token, std::nullopt);
    EXPECT_TRUE(gmail_read_list_page(Json::parse(R"({"messages":{"id":"a"},"nextPageToken":"p"})")).ids.empty());
    EXPECT_EQ(gmail_read_list_page(Json::parse(R"({"nextPageToken":"p"})")).next_page_token, "p");
    EXPECT_TRUE(gmail_read_list_page(Json::array()).ids.empty());
}

TEST(GmailReaders, AListPageReadFromItsTextIsThePageOfItsValue)
{
    // Repeated keys (the last wins), odd places and nesting, as the value's reader sees them.
    for (std::string text : {
             std::string(R"({"messages":[{"id":"a"},{"id":7},{"threadId":"t"},"x",{"id":"b"}],"nextPageToken":""})"),
             std::string(R"({"messages":[{"id":"a"}],"messages":[{"id":"b"},{"id":"c"}],"nextPageToken":"p1"})"),
             std::string(R"({"messages":[{"id":"a"}],"messages":{"id":"b"},"nextPageToken":"p","nextPageToken":""})"),
             std::string(R"({"messages":[{"id":"a","id":"b"},{"id":"c","id":null},{"id":{"id":"d"}},{"id":["e"]}]})"),
             std::string(R"({"messages":[[{"id":"a"}],{"x":{"id":"b"},"id":"c","y":[{"id":"d"}]}],"nextPageToken":7})"),
             std::string(R"({"nextPageToken":"p","resultSizeEstimate":2,"x":{"messages":[{"id":"a"}]}})"),
             std::string(R"({"nextPageToken":{"a":"b"},"messages":[]})"),
             std::string(R"([{"messages":[{"id":"a"}]}])"),
             std::string(R"("messages")"),
             std::string(R"({"messages":[{"id":"\u00e9\ud83d\ude00"}],"nextPageToken":"p\"q"})"),
             std::string(200, '[') + std::string(200, ']'),
         }) {
        auto page = gmail_read_list_page_text(text);
        ASSERT_TRUE(page) << text;
        auto expected = gmail_read_list_page(*parse_json_strict(text, { .refuse_duplicate_keys = false }));
        EXPECT_EQ(page->ids, expected.ids) << text;
        EXPECT_EQ(page->next_page_token, expected.next_page_token) << text;
    }
    auto page = gmail_read_list_page_text(R"({"messages":[{"id":"a"},{"id":"b"}],"nextPageToken":"p"})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->ids, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(page->next_page_token, "p");

    // Text that does not read fails with the reader's own text.
    for (std::string text : { std::string(R"({"messages":[{"id":"a"}])"), std::string(R"({"a":1} x)"), std::string(),
             std::string(300, '[') + std::string(300, ']'), std::string("{\"id\":\"\xff\"}") }) {
        auto failed = gmail_read_list_page_text(text);
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(failed.error(), parse_json_strict(text, { .refuse_duplicate_keys = false }).error());
    }
}

} // namespace
