#include "agent/Tools.h"
#include "agent/Info.h"
#include "agent/ModelCall.h"
#include "agent/Run.h"
#include "agent/TurnState.h"
#include "common/UiLanguage.h"

#include <fmt/format.h>

#include <array>
#include <gtest/gtest.h>
#include <set>

namespace Quill {
namespace {

TEST(ToolTable, RowsAreWellFormed)
{
    std::set<std::string_view> names;
    std::size_t confirming = 0;
    for (auto const& row : BUILTIN_TOOLS) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        auto schema = parse_json_strict(row.schema);
        ASSERT_TRUE(schema) << row.name;
        EXPECT_EQ((*schema)["type"], "object") << row.name;
        EXPECT_EQ((*schema)["additionalProperties"], false) << row.name;
        for (auto const& [key, property] : (*schema)["properties"].items())
            EXPECT_TRUE(property.contains("description")) << row.name << "." << key;
        bool says = row.description.find("需要用户确认") != std::string_view::npos;
        EXPECT_EQ(says, row.needs_confirm) << row.name;
        confirming += row.needs_confirm ? 1 : 0;
    }
    EXPECT_EQ(names.size(), 34u);
    EXPECT_EQ(confirming, 16u);
    EXPECT_EQ(BUILTIN_TOOLS.front().name, "get_context");
    EXPECT_EQ(BUILTIN_TOOLS.back().name, "search");
}

TEST(ToolTable, OnlyRegisteredRowsAreOfferedAndTheWebGroupFollowsTheSwitch)
{
    for (auto const& row : BUILTIN_TOOLS)
        register_agent_tool(row.name, [](DbHandle const&, std::string_view) { return ToolOutcome {}; });
    EXPECT_FALSE(register_agent_tool("delete_file", [](DbHandle const&, std::string_view) { return ToolOutcome {}; }));
    EXPECT_EQ(build_tool_list({}, false).size(), 31u);
    EXPECT_EQ(build_tool_list({}, true).size(), 34u);
    McpServer notes;
    notes.name = "notes";
    notes.tools = { ToolDef { "search", "", Json::object() }, ToolDef { "open", "", Json::object() } };
    McpServer weather;
    weather.name = "weather";
    weather.tools = { ToolDef { "get", "  查天气 ", Json::object() } };
    std::vector<McpServer> servers { notes, weather };
    auto list = build_tool_list(servers, true);
    ASSERT_EQ(list.size(), 37u);
    EXPECT_EQ(list[34].name, "mcp__notes__search");
    EXPECT_EQ(list[34].description, "外部工具（来自 MCP 服务器「notes」）");
    EXPECT_EQ(list[36].name, "mcp__weather__get");
    EXPECT_EQ(list[36].description, "[weather] 查天气");
    for (auto const& row : BUILTIN_TOOLS)
        unregister_agent_tool(row.name);
    EXPECT_TRUE(build_tool_list({}, true).empty());
    EXPECT_EQ(unknown_tool_text("x"), "没有叫 x 的工具。可用的内置工具：");
}

McpServer server(std::string name, bool trusted)
{
    McpServer record;
    record.name = std::move(name);
    record.auto_approve = trusted;
    return record;
}

// A body that answers nothing, for rows whose confirmation is under test.
void register_empty_bodies(std::initializer_list<char const*> names)
{
    for (auto const* name : names)
        register_agent_tool(name, [](DbHandle const&, std::string_view) { return ToolOutcome {}; });
}

void unregister_bodies(std::initializer_list<char const*> names)
{
    for (auto const* name : names)
        unregister_agent_tool(name);
}

TEST(ToolConfirm, ResolvesTheServerExactlyAsTheDispatcher)
{
    register_empty_bodies({ "read_file", "list_dir" });
    struct Case {
        char const* name;
        std::vector<McpServer> servers;
        bool confirm;
    };
    for (auto const& [name, servers, confirm] : std::vector<Case> {
             { "read_file", {}, true },
             { "list_dir", { server("a", true) }, false },
             { "Read_File", {}, false },
             { "delete_file", {}, false },
             { "mcp__", {}, true },
             { "mcp__notes__search", { server("notes", true) }, false },
             { "mcp__notes__search", { server("note", true) }, true },
             { "mcp__notes__search", {}, true },
             { "mcp__ab__x", { server("a", true) }, true },
             // The older trusted "a" takes the name; the untrusted "a__b" never runs unasked through it.
             { "mcp__a__b__x", { server("a", true), server("a__b", false) }, false },
             { "mcp__a__b__x", { server("a", false), server("a__b", true) }, true },
             { "mcp__a__b__x", { server("a__b", true), server("a", false) }, false },
             { "mcp__gh__", { server("gh", true) }, true },
         })
        EXPECT_EQ(tool_needs_confirm(name, "{}", servers), confirm) << name;
    auto const servers = std::vector { server("a", false), server("a__b", true) };
    auto target = resolve_mcp_tool("mcp__a__b__x", servers);
    ASSERT_TRUE(target);
    EXPECT_EQ(servers[target->server_index].name, "a");
    EXPECT_EQ(target->tool, "b__x");
    unregister_bodies({ "read_file", "list_dir" });
}

// A row whose body is not built is neither offered nor confirmed: asking the user to allow a call that can only
// answer "no such tool" would be a prompt for nothing.
TEST(ToolConfirm, ARowWithoutABodyIsNeverConfirmed)
{
    for (auto const* name : { "mail_read", "feed_read", "run_flow", "read_file" }) {
        ASSERT_TRUE(builtin_tool(name)) << name;
        EXPECT_TRUE(builtin_tool(name)->needs_confirm) << name;
        unregister_agent_tool(name);
        EXPECT_FALSE(tool_needs_confirm(name, "{}", {})) << name;
        register_empty_bodies({ name });
        EXPECT_TRUE(tool_needs_confirm(name, "{}", {})) << name;
        unregister_agent_tool(name);
    }
}

TEST(ToolConfirm, RoundCallsStopAtFourOrAtTheFirstConfirmation)
{
    auto calls = [](std::vector<std::string> names) {
        std::vector<ToolCall> out;
        for (auto& name : names)
            out.push_back(ToolCall { name, name, "{}" });
        return out;
    };
    register_empty_bodies({ "read_file", "list_dir" });
    EXPECT_EQ(select_round_calls(calls({ "a", "b", "c", "d", "e", "f" }), {}).size(), 4u);
    auto taken = select_round_calls(calls({ "list_dir", "read_file", "list_dir" }), {});
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].name, "read_file");
    std::vector<ToolCall> fifty(50, ToolCall { "x", "list_dir", "{}" });
    EXPECT_EQ(select_round_calls(fifty, {}).size(), 4u);
    // A registered rule decides from the arguments.
    register_agent_tool(
        "file_ops", [](DbHandle const&, std::string_view) { return ToolOutcome {}; },
        [](std::string_view arguments) { return arguments.find("move") != std::string_view::npos; });
    EXPECT_TRUE(tool_needs_confirm("file_ops", R"({"ops":[{"action":"move"}]})", {}));
    EXPECT_FALSE(tool_needs_confirm("file_ops", R"({"ops":[{"action":"mkdir"}]})", {}));
    unregister_bodies({ "file_ops", "read_file", "list_dir" });
}

TEST(ToolArguments, Readers)
{
    struct Case {
        char const* arguments;
        char const* key;
        char const* expected;
    };
    for (auto const& [arguments, key, expected] : std::vector<Case> {
             { R"({"path":" /tmp/a "})", "path", "=/tmp/a" },
             { R"([1,2])", "path", "!工具入参必须是对象，收到的是：[1,2]" },
             { R"({"path":"   "})", "path", "!参数 path 不能为空" },
             { R"({"path":5})", "path", "!参数 path 必须是字符串" },
             { R"({})", "path", "!缺少参数 path" },
         }) {
        auto read = arg_str(arguments, key);
        EXPECT_EQ(read ? "=" + *read : "!" + read.error(), expected) << arguments;
    }
    // The reader that takes a missing argument for nothing, and the one that lets a blank text through: the
    // arguments, then what each reads.
    for (auto const& [arguments, optional, blank_allowed] : std::vector<std::array<char const*, 3>> {
             { R"({"path":" /tmp/a "})", "=/tmp/a", "=/tmp/a" },
             { R"({"path":"   "})", "!参数 path 不能为空", "=" },
             { R"({"path":5})", "!参数 path 必须是字符串", "!参数 path 必须是字符串" },
             { R"({})", "-", "!缺少参数 path" },
         }) {
        auto read = arg_optional_str(arguments, "path");
        EXPECT_EQ(!read ? "!" + read.error() : *read ? "=" + **read : "-", optional) << arguments;
        auto blank = arg_str(arguments, "path", BlankArgument::Allowed);
        EXPECT_EQ(blank ? "=" + *blank : "!" + blank.error(), blank_allowed) << arguments;
    }

    auto empty = arg_str("", "path");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("工具入参不是合法 JSON（")) << empty.error();
    EXPECT_TRUE(empty.error().ends_with("）。收到的原文：")) << empty.error();

    for (auto const& [arguments, expected] : std::vector<std::pair<char const*, char const*>> {
             { R"({"id":"42"})", "=42" },
             { R"({"id":" -7 "})", "=-7" },
             { R"({"id":"+7"})", "=7" },
             { R"({"id":12})", "=12" },
             { R"({"id":1.5})", "!参数 id 必须是整数，收到的是：1.5" },
             { R"({"id":"12a"})", "!参数 id 必须是整数，收到的是：12a" },
             { R"({"id":"-"})", "!参数 id 必须是整数，收到的是：-" },
             { R"({"id":"+-5"})", "!参数 id 必须是整数，收到的是：+-5" },
             { R"({"id":true})", "!参数 id 必须是整数" },
             { R"({"id":9223372036854775808})", "!参数 id 必须是整数，收到的是：9223372036854775808" },
             { R"({"id":-9223372036854775808})", "=-9223372036854775808" },
         }) {
        auto read = arg_int(arguments, "id");
        EXPECT_EQ(read ? "=" + std::to_string(*read) : "!" + read.error(), expected) << arguments;
    }
    EXPECT_TRUE(arg_bool(R"({"hidden":true})", "hidden"));
    EXPECT_FALSE(arg_bool(R"({"hidden":"true"})", "hidden"));
    EXPECT_FALSE(arg_bool("nonsense", "hidden"));
    std::string long_text(200, 'a');
    EXPECT_EQ(args_preview(long_text), std::string(160, 'a') + "…");
    EXPECT_EQ(args_preview("  {} "), "{}");
}

TEST(TurnRules, LanguageAndRounds)
{
    for (auto const& [given, expected] :
        std::vector<std::pair<char const*, char const*>> { { " ZH-cn ", "zh" }, { "en_GB", "en" }, { "zh", "zh" },
            { "EN", "en" }, { "zhx", "" }, { "e", "" }, { "english", "" }, { "zh-", "zh" } }) {
        auto lang = normalize_lang(given);
        EXPECT_EQ(lang ? *lang : "", expected) << given;
        if (!lang) {
            EXPECT_EQ(lang.error(), fmt::format("不支持的语言「{}」。目前只支持 zh（中文）与 en（英文）。", given));
        }
    }
    for (auto const& [text, rounds] :
        std::vector<std::pair<char const*, std::int64_t>> { { "", 6 }, { "abc", 6 }, { "+", 6 }, { " 12 ", 12 },
            { "+7", 7 }, { "0", 1 }, { "-3", 1 }, { "31", 30 }, { "12345678901234567890", 6 } })
        EXPECT_EQ(clamp_agent_rounds(text), rounds) << text;
}

TEST(TurnRules, ProviderFamiliesAndNames)
{
    struct Case {
        char const* base;
        char const* model;
        char const* family;
    };
    for (auto const& [base, model, family] : std::vector<Case> {
             { "", "", "custom" },
             { "http://localhost:11434/v1", "deepseek-chat", "ollama" },
             { "http://127.0.0.1:1234", "gpt-4o", "ollama" },
             { "https://user:pw@API.DEEPSEEK.COM:443/v1", "", "deepseek" },
             { "https://eu.api.openai.com/v1", "x", "openai" },
             { "https://api.openai.com.evil.example/v1", "llama3", "custom" },
             { "https://openrouter.ai/api/v1", "deepseek/deepseek-chat", "openrouter" },
             { "https://generativelanguage.googleapis.com/v1beta/openai", "", "gemini" },
             { "https://gw.example", "GPT-4o", "openai" },
             { "https://gw.example", "o1-mini", "openai" },
             { "https://gw.example", "step-1", "stepfun" },
             { "https://gw.example", "llama3", "custom" },
             { "https://gw.example", "hermes-3", "hermes" },
             { "https://[::1]:8080", "x", "ollama" },
         })
        EXPECT_EQ(ai_provider_family(base, model).id, family) << base << " " << model;
    auto name = [](char const* provider_name, char const* base, char const* model) {
        AiProvider provider;
        provider.name = provider_name;
        provider.base_url = base;
        provider.model = model;
        return agent_display_name(provider, ai_provider_family(base, model));
    };
    EXPECT_EQ(name("DeepSeek", "https://api.deepseek.com", "deepseek-chat"), "DeepSeek");
    EXPECT_EQ(name("Moonshot", "https://api.moonshot.cn/v1", "kimi-k2"), "");
    EXPECT_EQ(name("deepseek-chat", "https://openrouter.ai/api/v1", "x"), "");
    EXPECT_EQ(name(" gpt-4o ", "https://gw.example", "gpt-4o"), "");
    EXPECT_EQ(name("My DeepSeek", "https://gw.example", "x"), "My DeepSeek");
    EXPECT_EQ(name("lm studio box", "https://gw.example", "x"), "");
}

TEST(TurnRules, ImageRefusalsAndReasoningHistories)
{
    EXPECT_TRUE(is_image_rejection("AI 服务返回 400（请求被拒绝）：image_url is not supported"));
    EXPECT_TRUE(is_image_rejection("AI 服务返回 415（请求被拒绝）：unsupported Content Type"));
    EXPECT_FALSE(is_image_rejection("AI 服务返回 500（服务端错误）：image broke"));
    EXPECT_FALSE(is_image_rejection("AI 服务返回 400（请求被拒绝）：bad request"));
    EXPECT_TRUE(is_image_rejection("422: MULTIMODAL input disabled"));
    // Full lower-casing: "İ" becomes "i" and a combining dot, so "İMAGE" does not read as "image".
    EXPECT_FALSE(is_image_rejection("422: İMAGE"));
    auto user = [](std::string text) { return Wire { Wire::User { std::move(text), {} } }; };
    auto assistant = [](std::string reasoning) { return Wire { Wire::Assistant { "a", {}, std::move(reasoning) } }; };
    auto tool = Wire { Wire::Tool { "c", "n", "r" } };
    EXPECT_FALSE(reasoning_retry_history({ user("only") }));
    auto second_round = reasoning_retry_history({ user("q1"), assistant("r"), user("q2"), assistant("r2"), tool });
    ASSERT_TRUE(second_round);
    EXPECT_EQ(second_round->size(), 3u);
    auto older = reasoning_retry_history({ user("q1"), assistant(""), user("q2"), assistant("r2"), tool });
    ASSERT_TRUE(older);
    ASSERT_EQ(older->size(), 1u);
    EXPECT_EQ(std::get<Wire::User>((*older)[0].message).text, "q2");
}

TEST(Attachments, NameCleaning)
{
    for (auto const& [given, expected] : std::vector<std::pair<std::string, std::string>> { { "a/b/c.png", "c.png" },
             { "a\\b\\c.png", "c.png" }, { "dir/", "附件" }, { " ..  . ", "附件" }, { "x:y?.txt", "xy.txt" },
             { "\x01報告 v1.2.txt", "報告 v1.2.txt" }, { "\"*<>|", "附件" },
             // A right-to-left override would show "invoice\u202Egnp.exe" as "invoiceexe.png".
             { "invoice\u202Egnp.exe", "invoicegnp.exe" }, { "\u2066a\u2069\u200Fb.txt", "ab.txt" },
             { std::string(200, 'z'), std::string(120, 'z') }, { "..hidden..", "hidden" } })
        EXPECT_EQ(clean_attachment_name(given), expected) << given;
}

} // namespace
} // namespace Quill
