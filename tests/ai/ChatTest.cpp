/*
 * Checks how chat requests are built, sent and read back for the two service shapes, OpenAI and
 * Anthropic. The ChatWire tests open no connection: they compare URLs, JSON bodies, parsed replies
 * and error texts with literal strings, so a change in key order or wording shows up at once. The
 * Chat tests send real HTTP over loopback through a client pair, one client using the proxy and
 * one going direct, and then look at what the fake server recorded. Request counts depend on
 * resetting that server between steps, and the proxy steps build a new pair after each change of
 * the proxy variable. Resolver overrides outlive a single call, so the tests that use them clear
 * them.
 */
#include "ai/Chat.h"
#include "AiFixture.h"
#include "net/Peers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Fills in just what a chat needs. The key is not part of the provider; tests hand it to the chat
// call as a separate argument.
AiProvider provider_at(AiKind kind, std::string base_url, std::string model = "m")
{
    AiProvider provider;
    provider.id = "p1";
    provider.kind = kind;
    provider.base_url = std::move(base_url);
    provider.model = std::move(model);
    return provider;
}

// user, assistant with two tool calls (the second with arguments that are not JSON), two tool results, user.
std::vector<Wire> tool_history()
{
    // The ids c1 and c2 tie each tool result to its call. The last three entries, two results and
    // a user turn, stand side by side because the Anthropic body has to fold them into one user
    // message while the OpenAI body keeps three. The trailing "r" is the reasoning, which shows up
    // in just one of the two shapes.
    return {
        Wire { Wire::User { "q", {} } },
        Wire { Wire::Assistant { "thinking aloud",
            { ToolCall { "c1", "search", R"({"q":"x"})" }, ToolCall { "c2", "search", "not json" } }, "r" } },
        Wire { Wire::Tool { "c1", "search", "r1" } },
        Wire { Wire::Tool { "c2", "search", "r2" } },
        Wire { Wire::User { "next", {} } },
    };
}

std::vector<ToolDef> one_tool()
{
    // The tool name matches the calls in tool_history(), so both fit into one request. The schema
    // is written with "type" first but comes out with "properties" first, because the JSON objects
    // here are serialised in key order.
    return { ToolDef { "search", "find", Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})") } };
}

// Builds a pair from the production settings with both time limits shortened, so that a dead or
// silent peer fails a test quickly. Callers pass a smaller total limit when the time-out itself is
// under test.
Net::HttpClientPair short_pair(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    auto config = ai_http_client_config();
    config.connect_timeout = std::chrono::milliseconds(1000);
    config.timeout = timeout;
    return *ai_http_clients_with(config);
}

// Used by the tests that build clients. GoogleTest creates a new fixture object for each test, so
// each one starts with its own proxy guard, through which a test can also set a proxy of its own.
class Chat : public ::testing::Test {
protected:
    NoProxyEnv proxies;
};

} // namespace

TEST(ChatWire, LocalBaseUrls)
{
    struct Case {
        char const* url;
        bool local;
    };
    Case const cases[] = {
        { "http://localhost:11434/v1", true },
        { "http://[::1]:8080/v1", true },
        { "http://user:pw@127.0.0.1/v1", true },
        { "LOCALHOST:9000", true },
        { "::1", true },
        { "localhost:11434/v1", true },
        { "127.0.0.1:8080", true },
        { "user@localhost", true },
        { "  http://0.0.0.0:1/  ", true },
        { "http://127.0.0.2/v1", false },
        { "http://192.168.1.10/v1", false },
        { "http://[::1/v1", false },
        { "https://api.example.com", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_local_base_url(c.url), c.local) << c.url;
}

TEST(ChatWire, Urls)
{
    // Trailing slashes are dropped before the path is added, however many there are. The two
    // shapes differ in what they add: the OpenAI path expects the version in the base URL, while
    // the Anthropic path brings its own /v1, so a base that already ends in /v1 gets it twice.
    EXPECT_EQ(ai_openai_url("https://h/v1/"), "https://h/v1/chat/completions");
    EXPECT_EQ(ai_anthropic_url("https://h/v1"), "https://h/v1/v1/messages");
    EXPECT_EQ(ai_anthropic_url("https://h//"), "https://h/v1/messages");
}

TEST(ChatWire, AnthropicBodies)
{
    std::vector<Wire> single { Wire { Wire::User { "你好", {} } } };
    EXPECT_EQ(json_compact(ai_anthropic_body("m", "", single, {})),
        R"({"max_tokens":2048,"messages":[{"content":[{"text":"你好","type":"text"}],"role":"user"}],"model":"m","system":""})");

    // Anthropic wants tool input as an object, so the arguments of c2, which do not parse, become
    // {} while those of c1 become {"q":"x"}. Both results and the following "next" share a single
    // user message, in their original order. The reasoning "r" is left out of this shape.
    EXPECT_EQ(json_compact(ai_anthropic_body("m", "sys", tool_history(), one_tool())),
        R"({"max_tokens":4096,"messages":[)"
        R"({"content":[{"text":"q","type":"text"}],"role":"user"},)"
        R"({"content":[{"text":"thinking aloud","type":"text"},{"id":"c1","input":{"q":"x"},"name":"search","type":"tool_use"},{"id":"c2","input":{},"name":"search","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"r1","tool_use_id":"c1","type":"tool_result"},{"content":"r2","tool_use_id":"c2","type":"tool_result"},{"text":"next","type":"text"}],"role":"user"}],)"
        R"("model":"m","system":"sys","tool_choice":{"type":"auto"},)"
        R"("tools":[{"description":"find","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"},"name":"search"}]})");

    // Images before the text; a blank assistant turn without calls contributes nothing, so the users merge.
    std::vector<Wire> images {
        Wire { Wire::User { "", { WireImage { "image/png", "AAA=" } } } },
        Wire { Wire::Assistant { "  ", {}, "" } },
        Wire { Wire::User { "b", {} } },
    };
    // Three entries become one message of three parts: the image, the empty text that came with
    // it, then "b". The empty user text is kept as a part, unlike the blank assistant turn.
    EXPECT_EQ(json_compact(ai_anthropic_body("m", "s", images, {})),
        R"({"max_tokens":2048,"messages":[{"content":[{"source":{"data":"AAA=","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"text":"","type":"text"},{"text":"b","type":"text"}],"role":"user"}],"model":"m","system":"s"})");
}

TEST(ChatWire, OpenAiBodies)
{
    // Here the history maps one to one onto messages, with the system text as the first of them.
    // Arguments travel as a string, so "not json" goes out untouched instead of turning into an
    // empty object. Because tools are present, the assistant turn also carries its reasoning.
    EXPECT_EQ(json_compact(ai_openai_body("m", "sys", tool_history(), one_tool())),
        R"({"messages":[{"content":"sys","role":"system"},{"content":"q","role":"user"},)"
        R"({"content":"thinking aloud","reasoning_content":"r","role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":"{\"q\":\"x\"}","name":"search"},"id":"c1","type":"function"},)"
        R"({"function":{"arguments":"not json","name":"search"},"id":"c2","type":"function"}]},)"
        R"({"content":"r1","name":"search","role":"tool","tool_call_id":"c1"},)"
        R"({"content":"r2","name":"search","role":"tool","tool_call_id":"c2"},{"content":"next","role":"user"}],)"
        R"("model":"m","stream":false,"temperature":0.2,)"
        R"("tools":[{"function":{"description":"find","name":"search","parameters":{"properties":{"q":{"type":"string"}},"type":"object"}},"type":"function"}]})");

    // Without tools the reasoning stays home; images turn the user content into parts.
    std::vector<Wire> plain {
        Wire { Wire::User { "看图", { WireImage { "image/jpeg", "QUJD" } } } },
        Wire { Wire::Assistant { "", {}, "r" } },
    };
    // The text comes before the image here, the reverse of the Anthropic order, and the image is
    // written as a data URL made from its media type and base64 data. An assistant turn with
    // neither text nor calls is not dropped: it stays as a bare role without a content key.
    EXPECT_EQ(json_compact(ai_openai_body("m", "", plain, {})),
        R"({"messages":[{"content":"","role":"system"},)"
        R"({"content":[{"text":"看图","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"role":"user"},)"
        R"({"role":"assistant"}],"model":"m","stream":false,"temperature":0.2})");
}

TEST(ChatWire, ReplyParsing)
{
    // The last two fields have defaults, so a row names a call count or reasoning only when it
    // expects some.
    struct Case {
        AiKind kind;
        char const* body;
        std::string text; // the reply text, or the error when `ok` is false
        bool ok;
        std::size_t calls { 0 };
        std::string reasoning {};
    };
    // Must be declared before the table and outlive it, since a row keeps a pointer to its
    // characters. The excerpt keeps 400 characters: the 6 of "<html>" plus 394 of the 500 x's,
    // followed by an ellipsis.
    std::string long_page = "<html>" + std::string(500, 'x') + "</html>";
    // Text parts are joined first and trimmed afterwards, so " a" and "b " give "ab", and an entry
    // that is not an object is skipped. A call without a name is dropped; if no text is left
    // either, the reply counts as empty. A named call alone is a valid reply, while reasoning
    // alone is not. Reasoning keeps its spaces although the text is trimmed. An explicit error
    // message from the service takes precedence over the complaint about an unreadable format.
    Case const cases[] = {
        { AiKind::Anthropic, R"({"content":[{"type":"text","text":" a"},7,{"type":"text","text":"b "}]})", "ab", true },
        { AiKind::Anthropic, R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"b":1,"a":2}}]})", "", true,
            1 },
        { AiKind::Anthropic, R"({"content":[{"type":"tool_use","name":""},{"type":"text","text":"  "}]})",
            "模型返回了空内容", false },
        { AiKind::Anthropic, R"({"error":{"message":"overloaded"}})", "AI 服务报错：overloaded", false },
        { AiKind::Anthropic, R"({"x":1})", R"(看不懂的回复格式：{"x":1})", false },
        { AiKind::OpenAi, R"({"choices":[{"message":{"content":" hi ","reasoning_content":" why "}}]})", "hi", true, 0,
            " why " },
        { AiKind::OpenAi, R"({"choices":[{"message":{"reasoning_content":"only"}}]})", "模型返回了空内容", false },
        { AiKind::OpenAi,
            R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":" "}},{"function":{"name":""}},{"function":"x"}]}}]})",
            "", true, 1 },
        { AiKind::OpenAi, R"({"choices":[{"message":"text"}]})", "模型返回了空内容", false },
        { AiKind::OpenAi, R"({"choices":[]})", R"(看不懂的回复格式：{"choices":[]})", false },
        { AiKind::OpenAi, R"({"error":{"message":"bad key"}})", "AI 服务报错：bad key", false },
        { AiKind::OpenAi, long_page.c_str(), "服务端返回的不是 JSON：<html>" + std::string(394, 'x') + "…", false },
    };
    for (auto const& c : cases) {
        auto reply = c.kind == AiKind::Anthropic ? ai_anthropic_reply(c.body) : ai_openai_reply(c.body);
        // Stops the test on a mismatch, because the lines below read either the error or the
        // value, and reading the one that is not there would be invalid.
        ASSERT_EQ(reply.has_value(), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_EQ(reply.error().to_string(), c.text) << c.body;
            // Every failure in this table is blamed on the service, so it must carry the Remote
            // kind, whatever its text.
            EXPECT_EQ(reply.error().kind(), DbError::Kind::Remote);
            continue;
        }
        EXPECT_EQ(reply->text, c.text) << c.body;
        EXPECT_EQ(reply->tool_calls.size(), c.calls) << c.body;
        EXPECT_EQ(reply->reasoning, c.reasoning) << c.body;
    }
    // Tool input comes back as compact JSON in key order; blank OpenAI arguments become "{}".
    EXPECT_EQ(ai_anthropic_reply(R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{"b":1,"a":2}}]})")
                  ->tool_calls[0],
        (ToolCall { "t", "f", R"({"a":2,"b":1})" }));
    // A missing id becomes an empty string and missing input becomes "{}", so the call survives
    // with arguments that still parse.
    EXPECT_EQ(ai_anthropic_reply(R"({"content":[{"type":"tool_use","name":"f"}]})")->tool_calls[0],
        (ToolCall { "", "f", "{}" }));
    EXPECT_EQ(ai_openai_reply(
                  R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":" "}}]}}]})")
                  ->tool_calls[0],
        (ToolCall { "1", "f", "{}" }));
}

TEST(ChatWire, StatusTexts)
{
    struct Case {
        std::uint16_t status;
        char const* reason;
    };
    // Some codes have a text of their own and the 5xx rows share one. The last two rows, 302 and
    // 418, fall through to the general refusal, which shows that a redirect status is treated as
    // an error too.
    Case const cases[] = { { 401, "密钥无效或没有权限" }, { 403, "密钥无效或没有权限" },
        { 404, "地址或模型名不对（检查 base_url 与 model）" }, { 407, "代理要求认证（检查系统代理设置）" },
        { 429, "触发限流，稍后再试" }, { 500, "服务端错误" }, { 503, "服务端错误" }, { 302, "请求被拒绝" },
        { 418, "请求被拒绝" } };
    for (auto const& c : cases)
        EXPECT_EQ(ai_http_error_text(c.status, "  body  ").to_string(),
            fmt::format("AI 服务返回 {}（{}）：body", c.status, c.reason));
    // The two lengths sit on either side of the limit: 400 characters pass unchanged, and 401 are
    // cut to 400 with the ellipsis added on top.
    EXPECT_EQ(ai_reply_excerpt(std::string(400, 'y')), std::string(400, 'y'));
    EXPECT_EQ(ai_reply_excerpt(std::string(401, 'y')), std::string(400, 'y') + "…");
}

TEST(ChatWire, RepliesAreReadUpTo32MiB)
{
    // Nothing is sent here: the request is only built, and the response is made up by hand. The
    // kind is left at its default, which the expected chat/completions address shows to be the
    // OpenAI shape.
    AiProvider provider;
    provider.base_url = "http://127.0.0.1:9";
    provider.model = "m";
    auto request = ai_chat_request(provider, "", "s", {}, {});
    ASSERT_TRUE(request);
    // 32u << 20 is 33,554,432 bytes. The limit travels with the request, and the error text below
    // names the same size.
    EXPECT_EQ(request->body_limit, std::size_t(32u << 20));
    Net::HttpResponse cut;
    cut.status = 200;
    cut.body = "{\"choices\":";
    // The status is 200 and the body is broken JSON, so the flag has to be looked at before
    // parsing; otherwise the user would read that the reply is not JSON instead of that it was too
    // long.
    cut.body_limit_reached = true;
    EXPECT_EQ(ai_chat_outcome(AiKind::OpenAi, request->url, cut).error().to_string(),
        "请求失败（http://127.0.0.1:9/chat/completions）：回复超过 32 MiB");
}

TEST_F(Chat, BothShapesOnTheWire)
{
    FakeAi server;
    auto pair = short_pair();
    for (auto kind : { AiKind::OpenAi, AiKind::Anthropic }) {
        // The fake server keeps a record of its requests. Clearing it in each round is what makes
        // the expected count of one hold for the second kind as well.
        server.reset();
        auto provider = provider_at(kind, server.url("/v1/"), "mx");
        auto reply = ai_chat_blocking(pair, provider, "sk-1 ", "系统", "你好");
        ASSERT_TRUE(reply) << reply.error().to_string();
        // The fake service answers with the model in brackets and then the user text, so this one
        // string proves that both values arrived and that the reply was read back correctly.
        EXPECT_EQ(*reply, "[mx] 你好");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& request = requests[0];
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(header_value(request, "User-Agent"), "velmorune/0.1");
        EXPECT_EQ(header_value(request, "Content-Type"), "application/json");
        if (kind == AiKind::Anthropic) {
            EXPECT_EQ(request["path"], "/v1/v1/messages");
            EXPECT_EQ(header_value(request, "anthropic-version"), "2023-06-01");
            EXPECT_EQ(header_value(request, "x-api-key"), "sk-1 "); // sent unchanged
            // Each shape has its own key header, and the key must not also go out under the other
            // one's name.
            EXPECT_EQ(header_value(request, "Authorization"), std::nullopt);
            EXPECT_EQ(request["body"],
                R"({"max_tokens":2048,"messages":[{"content":[{"text":"你好","type":"text"}],"role":"user"}],"model":"mx","system":"系统"})");
        } else {
            EXPECT_EQ(request["path"], "/v1/chat/completions");
            EXPECT_EQ(header_value(request, "Authorization"), "Bearer sk-1 ");
            EXPECT_EQ(header_value(request, "x-api-key"), std::nullopt);
            EXPECT_EQ(request["body"],
                R"({"messages":[{"content":"系统","role":"system"},{"content":"你好","role":"user"}],"model":"mx","stream":false,"temperature":0.2})");
        }
    }
    // A blank key sends no key header at all.
    server.reset();
    // One key is made of spaces and the other is empty, and both count as blank. The requests are
    // recorded in sending order, so index 0 below is the Anthropic one and index 1 the OpenAI one.
    ASSERT_TRUE(ai_chat_blocking(pair, provider_at(AiKind::Anthropic, server.url()), "   ", "s", "u"));
    ASSERT_TRUE(ai_chat_blocking(pair, provider_at(AiKind::OpenAi, server.url()), "", "s", "u"));
    auto requests = server.requests();
    EXPECT_EQ(header_value(requests[0], "x-api-key"), std::nullopt);
    EXPECT_EQ(header_value(requests[1], "Authorization"), std::nullopt);

    // A whole tool history through the request builder arrives byte for byte.
    server.reset();
    // Takes the lower route, building and sending as separate steps, because ai_chat_blocking
    // accepts just a system and a user text. The received bytes are compared with the built
    // request, and that in turn with the plain body function.
    auto request = ai_chat_request(provider_at(AiKind::Anthropic, server.url()), "", "sys", tool_history(), one_tool());
    ASSERT_TRUE(request);
    ASSERT_TRUE(ai_send(pair, *request));
    EXPECT_EQ(server.requests()[0]["body"], *request->body);
    EXPECT_EQ(*request->body, json_compact(ai_anthropic_body("m", "sys", tool_history(), one_tool())));
}

TEST_F(Chat, ErrorTextsFromTheService)
{
    FakeAi server;
    // The limit must stay below the 1500 ms delay of the /slow route, or that case would get an
    // answer instead of a time-out, and well above what the undelayed routes need.
    auto pair = short_pair(std::chrono::milliseconds(400));
    std::string html = "<!doctype html><html>" + std::string(600, 'p') + "</html>";
    // Routes are keyed by the full path, so the base URL of a provider picks the scripted answer.
    // The redirect points to /ok on the same server: had the client followed it, the request would
    // show up in the record that is searched after the loop.
    server.set_routes({
        { "/s401/chat/completions", { { "status", 401 }, { "body", R"({"error":"bad key"})" } } },
        { "/s404/chat/completions", { { "status", 404 }, { "body", "" } } },
        { "/s429/chat/completions", { { "status", 429 }, { "body", "slow down" } } },
        { "/s503/chat/completions", { { "status", 503 }, { "body", "busy" } } },
        { "/s302/chat/completions",
            { { "status", 302 }, { "body", "moved" },
                { "headers", { { "Location", server.url("/ok/chat/completions") } } } } },
        { "/html/chat/completions", { { "status", 200 }, { "body", html } } },
        { "/empty/v1/messages",
            { { "status", 200 }, { "body", R"({"content":[{"type":"tool_use","name":"f","input":{}}]})" } } },
        { "/slow/chat/completions", { { "status", 200 }, { "body", "{}" }, { "delay_ms", 1500 } } },
    });
    struct Case {
        AiKind kind;
        std::string path;
        std::string error;
    };
    // A 404 with an empty body leaves nothing after the colon. The /empty reply holds a named tool
    // call, which the parser accepts on its own, but ai_chat_blocking returns plain text and
    // therefore reports it as empty.
    Case const cases[] = {
        { AiKind::OpenAi, "/s401", R"(AI 服务返回 401（密钥无效或没有权限）：{"error":"bad key"})" },
        { AiKind::OpenAi, "/s404", "AI 服务返回 404（地址或模型名不对（检查 base_url 与 model））：" },
        { AiKind::OpenAi, "/s429", "AI 服务返回 429（触发限流，稍后再试）：slow down" },
        { AiKind::OpenAi, "/s503", "AI 服务返回 503（服务端错误）：busy" },
        { AiKind::OpenAi, "/s302", "AI 服务返回 302（请求被拒绝）：moved" },
        { AiKind::OpenAi, "/html", "服务端返回的不是 JSON：" + html.substr(0, 400) + "…" },
        { AiKind::Anthropic, "/empty", "模型返回了空内容" },
        { AiKind::OpenAi, "/slow",
            fmt::format("请求超时（{}），模型可能负载过高或网络不通", server.url("/slow/chat/completions")) },
    };
    for (auto const& c : cases) {
        auto reply = ai_chat_blocking(pair, provider_at(c.kind, server.url(c.path)), "k", "s", "u");
        ASSERT_FALSE(reply) << c.path;
        EXPECT_EQ(reply.error().to_string(), c.error) << c.path;
        EXPECT_EQ(reply.error().kind(), DbError::Kind::Remote);
    }
    // The redirect was reported, not followed.
    for (auto const& request : server.requests())
        EXPECT_NE(request["path"], "/ok/chat/completions");

    // Nothing listens on this port, so the connection is refused at once. That has a message of
    // its own, distinct from the time-out above, and it names the full request address instead of
    // the base URL.
    auto port = closed_port();
    auto base = fmt::format("http://127.0.0.1:{}", port);
    auto refused = ai_chat_blocking(pair, provider_at(AiKind::OpenAi, base), "", "s", "u");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(), fmt::format("连接不上 {}/chat/completions，请检查网络、地址与代理设置", base));
}

TEST_F(Chat, NoKeyInClearTextToARemoteHost)
{
    // Clears any override, so the made-up host name is not mapped to a listener.
    Net::set_resolve_overrides_for_testing({});
    auto pair = short_pair();
    auto reply
        = ai_chat_blocking(pair, provider_at(AiKind::OpenAi, "http://ai.example.test:1/v1"), "sk-secret", "s", "u");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), DbError::Kind::Invalid);
    EXPECT_EQ(reply.error().to_string().find("sk-secret"), std::string::npos);
    EXPECT_NE(reply.error().to_string().find("https://"), std::string::npos);
    // https, a local host and a private address may carry a key; a blank key may go anywhere.
    EXPECT_TRUE(ai_key_transport_check("https://ai.example.test", "k"));
    EXPECT_TRUE(ai_key_transport_check("http://localhost:11434/v1", "k"));
    // This rule is wider than is_local_base_url, which says no to the same address: a private LAN
    // host may receive a key over plain http but does not count as local.
    EXPECT_TRUE(ai_key_transport_check("http://192.168.1.10/v1", "k"));
    EXPECT_TRUE(ai_key_transport_check("http://ai.example.test", "  "));
    // The scheme is compared without regard to case, so capital letters do not get around the
    // rule.
    EXPECT_FALSE(ai_key_transport_check("HTTP://ai.example.test", "k"));
}

TEST_F(Chat, ProxyFallbackOnlyOnRouteFailures)
{
    FakeAi target;
    FakeAi proxy;
    // A host name that is not local, so the request takes the proxied client first; the direct client reaches
    // the target through the resolver override.
    Net::set_resolve_overrides_for_testing({ fmt::format("ai.example.test:{}:127.0.0.1", target.port()) });
    // The port is part of both the override and this address, since an override applies to one
    // host and port pair.
    auto base = fmt::format("http://ai.example.test:{}/v1", target.port());
    auto provider = provider_at(AiKind::OpenAi, base);

    // A dead proxy: one "[net]" line and one direct try, whose answer stands.
    {
        // The variable is set before the pair is built, and each block below keeps that order, so
        // no step works with clients made under an earlier proxy setting.
        proxies.set("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
        auto pair = short_pair();
        StderrCapture capture;
        capture.start();
        auto reply = ai_chat_blocking(pair, provider, "", "s", "经代理");
        auto log = capture.stop();
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(*reply, "[m] 经代理");
        // Just the start of the line is compared, because the text in the bracket gives the cause
        // of the failure.
        EXPECT_NE(log.find("[net] 系统代理这条路不通（"), std::string::npos) << log;
        // The dead proxy passed nothing on, so the single request seen here is the direct one.
        EXPECT_EQ(target.requests().size(), 1u);
    }
    // A proxy that never answers: the chat POST may already have reached the service, so a time-out is reported
    // and never re-sent directly.
    {
        // Forgets the request of the previous block; the zero expected below would otherwise fail
        // on the old entry.
        target.reset();
        SilentListener silent;
        proxies.set("http_proxy", fmt::format("http://127.0.0.1:{}", silent.port()));
        auto pair = short_pair(std::chrono::milliseconds(500));
        auto reply = ai_chat_blocking(pair, provider, "", "s", "超时");
        ASSERT_FALSE(reply);
        EXPECT_EQ(target.requests().size(), 0u);
    }
    // A proxy that answers with a status is an answer: reported, never retried directly.
    {
        target.reset();
        // The proxy answers the request itself with a 407. The zero count at the target shows that
        // neither the proxy nor the direct client carried it further.
        proxy.set_routes({ { "/v1/chat/completions", { { "status", 407 }, { "body", "auth" } } } });
        proxies.set("http_proxy", proxy.url());
        auto pair = short_pair();
        auto reply = ai_chat_blocking(pair, provider, "", "s", "u");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_string(), "AI 服务返回 407（代理要求认证（检查系统代理设置））：auth");
        EXPECT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(target.requests().size(), 0u);
    }
    // A loopback service never goes through the proxy, dead or not.
    {
        // With the same dead proxy as in the first block, the missing log line is the proof: a
        // fallback would also have produced an answer, but would have written "[net]" first.
        proxies.set("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
        auto pair = short_pair();
        StderrCapture capture;
        capture.start();
        auto reply = ai_chat_blocking(pair, provider_at(AiKind::OpenAi, target.url("/v1")), "", "s", "本机");
        auto log = capture.stop();
        ASSERT_TRUE(reply);
        EXPECT_EQ(log.find("[net]"), std::string::npos);
    }
    // Removes the mapping, so later tests do not resolve this name to a server that is gone.
    Net::set_resolve_overrides_for_testing({});
}
