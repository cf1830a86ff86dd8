// What the client makes of what a server sends: event streams, HTTP answers, replies, tool pages and tool results.

#include "mcp/Client.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Quill {
namespace {

using Testing::StderrCapture;

// The whole body goes in at once and the parsed messages come out in order. The data lines of one
// event are joined before parsing, so {"a": and 2} on two lines give the single message {"a":2}.
// Bodies without any data give an empty list, not a failure.
TEST(EventStream, Cases)
{
    struct Case {
        char const* body;
        std::vector<Json> expected;
    };
    Case const cases[] = {
        { "data: {\"a\":1}\n\n", { Json { { "a", 1 } } } },
        // CRLF line ends, no space after the colon, a field split over two data lines, a comment and other fields.
        { "event: message\r\nid: 7\r\n: note\r\ndata:{\"a\":\r\ndata: 2}\r\n\r\n", { Json { { "a", 2 } } } },
        // Data that is not JSON is dropped; the next event still counts.
        { "data: nope\n\ndata: 3\n\n", { Json(3) } },
        // No blank line at the end: the last event still counts.
        { "data: [1]\n\ndata: {\"b\":true}", { Json::array({ 1 }), Json { { "b", true } } } },
        // Blank data is carried into the next event, where it is harmless.
        { "data:   \n\ndata: 4\n\n", { Json(4) } },
        // Several trailing CRs, and a line "data" shorter than the field name.
        { "data: 5\r\r\r\ndata\n\n", { Json(5) } },
        { "", {} },
        { "\n\n\n", {} },
    };
    for (auto const& [body, expected] : cases)
        EXPECT_EQ(mcp_parse_event_stream(body), expected) << body;
}

// The status decides first: a 500 is a failure that quotes the trimmed body, and a 202 gives no
// messages although its body is not JSON. Only then does the content type choose between event
// stream and JSON.
TEST(HttpAnswer, MessagesAndFailures)
{
    struct Case {
        std::uint16_t status;
        // Empty stands for an answer without a content type; with status 200 its body is read as
        // JSON, as the "hello" row shows.
        std::optional<std::string> type;
        std::string body;
        // Either the messages or the failure text. In a failure text, （x） marks the place of the
        // JSON parser's own message.
        Result<std::vector<Json>> expected;
    };
    auto const reply = Json { { "jsonrpc", "2.0" }, { "id", 1 }, { "result", Json::object() } };
    // A JSON array is taken as a batch and split into its elements. The bare 1 in the second row
    // comes through as well, so sorting out what is a usable reply is left to mcp_select_reply.
    Case const cases[] = {
        { 200, "application/json", reply.dump(), std::vector { reply } },
        { 200, "application/json", Json::array({ 1, reply }).dump(), std::vector { Json(1), reply } },
        { 202, "application/json", "ignored, never read", std::vector<Json> {} },
        { 200, "application/json", "  \n ", std::vector<Json> {} },
        { 200, "text/event-stream; charset=utf-8", "data: " + reply.dump() + "\n\n", std::vector { reply } },
        // The type is compared case-sensitively, so this is read as JSON and fails.
        { 200, "Text/Event-Stream", "data: 1", fail("MCP 服务器返回的不是 JSON-RPC（x）：data: 1") },
        { 200, std::nullopt, "hello", fail("MCP 服务器返回的不是 JSON-RPC（x）：hello") },
        { 500, "text/plain", "  boom  ", fail("MCP 服务器「srv」返回 HTTP 500：boom") },
        { 404, std::nullopt, "", fail("MCP 服务器「srv」返回 HTTP 404：") },
    };
    for (auto const& [status, type, body, expected] : cases) {
        auto got = mcp_http_messages("srv", McpHttpAnswer { status, type, body });
        // This has to stop the test on a mismatch, because the lines below read either the value
        // or the error of both results.
        ASSERT_EQ(got.has_value(), expected.has_value()) << body;
        if (got) {
            EXPECT_EQ(*got, *expected) << body;
            continue;
        }
        // The parser's own words are free; the rest of the text is fixed.
        auto const& want = expected.error();
        // Positions and sizes here are in bytes. The marker takes 7 bytes in UTF-8, three for each
        // full-width bracket and one for the x, so the tail to compare starts at open + 7.
        if (auto open = want.find("（x）"); open != std::string::npos) {
            EXPECT_TRUE(got.error().starts_with(want.substr(0, open))) << got.error();
            EXPECT_TRUE(got.error().ends_with(want.substr(open + std::string("（x）").size()))) << got.error();
        } else {
            EXPECT_EQ(got.error(), want);
        }
    }
}

TEST(HttpAnswer, ReplySelectionWantsAnIntegerId)
{
    // Looking for id 2, the search passes over the text "2", the floating-point 2.0, the
    // notification without an id, the server's own request that has a method, and the nested
    // array. Two real replies remain and the first, with result 3, wins.
    std::vector<Json> messages {
        Json { { "id", "2" }, { "result", 1 } },
        Json { { "id", 2.0 }, { "result", 2 } },
        Json { { "method", "notifications/progress" } },
        Json { { "id", 2 }, { "method", "roots/list" } },
        Json::array({ Json { { "id", 2 } } }),
        Json { { "id", 2 }, { "result", 3 } },
        Json { { "id", 2 }, { "result", 4 } },
    };
    auto found = mcp_select_reply(messages, 2);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["result"], 3);
    EXPECT_FALSE(mcp_select_reply(messages, 3));
    // The cast gives 18446744073709551615. A comparison that turned the signed -1 into an unsigned
    // number would see the two as equal, so a negative id must be ruled out before comparing.
    EXPECT_FALSE(mcp_select_reply({ Json { { "id", -1 } } }, static_cast<std::uint64_t>(-1)));
}

// The mere presence of "error" makes a refusal, even when it is null and a result stands beside
// it. Without an error, a missing result reads as null and still counts as success.
TEST(Reply, ResultOrRefusal)
{
    struct Case {
        Json reply;
        Result<Json> expected;
    };
    // A code is reported only when it is an integer that fits a signed 64-bit number: 1.5 and
    // 18446744073709551615 both become 0. A message that is missing or not text is replaced by the
    // fixed sentence saying that the server gave no reason.
    Case const cases[] = {
        { Json { { "id", 1 }, { "result", { { "a", 1 } } } }, Json { { "a", 1 } } },
        { Json { { "id", 1 } }, Json(nullptr) },
        { Json { { "id", 1 }, { "result", 1 }, { "error", nullptr } },
            fail("MCP 服务器拒绝了 tools/call（0）：服务器没有给出原因") },
        { Json { { "error", { { "code", -32602 }, { "message", "bad" } } } },
            fail("MCP 服务器拒绝了 tools/call（-32602）：bad") },
        { Json { { "error", { { "code", 1.5 }, { "message", 7 } } } },
            fail("MCP 服务器拒绝了 tools/call（0）：服务器没有给出原因") },
        { Json { { "error", { { "code", 18446744073709551615ull } } } },
            fail("MCP 服务器拒绝了 tools/call（0）：服务器没有给出原因") },
        { Json { { "error", "text" } }, fail("MCP 服务器拒绝了 tools/call（0）：服务器没有给出原因") },
    };
    for (auto const& [reply, expected] : cases)
        EXPECT_EQ(mcp_reply_result(reply, "tools/call"), expected) << reply.dump();
}

TEST(Excerpt, TrimsAndCutsAt120Characters)
{
    EXPECT_EQ(mcp_excerpt("  short \n"), "short");
    EXPECT_EQ(mcp_excerpt(std::string(120, 'a')), std::string(120, 'a'));
    // 121 characters are 363 bytes in UTF-8. A limit counted in bytes would keep only 40 of them,
    // so this input tells the two ways of counting apart, which the plain letters above cannot.
    std::string chinese;
    for (int i = 0; i < 121; ++i)
        chinese += "字";
    std::string kept;
    for (int i = 0; i < 120; ++i)
        kept += "字";
    EXPECT_EQ(mcp_excerpt(chinese), kept + "…");
}

TEST(ToolPage, NameRuleDuplicatesSchemasAndCursor)
{
    // Eleven entries give five tools. The two names with characters that are not allowed are
    // logged; the number as a name, the entry that is no object and the blank name are dropped
    // without a line.
    auto page = Json::parse(R"({"tools": [
        {"name": "get weather"}, {"name": "天气"}, {"name": " search ", "description": "first"},
        {"name": "read-file", "inputSchema": {"type": "object", "required": ["path"]}}, {"name": "read_file"},
        {"name": "search", "description": "later"}, {"name": "nulled", "inputSchema": null}, {"name": 7},
        "not an object", {"name": "   "}, {"name": "plain", "description": 12}],
        "nextCursor": ""})");
    std::vector<ToolDef> tools;
    StderrCapture capture;
    capture.start();
    auto cursor = mcp_read_tool_page(page, tools);
    auto logged = capture.stop();
    ASSERT_TRUE(cursor);
    // An empty cursor is still a cursor and asks for another page. It differs from no cursor at
    // all, which the odd pages below give.
    EXPECT_EQ(*cursor, "");
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool.name);
    // " search " comes before read-file in the page yet stands third here: the later "search"
    // removes the earlier entry and is added at the end, rather than taking over its place.
    EXPECT_EQ(names, (std::vector<std::string> { "read-file", "read_file", "search", "nulled", "plain" }));
    EXPECT_EQ(tools[0].schema, Json::parse(R"({"type": "object", "required": ["path"]})"));
    EXPECT_EQ(tools[1].schema, default_tool_schema());
    EXPECT_EQ(tools[2].description, "later");
    // An explicit null schema is kept as null, while a tool that leaves inputSchema out, like
    // read_file, gets the default schema.
    EXPECT_TRUE(tools[3].schema.is_null());
    EXPECT_EQ(tools[4].description, "");
    EXPECT_EQ(logged, "[mcp] 跳过名字不合法的工具：get weather\n[mcp] 跳过名字不合法的工具：天气\n");

    for (auto const& odd : { Json(nullptr), Json::array(), Json { { "tools", "x" } }, Json { { "nextCursor", 3 } } }) {
        std::vector<ToolDef> none;
        auto cursor = mcp_read_tool_page(odd, none);
        // Two layers are checked: the outer result says that the page could be read, the inner
        // optional whether a next page was named. Malformed pages read as empty last pages, not as
        // errors.
        ASSERT_TRUE(cursor) << odd.dump();
        EXPECT_FALSE(*cursor) << odd.dump();
        EXPECT_TRUE(none.empty());
    }
}

// A server's list is taken up to MCP_MAX_TOOLS distinct names over all its pages; a name listed again (on this page
// or an earlier one) replaces the earlier entry and does not count twice.
TEST(ToolPage, DistinctToolsAreCappedAcrossPages)
{
    // Builds a page of consecutive names: page_of(0, 3) lists t0, t1 and t2.
    auto page_of = [](std::size_t first, std::size_t count) {
        Json list = Json::array();
        for (auto index = first; index < first + count; ++index)
            list.push_back(Json { { "name", fmt::format("t{}", index) } });
        return Json { { "tools", std::move(list) } };
    };
    std::vector<ToolDef> tools;
    ASSERT_TRUE(mcp_read_tool_page(page_of(0, MCP_MAX_TOOLS - 1), tools));
    // The whole first page again, then one new name: exactly at the cap.
    ASSERT_TRUE(mcp_read_tool_page(page_of(0, MCP_MAX_TOOLS), tools));
    ASSERT_EQ(tools.size(), MCP_MAX_TOOLS);
    EXPECT_EQ(tools.front().name, "t0");
    EXPECT_EQ(tools.back().name, fmt::format("t{}", MCP_MAX_TOOLS - 1));
    // One new name past the full list fails the read as a whole; the surplus is not quietly cut
    // off.
    auto over = mcp_read_tool_page(page_of(MCP_MAX_TOOLS, 1), tools);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), fmt::format("MCP 服务器列出的工具超过 {} 个，没有收下", MCP_MAX_TOOLS));

    // A page of a hundred thousand tools stops at the cap instead of comparing each with every earlier one.
    std::vector<ToolDef> many;
    // Comparing each of 100,000 names with all those before it would come to about five billion
    // comparisons.
    EXPECT_FALSE(mcp_read_tool_page(page_of(0, 100'000), many));
}

TEST(ToolResult, Conversion)
{
    // One character over the limit of 8000. The last row expects the first 8000 to be kept,
    // followed by a note giving the total and the number left out.
    std::string long_text;
    for (int i = 0; i < 8001; ++i)
        long_text += "字";
    std::string kept;
    for (int i = 0; i < 8000; ++i)
        kept += "字";
    struct Case {
        Json result;
        std::string text;
        bool is_error;
    };
    // Text parts are joined by line breaks, and audio or malformed parts are skipped. An image's
    // size comes from the length of its base64 data: 4 characters make 3 bytes. Structured content
    // is used only when the text is blank, and a null there prints as "null". Only a boolean true
    // sets the error flag; the text "true" does not.
    Case const cases[] = {
        { Json::parse(R"({"content": [{"type": "text", "text": "hi"}, {"type": "image", "mimeType": "image/png",
            "data": "iVBO"}, {"type": "audio", "data": "AAAA"}]})"),
            "hi\n[图片 image/png，约 3 字节，此处不显示内容]", false },
        { Json::parse(R"({"content": [{"type": "image", "data": 5}, {"type": "resource", "resource": {}},
            {"type": "resource", "resource": {"uri": "test://a"}}, {"type": "text", "text": 3}, {"type": 1}, 7]})"),
            "[图片 image，约 0 字节，此处不显示内容]\n[资源 未知]\n[资源 test://a]", false },
        { Json::parse(R"({"content": [], "structuredContent": {"a": 1}})"), R"({"a":1})", false },
        { Json::parse(R"({"content": [{"type": "text", "text": "  "}], "structuredContent": null})"), "null", false },
        { Json::parse(R"({"content": []})"), "（这个工具没有返回内容）", false },
        { Json(nullptr), "（这个工具没有返回内容）", false },
        { Json::parse(R"({"content": [{"type": "text", "text": "no"}], "isError": true})"), "no", true },
        { Json::parse(R"({"content": [{"type": "text", "text": "no"}], "isError": "true"})"), "no", false },
        { Json { { "content", Json::array({ Json { { "type", "text" }, { "text", long_text } } }) } },
            kept + "\n\n（结果共 8001 字符，后面 1 字符已省略）", false },
    };
    for (auto const& [result, text, is_error] : cases) {
        auto outcome = mcp_tool_result_text(result);
        EXPECT_EQ(outcome.text, text) << result.dump().substr(0, 200);
        EXPECT_EQ(outcome.is_error, is_error) << result.dump().substr(0, 200);
    }
}

} // namespace
} // namespace Quill
