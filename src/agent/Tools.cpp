/*
 * Turns a tool name and raw JSON arguments from the model into a checked call and its text answer.
 * Bodies registered for names in `BUILTIN_TOOLS` sit in a map shared by all threads;
 * `build_tool_list` offers those plus the tools of the given MCP servers. `select_round_calls`
 * then cuts a reply down to the calls to take, using `tool_needs_confirm`, and
 * `dispatch_agent_tool` runs one call, trying the registered bodies first, then MCP. While a body
 * runs, two thread-local values tell it whether the user allowed the call and which texts belong
 * to the turn. The `arg_*` helpers read single arguments and report problems as text.
 */
#include "agent/Tools.h"

#include "common/Text.h"
#include "common/Unicode.h"
#include "mcp/Client.h"
#include "mcp/Commands.h"

#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace Quill {

namespace {

constexpr std::string_view MCP_PREFIX = "mcp__";

// Only `body` is mandatory. An empty `confirm` leaves the decision to the row's `needs_confirm`,
// and an empty `prepare` leaves the arguments as the model wrote them.
struct Registered {
    AgentToolBody body;
    AgentToolConfirmRule confirm;
    AgentToolPrepare prepare;
};

// Set per thread, so work that a body hands to another thread reads false there.
thread_local bool t_call_allowed = false;
// Points into the innermost live `TurnTextScope` of this thread; null outside such a scope.
thread_local TurnTextSource const* t_turn_texts = nullptr;

// The bodies are registered at start-up and read by every turn; a turn holds the shared lock only to copy one.
std::shared_mutex g_tools_lock;
// `std::less<>` lets `find` take a `string_view` without building a string. Keys are always names
// from `BUILTIN_TOOLS`, because `register_agent_tool` refuses others.
std::map<std::string, Registered, std::less<>> g_tools;

// Returns a copy, so the lock is released before the body runs. A slow tool therefore does not
// hold up registration, and unregistering a tool does not disturb a call already under way.
std::optional<Registered> registered(std::string_view name)
{
    std::shared_lock guard(g_tools_lock);
    auto found = g_tools.find(name);
    if (found == g_tools.end())
        return std::nullopt;
    return found->second;
}

Result<Json> arguments_object(std::string_view arguments)
{
    auto parsed = parse_json_strict(arguments);
    if (!parsed)
        return fail(
            fmt::format("工具入参不是合法 JSON（{}）。收到的原文：{}", parsed.error(), args_preview(arguments)));
    if (!parsed->is_object())
        return fail(fmt::format("工具入参必须是对象，收到的是：{}", args_preview(arguments)));
    return std::move(*parsed);
}

ToolOutcome mcp_tool_call(DbHandle const& handle, std::string_view name, std::string_view arguments)
{
    auto servers = mcp_servers_for_agent(handle);
    auto target = resolve_mcp_tool(name, servers);
    if (!target) {
        std::string names;
        for (auto const& server : servers) {
            if (!names.empty())
                names += "、";
            names += server.name;
        }
        return { fmt::format("没有叫 {} 的外部工具：它所属的服务器可能被停用或删掉了。当前可用的服务器：{}", name,
                     names.empty() ? "（无）" : names),
            false };
    }
    bool listed = false;
    auto const& server = servers[target->server_index];
    for (auto const& tool : server.tools)
        listed = listed || tool.name == target->tool;
    // A name missing from the server's own list is answered here, before anything is sent to the
    // server.
    if (!listed)
        return {
            fmt::format(
                "服务器「{}」的清单里没有 {}。它可能刚升级过，请到设置里对这台服务器点一次「连接并读取工具」再试。",
                server.name, target->tool),
            false
        };
    auto parsed = parse_json_strict(arguments);
    // Blank, malformed or non-object arguments are sent as an empty object, unlike
    // `arguments_object`, which reports them.
    Json object = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    auto result = mcp_call_tool(server, target->tool, object);
    if (!result)
        return { result.error(), false };
    return { std::move(result->text), !result->is_error };
}

} // namespace

std::optional<BuiltinTool> builtin_tool(std::string_view name)
{
    for (auto const& row : BUILTIN_TOOLS) {
        if (row.name == name)
            return row;
    }
    return std::nullopt;
}

bool is_web_tool(std::string_view name)
{
    return name == "web_fetch" || name == "web_search" || name == "oil_price";
}

bool register_agent_tool(
    std::string_view name, AgentToolBody body, AgentToolConfirmRule confirm, AgentToolPrepare prepare)
{
    // A name must have a table row, since its description and schema come from there. Registering
    // the same name again replaces the earlier body and both hooks.
    if (!builtin_tool(name) || !body)
        return false;
    std::unique_lock guard(g_tools_lock);
    g_tools.insert_or_assign(std::string(name), Registered { std::move(body), std::move(confirm), std::move(prepare) });
    return true;
}

void unregister_agent_tool(std::string_view name)
{
    std::unique_lock guard(g_tools_lock);
    // Erases through the iterator because erasing directly by `string_view` needs C++23. An
    // unknown name is ignored.
    if (auto found = g_tools.find(name); found != g_tools.end())
        g_tools.erase(found);
}

bool agent_tool_registered(std::string_view name)
{
    std::shared_lock guard(g_tools_lock);
    return g_tools.find(name) != g_tools.end();
}

// Walks the table rather than the map, so the result keeps the table's order instead of the map's
// alphabetical one.
std::vector<BuiltinTool> registered_builtin_tools()
{
    std::vector<BuiltinTool> rows;
    std::shared_lock guard(g_tools_lock);
    for (auto const& row : BUILTIN_TOOLS) {
        if (g_tools.find(row.name) != g_tools.end())
            rows.push_back(row);
    }
    return rows;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool)
{
    return fmt::format("{}{}__{}", MCP_PREFIX, server, tool);
}

// The web switch hides only the built-in web tools; MCP tools are listed whatever its value. A
// built-in row whose schema does not parse is left out instead of failing the whole list.
std::vector<ToolDef> build_tool_list(std::span<McpServer const> servers, bool web_enabled)
{
    std::vector<ToolDef> tools;
    for (auto const& row : registered_builtin_tools()) {
        if (!web_enabled && is_web_tool(row.name))
            continue;
        auto schema = parse_json_strict(row.schema);
        if (!schema)
            continue;
        tools.push_back(ToolDef { std::string(row.name), std::string(row.description), std::move(*schema) });
    }
    for (auto const& server : servers) {
        for (auto const& tool : server.tools) {
            auto trimmed = trim_white_space(tool.description);
            auto description = trimmed.empty() ? fmt::format("外部工具（来自 MCP 服务器「{}」）", server.name)
                                               : fmt::format("[{}] {}", server.name, trimmed);
            tools.push_back(ToolDef { mcp_tool_name(server.name, tool.name), std::move(description), tool.schema });
        }
    }
    return tools;
}

// Reverses `mcp_tool_name` by trying each server's full prefix, not by splitting at `__`, so
// either name may contain underscores. With a server `files`, `mcp__files__read` loses the 12
// characters `mcp__files__` and gives `read`. The first matching server in list order wins, and a
// name with nothing after the prefix does not match. The returned index is valid only for the same
// `servers` list.
std::optional<McpTarget> resolve_mcp_tool(std::string_view name, std::span<McpServer const> servers)
{
    if (!name.starts_with(MCP_PREFIX))
        return std::nullopt;
    for (std::size_t index = 0; index < servers.size(); ++index) {
        auto prefix = fmt::format("{}{}__", MCP_PREFIX, servers[index].name);
        if (name.size() > prefix.size() && name.starts_with(prefix))
            return McpTarget { index, std::string(name.substr(prefix.size())) };
    }
    return std::nullopt;
}

bool tool_needs_confirm(std::string_view name, std::string_view arguments, std::span<McpServer const> servers)
{
    if (auto row = builtin_tool(name)) {
        // A row without a body is not offered and runs nothing: its call answers that there is no such tool.
        auto body = registered(name);
        if (!body)
            return false;
        // A registered rule overrides the table's flag in both directions and can decide by the
        // arguments, so one tool may run freely for some calls and wait for others.
        if (body->confirm)
            return body->confirm(arguments);
        return row->needs_confirm;
    }
    if (name.starts_with(MCP_PREFIX)) {
        auto target = resolve_mcp_tool(name, servers);
        // An MCP name that matches no server asks for confirmation; a resolved one skips it only
        // if its server has `auto_approve`.
        return !target || !servers[target->server_index].auto_approve;
    }
    // Unknown names need no confirmation because dispatch only answers them with the list of
    // available tools.
    return false;
}

// Keeps the calls in order up to `MAX_CALLS_PER_ROUND` and stops right after the first that needs
// confirmation, so such a call is always the last one taken. If only the second of three calls
// needs it, the first two are returned and the third is dropped.
std::vector<ToolCall> select_round_calls(std::vector<ToolCall> const& calls, std::span<McpServer const> servers)
{
    std::vector<ToolCall> taken;
    for (auto const& call : calls) {
        if (taken.size() == MAX_CALLS_PER_ROUND)
            break;
        taken.push_back(call);
        if (tool_needs_confirm(call.name, call.arguments, servers))
            break;
    }
    return taken;
}

std::string unknown_tool_text(std::string_view name)
{
    std::string names;
    for (auto const& row : registered_builtin_tools()) {
        if (!names.empty())
            names += "、";
        names += row.name;
    }
    return fmt::format("没有叫 {} 的工具。可用的内置工具：{}", name, names);
}

// Scopes nest: each remembers the source it replaced and restores it on destruction, so they must
// end in reverse order on the thread that created them. The thread-local points at this object's
// own member, so the object must stay where it was built.
TurnTextScope::TurnTextScope(TurnTextSource source)
    : m_source(std::move(source))
    , m_previous(t_turn_texts)
{
    t_turn_texts = &m_source;
}

TurnTextScope::~TurnTextScope()
{
    t_turn_texts = m_previous;
}

TurnGivenTexts turn_given_texts()
{
    // Covers both no scope and a scope holding an empty source; either gives an empty result.
    if (!t_turn_texts || !*t_turn_texts)
        return {};
    return (*t_turn_texts)();
}

bool agent_call_allowed()
{
    return t_call_allowed;
}

// Parses twice to single out one fault: text that fails strictly but passes once duplicates are
// tolerated, such as `{"id":1,"id":2}`, is refused. Blank text and other malformed JSON return
// nothing here and are left to whoever reads the arguments next.
std::optional<std::string> duplicate_key_refusal(std::string_view arguments)
{
    if (is_blank(arguments))
        return std::nullopt;
    auto strict = parse_json_strict(arguments);
    if (strict || !parse_json_strict(arguments, { .refuse_duplicate_keys = false }))
        return std::nullopt;
    return fmt::format("工具入参里有重复的键（{}），没有执行。每个参数只写一次。", strict.error());
}

// Gives the arguments to keep for a call that waits for the user. The tool's `prepare` hook may
// rewrite or reject them; without one they pass through unchanged.
Result<std::string> waiting_call_arguments(std::string_view name, std::string_view arguments)
{
    if (auto refusal = duplicate_key_refusal(arguments))
        return fail(std::move(*refusal));
    auto body = registered(name);
    if (!body || !body->prepare)
        return std::string(arguments);
    return body->prepare(arguments);
}

ToolOutcome dispatch_agent_tool(
    DbHandle const& handle, std::string_view name, std::string_view arguments, ToolApproval approval)
{
    // Runs before the branch on tool kind, so built-in and MCP calls are both covered.
    if (auto refusal = duplicate_key_refusal(arguments))
        return ToolOutcome::failed(std::move(*refusal));
    if (auto body = registered(name)) {
        // The destructor clears the flag even if the body throws, so an approval cannot carry over
        // to the next call on this thread.
        struct AllowedScope {
            explicit AllowedScope(bool allowed) { t_call_allowed = allowed; }
            ~AllowedScope() { t_call_allowed = false; }
        } scope(approval == ToolApproval::Allowed);
        return body->body(handle, arguments);
    }
    if (name.starts_with(MCP_PREFIX))
        return mcp_tool_call(handle, name, arguments);
    return { unknown_tool_text(name), false };
}

std::string args_preview(std::string_view arguments)
{
    return truncate_with_ellipsis(trim_white_space(arguments), 160, "…");
}

// A string argument, trimmed; nothing when it is missing.
static Result<std::optional<std::string>> string_argument(
    std::string_view arguments, std::string_view key, BlankArgument blank)
{
    auto object = TRY(arguments_object(arguments));
    auto found = object.find(key);
    if (found == object.end())
        return std::optional<std::string>();
    // An explicit JSON null counts as present and is refused here; only an absent key gives the
    // empty optional.
    if (!found->is_string())
        return fail(fmt::format("参数 {} 必须是字符串", key));
    auto text = trim_white_space(found->get_ref<std::string const&>());
    if (text.empty() && blank == BlankArgument::Refused)
        return fail(fmt::format("参数 {} 不能为空", key));
    return std::optional<std::string>(text);
}

Result<std::optional<std::string>> arg_optional_str(std::string_view arguments, std::string_view key)
{
    return string_argument(arguments, key, BlankArgument::Refused);
}

Result<std::string> arg_str(std::string_view arguments, std::string_view key, BlankArgument blank)
{
    auto text = TRY(string_argument(arguments, key, blank));
    if (!text)
        return fail(fmt::format("缺少参数 {}", key));
    return std::move(*text);
}

Result<std::int64_t> arg_int(std::string_view arguments, std::string_view key)
{
    auto object = TRY(arguments_object(arguments));
    auto found = object.find(key);
    if (found == object.end())
        return fail(fmt::format("缺少参数 {}", key));
    auto const& value = *found;
    // In nlohmann JSON `is_number_integer` is also true for unsigned values, so those are excluded
    // here and range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // A larger value, such as 9223372036854775808, falls through to the error below instead of
        // wrapping to a negative number.
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    }
    if (value.is_number())
        return fail(fmt::format("参数 {} 必须是整数，收到的是：{}", key, json_compact(value)));
    // Models sometimes quote numbers, so `" 12 "` is read as 12. A JSON number with a fraction
    // part, even `3.0`, has already been refused above.
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (auto number = parse_decimal_i64(trim_white_space(text)))
            return *number;
        return fail(fmt::format("参数 {} 必须是整数，收到的是：{}", key, text));
    }
    return fail(fmt::format("参数 {} 必须是整数", key));
}

// Only a literal JSON `true` counts. A missing key, the string `"true"`, the number 1 and
// unparsable arguments all read as false, with no error reported.
bool arg_bool(std::string_view arguments, std::string_view key)
{
    auto parsed = parse_json_strict(arguments);
    if (!parsed || !parsed->is_object())
        return false;
    auto found = parsed->find(key);
    return found != parsed->end() && found->is_boolean() && found->get<bool>();
}

} // namespace Quill
