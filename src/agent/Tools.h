#pragma once

#include "agent/Records.h"
#include "ai/Chat.h"
#include "mcp/Store.h"
#include "storage/Database.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The assistant's tools: the fixed table of built-in tools, the registration point where each module adds the
// bodies of its rows, the list offered to the model, the confirmation rule and the dispatcher.

struct BuiltinTool {
    std::string_view name;
    // What the model reads; tools that wait for the user's Allow say "需要用户确认".
    std::string_view description;
    // A JSON object schema with "additionalProperties" false, as text.
    std::string_view schema;
    bool needs_confirm { false };
};

inline constexpr std::size_t BUILTIN_TOOL_COUNT = 34;
extern std::array<BuiltinTool, BUILTIN_TOOL_COUNT> const BUILTIN_TOOLS;

std::optional<BuiltinTool> builtin_tool(std::string_view name);
bool is_web_tool(std::string_view name);

// --- Registration ---------------------------------------------------------------------------------------------
//
// A module gives a row of BUILTIN_TOOLS its body once, at start-up (a feature's register_commands), with
//
//     register_agent_tool("create_note", [](DbHandle const& db, std::string_view args) -> ToolOutcome { … });
//
// The body reads its arguments with `arg_str` / `arg_int` / `arg_bool`, opens its own connections from the handle
// and answers a ToolOutcome (ok false for argument errors, refusals and failures); it never throws. The optional
// confirmation rule replaces the row's fixed flag for one call, from that call's arguments. A row without a body
// is neither offered to the model nor counted, and its name is answered like an unknown tool.

using AgentToolBody = std::function<ToolOutcome(DbHandle const& handle, std::string_view arguments)>;
using AgentToolConfirmRule = std::function<bool(std::string_view arguments)>;
// Turns the arguments of a call that is about to wait for the Allow into what will run: the paths resolved, so the
// user allows what is shown and the body, after the Allow, runs on exactly that. A failure refuses the call.
using AgentToolPrepare = std::function<Result<std::string>(std::string_view arguments)>;

// False (and nothing registered) for a name that is not a row of BUILTIN_TOOLS. A second registration replaces the
// first.
bool register_agent_tool(
    std::string_view name, AgentToolBody body, AgentToolConfirmRule confirm = {}, AgentToolPrepare prepare = {});
void unregister_agent_tool(std::string_view name);
bool agent_tool_registered(std::string_view name);

// The rows with a body, in table order.
std::vector<BuiltinTool> registered_builtin_tools();

// --- Offering and confirming ----------------------------------------------------------------------------------

// The registered built-in tools (without the web group while the switch is off), then the tools of the enabled
// servers in their order, named "mcp__{server}__{tool}".
std::vector<ToolDef> build_tool_list(std::span<McpServer const> servers, bool web_enabled);
std::string mcp_tool_name(std::string_view server, std::string_view tool);

struct McpTarget {
    // The server's place in the list that was searched; an index, so the answer never outlives what it points to.
    std::size_t server_index { 0 };
    std::string tool;
};
// The server an "mcp__" name goes to: the first server, in the given order, whose "mcp__{name}__" is a prefix of
// the name with something after it. The dispatcher and the confirmation rule both resolve through this.
std::optional<McpTarget> resolve_mcp_tool(std::string_view name, std::span<McpServer const> servers);

// A built-in row with a body: its rule or flag; without one, false (it is not offered and runs nothing). An "mcp__"
// name: false only when it resolves to a server with auto-approve on.
// Anything else: false (the dispatcher answers that no such tool exists).
bool tool_needs_confirm(std::string_view name, std::string_view arguments, std::span<McpServer const> servers);

// The texts an address may come from without asking, read anew at each ask. The run loop sets the source for the
// time it judges and runs the calls of a turn, on its own thread; without a source nothing counts as given.
struct TurnGivenTexts {
    // What the person wrote in the thread being run.
    std::vector<std::string> written;
    // The answers of its web searches that returned results. They also repeat the query the model chose, so only
    // the result addresses in them count.
    std::vector<std::string> searched;
};
using TurnTextSource = std::function<TurnGivenTexts()>;
class TurnTextScope {
public:
    explicit TurnTextScope(TurnTextSource source);
    ~TurnTextScope();
    TurnTextScope(TurnTextScope const&) = delete;
    TurnTextScope& operator=(TurnTextScope const&) = delete;

private:
    TurnTextSource m_source;
    TurnTextSource const* m_previous;
};
TurnGivenTexts turn_given_texts();

inline constexpr std::size_t MAX_CALLS_PER_ROUND = 4;
// The reply's calls in order, at most four, ending right after the first one that needs confirmation.
std::vector<ToolCall> select_round_calls(std::vector<ToolCall> const& calls, std::span<McpServer const> servers);

// --- Running --------------------------------------------------------------------------------------------------

// Whether the call runs after the user's Allow.
enum class ToolApproval {
    None,
    Allowed,
};
ToolOutcome dispatch_agent_tool(DbHandle const& handle, std::string_view name, std::string_view arguments,
    ToolApproval approval = ToolApproval::None);
// Inside a tool body: whether the user allowed the call being run (what was shown, see AgentToolPrepare).
bool agent_call_allowed();

// The refusal of arguments that name one key twice in an object: a reader would take one value and the text shown
// to the user may show the other. None for anything else (other faults are the body's to answer).
std::optional<std::string> duplicate_key_refusal(std::string_view arguments);

// The arguments to store and show for a call about to wait for the Allow: the tool's prepare step, else as given.
Result<std::string> waiting_call_arguments(std::string_view name, std::string_view arguments);

// Argument readers shared by every tool body. Each parses the whole arguments text.
// A string argument, trimmed; missing, not a string, or (unless `blank` allows it) blank, it is refused.
enum class BlankArgument {
    Refused,
    Allowed,
};
Result<std::string> arg_str(
    std::string_view arguments, std::string_view key, BlankArgument blank = BlankArgument::Refused);
// As arg_str, but a missing argument is nothing rather than a refusal.
Result<std::optional<std::string>> arg_optional_str(std::string_view arguments, std::string_view key);
Result<std::int64_t> arg_int(std::string_view arguments, std::string_view key);
bool arg_bool(std::string_view arguments, std::string_view key);
// Trimmed, at most 160 characters, "…" when cut.
std::string args_preview(std::string_view arguments);

// The text for a name that is no registered tool and not an "mcp__" name.
std::string unknown_tool_text(std::string_view name);

} // namespace Quill
