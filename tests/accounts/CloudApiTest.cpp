#include "accounts/CloudApi.h"
#include "accounts/AccountsCommands.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"
#include "platform/MainThreadWait.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

CloudApiSettings cloud_at(std::string base, std::chrono::milliseconds timeout = 5000ms)
{
    CloudApiSettings settings;
    settings.base = std::move(base);
    settings.connect_timeout = 1000ms;
    settings.timeout = timeout;
    return settings;
}

struct ResolveHook {
    explicit ResolveHook(int port)
    {
        Net::set_resolve_overrides_for_testing({ fmt::format("cloud.test:{}:127.0.0.1", port) });
    }
    ~ResolveHook() { Net::set_resolve_overrides_for_testing({}); }
};

struct Commands {
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    explicit Commands(CloudApiSettings cloud) { register_accounts_commands(registry, std::move(cloud)); }
};

} // namespace

TEST(CloudApi, PathChecksComeBeforeAnyTraffic)
{
    NoProxyEnv env;
    FakeHttp server;
    auto cloud = cloud_at(server.url(""));
    struct Case {
        std::string path;
        std::optional<std::string> error;
    };
    Case const cases[] = {
        { "/api", "接口路径必须以 /api/ 开头，收到「/api」" },
        { "/API/me", "接口路径必须以 /api/ 开头，收到「/API/me」" },
        { "api/me", "接口路径必须以 /api/ 开头，收到「api/me」" },
        { "", "接口路径必须以 /api/ 开头，收到「」" },
        { "/api/a/../admin", "接口路径含非法字符：「/api/a/../admin」" },
        { "/api/a b", "接口路径含非法字符：「/api/a b」" },
        { "/api/a\\b", "接口路径含非法字符：「/api/a\\b」" },
        { "/api/x?u=http://evil", "接口路径含非法字符：「/api/x?u=http://evil」" },
        { "/api/a#frag", "接口路径含非法字符：「/api/a#frag」" },
        { "/api/a\r\nX-Evil: 1", "接口路径含非法字符：「/api/a\r\nX-Evil: 1」" },
        { std::string("/api/a\0b", 8), "接口路径含非法字符：「" + std::string("/api/a\0b", 8) + "」" },
        { "/api/a\x7f", "接口路径含非法字符：「/api/a\x7f」" },
        { "/api/me?x=1&y=2", std::nullopt },
        { "/api/", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = cloud_api_request(cloud, "GET", c.path, std::nullopt, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << c.path << result.error();
            EXPECT_EQ(result->status, 200);
        }
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/me?x=1&y=2");
}

TEST(CloudApi, WhatIsSent)
{
    NoProxyEnv env;
    FakeHttp server;
    auto cloud = cloud_at(server.url("") + "//");
    Commands commands(cloud);
    struct Case {
        Json arguments;
        char const* method;
        std::optional<std::string> authorization;
        std::string body;
    };
    Case const cases[] = {
        { { { "method", "GET" }, { "path", "/api/me" } }, "GET", std::nullopt, "" },
        { { { "method", "GET" }, { "path", "/api/me" }, { "token", "   " } }, "GET", std::nullopt, "" },
        { { { "method", "GET" }, { "path", "/api/me" }, { "token", "tok" } }, "GET", "Bearer tok", "" },
        { { { "method", "POST" }, { "path", "/api/login" }, { "body", nullptr }, { "token", nullptr } }, "POST",
            std::nullopt, "" },
        { { { "method", "POST" }, { "path", "/api/login" }, { "body", { { "email", "a@b" }, { "password", "pw" } } } },
            "POST", std::nullopt, R"({"email":"a@b","password":"pw"})" },
        { { { "method", "" }, { "path", "/api/me" } }, "GET", std::nullopt, "" },
        { { { "method", "PUT" }, { "path", "/api/snapshot" }, { "body", { 1, 2 } } }, "PUT", std::nullopt, "[1,2]" },
    };
    for (auto const& c : cases) {
        server.reset();
        auto answer = commands.bridge.call("accounts_request", c.arguments);
        ASSERT_TRUE(answer) << c.arguments.dump() << answer.error();
        EXPECT_EQ((*answer)["status"], 200);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& sent = requests[0];
        EXPECT_EQ(sent["method"], c.method) << c.arguments.dump();
        EXPECT_EQ(header_value(sent, "Authorization"), c.authorization) << c.arguments.dump();
        EXPECT_EQ(sent["body"], c.body) << c.arguments.dump();
        EXPECT_EQ(header_value(sent, "Content-Type"),
            c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
        EXPECT_EQ(header_value(sent, "User-Agent"), CLOUD_USER_AGENT);
    }
    auto missing = commands.bridge.call("accounts_request", Json { { "path", "/api/me" } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "invalid args `method` for command `accounts_request`: command accounts_request missing required key method");
}

TEST(CloudApi, AnswerAndServiceErrorExtraction)
{
    NoProxyEnv env;
    FakeHttp server;
    auto cloud = cloud_at(server.url(""));
    Commands commands(cloud);
    struct Case {
        int status;
        std::string body;
        std::string answer;
    };
    Case const cases[] = {
        { 401, R"({"error":{"code":"auth.expired","message":"登录过期"},"message":"top"})",
            R"({"status":401,"data":{"error":{"code":"auth.expired","message":"登录过期"},"message":"top"},"error":"auth.expired","message":"登录过期"})" },
        { 200, "<html>hi</html>", R"({"status":200,"data":null,"error":null,"message":null})" },
        { 400, R"({"error":"bad","message":"坏请求"})",
            R"({"status":400,"data":{"error":"bad","message":"坏请求"},"error":"bad","message":"坏请求"})" },
        { 400, R"({"error":42,"message":"m"})",
            R"({"status":400,"data":{"error":42,"message":"m"},"error":null,"message":"m"})" },
        { 400, R"({"error":{"code":5,"message":"only"}})",
            R"({"status":400,"data":{"error":{"code":5,"message":"only"}},"error":null,"message":"only"})" },
        { 200, R"({"ok":true,"message":"done"})",
            R"({"status":200,"data":{"ok":true,"message":"done"},"error":null,"message":"done"})" },
        { 500, R"(["error"])", R"({"status":500,"data":["error"],"error":null,"message":null})" },
        { 204, "", R"({"status":204,"data":null,"error":null,"message":null})" },
    };
    for (auto const& c : cases) {
        server.set_routes(Json { { "/api/x", { { "status", c.status }, { "body", c.body } } } });
        auto answer = commands.bridge.call("accounts_request", Json { { "method", "GET" }, { "path", "/api/x" } });
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->dump(), c.answer);
    }
}

TEST(CloudApi, ErrorStatusLogLineCutsTheBodyByCharacters)
{
    NoProxyEnv env;
    FakeHttp server;
    auto cloud = cloud_at(server.url(""));
    std::string body;
    for (int i = 0; i < 400; ++i)
        body += "错";
    server.set_routes(Json { { "/api/x", { { "status", 503 }, { "body", body } } } });
    StderrCapture capture;
    capture.start();
    auto result = cloud_api_request(cloud, "GET", "/api/x", std::nullopt, std::nullopt);
    auto log = capture.stop();
    ASSERT_TRUE(result);
    auto prefix = fmt::format("[accounts] GET {}/api/x → HTTP 503（", server.url(""));
    ASSERT_TRUE(log.starts_with(prefix)) << log;
    auto tail = log.substr(log.find("ms）：") + std::string("ms）：").size());
    EXPECT_EQ(tail, body.substr(0, 300 * 3) + "\n");

    server.set_routes(Json { { "/api/x", { { "status", 200 }, { "body", "{}" } } } });
    capture.start();
    ASSERT_TRUE(cloud_api_request(cloud, "GET", "/api/x", std::nullopt, std::nullopt));
    EXPECT_EQ(capture.stop(), "");
}

TEST(CloudApi, DeadProxyFallsBackDirectly)
{
    FakeHttp server(Json { { "/api/me", { { "body", R"({"id":"u1"})" } } } });
    ResolveHook hook(server.port());
    NoProxyEnv env;
    env.set("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    auto cloud = cloud_at(fmt::format("http://cloud.test:{}", server.port()));
    StderrCapture capture;
    capture.start();
    auto result = cloud_api_request(cloud, "GET", "/api/me", std::nullopt, std::string("t"));
    auto log = capture.stop();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->data, Json::parse(R"({"id":"u1"})"));
    EXPECT_EQ(count_occurrences(log, "[net]"), 1u) << log;
    EXPECT_EQ(count_occurrences(log, "失败"), 0u) << log;
}

TEST(CloudApi, NoNetworkAtAll)
{
    NoProxyEnv env;
    int dead = closed_port();
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    ResolveHook hook(dead);
    auto cloud = cloud_at(fmt::format("http://cloud.test:{}", dead));
    StderrCapture capture;
    capture.start();
    auto result = cloud_api_request(cloud, "POST", "/api/login", Json::object(), std::nullopt);
    auto log = capture.stop();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("连不上服务器（连接失败：")) << result.error();
    EXPECT_TRUE(result.error().ends_with("）"));
    EXPECT_NE(result.error().find(" ← "), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("Connection refused"), std::string::npos) << result.error();
    EXPECT_EQ(count_occurrences(log, "[net]"), 1u) << log;
    auto failure = fmt::format("[accounts] POST http://cloud.test:{}/api/login 失败（", dead);
    ASSERT_NE(log.find(failure), std::string::npos) << log;
    auto line = log.substr(log.find(failure));
    EXPECT_NE(line.find("ms）：连接失败："), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\n"));
}

TEST(CloudApi, TimedOutPostIsNotSentAgain)
{
    SilentListener stuck_proxy;
    FakeHttp server;
    ResolveHook hook(server.port());
    NoProxyEnv env;
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", stuck_proxy.port()));
    auto cloud = cloud_at(fmt::format("http://cloud.test:{}", server.port()), 300ms);
    StderrCapture capture;
    capture.start();
    auto result = cloud_api_request(cloud, "POST", "/api/orders", Json { { "n", 1 } }, std::nullopt);
    auto log = capture.stop();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("连不上服务器（超时：")) << result.error();
    EXPECT_EQ(count_occurrences(log, "[net]"), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST(CloudApi, TransportLabels)
{
    struct Case {
        Net::HttpErrorKind kind;
        char const* label;
    };
    Case const cases[] = {
        { Net::HttpErrorKind::Timeout, "超时" },
        { Net::HttpErrorKind::Connect, "连接失败" },
        { Net::HttpErrorKind::Resolve, "连接失败" },
        { Net::HttpErrorKind::Redirect, "重定向异常" },
        { Net::HttpErrorKind::Body, "读响应失败" },
        { Net::HttpErrorKind::Request, "传输失败" },
        { Net::HttpErrorKind::Builder, "传输失败" },
    };
    for (auto const& c : cases)
        EXPECT_STREQ(transport_failure_label(Net::HttpError { c.kind, "x", {} }), c.label);
}

TEST(CloudApi, BodyThatEndsEarlyIsAnAnswerWithoutData)
{
    NoProxyEnv env;
    FakeHttp server(
        Json { { "/api/cut", { { "status", 502 }, { "body", R"({"error":"x")" }, { "declared_length", 500 } } } });
    auto cloud = cloud_at(server.url(""), 2000ms);
    auto result = cloud_api_request(cloud, "GET", "/api/cut", std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_json().dump(), R"({"status":502,"data":null,"error":null,"message":null})");
}

TEST(CloudApi, DeeplyNestedAnswersAreAnswersWithoutData)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/api/deep", { { "status", 200 }, { "body", deeply_nested_json() } } } });
    Commands commands(cloud_at(server.url("")));
    auto answer = commands.bridge.call("accounts_request", Json { { "method", "GET" }, { "path", "/api/deep" } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"status":200,"data":null,"error":null,"message":null})");

    // The same value as the arguments of a command: refused before the command runs.
    auto deep_arguments = R"({"method":"GET","path":"/api/deep","body":)" + deeply_nested_json() + "}";
    auto refused = commands.bridge.call_raw("accounts_request", deep_arguments);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        fmt::format("invalid args for command `accounts_request`: JSON nested deeper than {} levels", JSON_MAX_DEPTH));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CloudApi, TooManyRedirectsIsARedirectFault)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/api/loop", { { "status", 302 }, { "headers", { { "Location", "/api/loop" } } } } } });
    auto cloud = cloud_at(server.url(""));
    auto result = cloud_api_request(cloud, "GET", "/api/loop", std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("连不上服务器（重定向异常：")) << result.error();
}

namespace {

// Records how the command waited: on the calling thread, before the answer was there.
class RecordingWait final : public Platform::MainThreadWait {
public:
    void run_until(std::function<bool()> const& done) override
    {
        waited_on = std::this_thread::get_id();
        done_at_start = done();
        m_inner.run_until(done);
    }
    void wake() override
    {
        ++wakes;
        m_inner.wake();
    }
    std::thread::id waited_on;
    bool done_at_start { true };
    std::atomic<int> wakes { 0 };

private:
    Platform::BlockingMainThreadWait m_inner;
};

} // namespace

TEST(CloudApi, CommandWaitsThroughTheMainThreadWait)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/api/slow", { { "delay_ms", 300 }, { "body", R"({"ok":1})" } } } });
    auto cloud = cloud_at(server.url(""));
    Commands commands(cloud);
    auto wait = std::make_shared<RecordingWait>();
    commands.app.manage<Platform::MainThreadWait>(wait);
    auto answer = commands.bridge.call("accounts_request", Json { { "method", "GET" }, { "path", "/api/slow" } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"status":200,"data":{"ok":1},"error":null,"message":null})");
    EXPECT_EQ(wait->waited_on, std::this_thread::get_id());
    EXPECT_FALSE(wait->done_at_start);
    EXPECT_EQ(wait->wakes.load(), 1);

    auto refused = commands.bridge.call("accounts_request", Json { { "method", "GET" }, { "path", "/nope" } });
    EXPECT_EQ(refused.error(), "接口路径必须以 /api/ 开头，收到「/nope」");
}
