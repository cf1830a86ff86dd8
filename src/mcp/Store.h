#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "common/Result.h"
#include "common/ToolDef.h"
#include "storage/Database.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The input schema of a tool that declares none.
Json default_tool_schema();

// How to reach a server and what the user decided about it: what `mcp_server_save` takes (as its draft) and the
// first half of every row.
struct McpServerSettings {
    std::string id {};
    std::string name {};
    std::string transport {};
    std::string command {};
    std::vector<std::string> args {};
    std::map<std::string, std::string> env {};
    std::string url {};
    std::map<std::string, std::string> headers {};
    bool enabled { true };
    bool auto_approve { false };
};

// One row of `mcp_server`. Header and environment values are secrets: rows keep the names with empty values and the
// values live in the credential store (`mcp_header_values` fills them in for the code that connects).
struct McpServer : McpServerSettings {
    std::vector<ToolDef> tools {};
    bool last_ok { false };
    std::string last_error {};
    std::int64_t last_tried { 0 };
};

Json tool_def_json(ToolDef const& tool);
// The record as the interface sees it, keys in declared order. Values are written as they are: answers go through
// `without_secret_values` first.
Json mcp_server_json(McpServer const& server);
// The same record with every header and environment value replaced by the empty text.
McpServer without_secret_values(McpServer server);

// Lenient readers of the stored JSON columns: anything but the expected shape reads as empty, never as an error.
std::vector<std::string> decode_string_list(std::string_view text);
std::map<std::string, std::string> decode_string_map(std::string_view text);
std::vector<ToolDef> decode_tools(std::string_view text);
std::string encode_tools(std::vector<ToolDef> const& tools);

DbResult<std::vector<McpServer>> mcp_servers_all(Connection const& connection);
DbResult<std::vector<McpServer>> mcp_servers_enabled(Connection const& connection);
DbResult<std::optional<McpServer>> mcp_server_by_id(Connection const& connection, std::string_view id);

// The credential entries of one server: header values ("mcp:" + id) and environment values ("mcp-env:" + id), each
// a JSON object of name to value, scoped to the active account.
std::string mcp_header_account(std::string_view id);
std::string mcp_env_account(std::string_view id);
// The stored secret map of an entry, or none when nothing is stored (a damaged entry reads as an empty map).
ErrorOr<std::optional<std::map<std::string, std::string>>> mcp_secret_map(std::string_view account);

// The record with its header and environment values filled in from the credential store. A server without an entry
// keeps the values of its column (a row written before the values moved to the credential store).
ErrorOr<McpServer> mcp_header_values(McpServer server);

// The server-name rule: trimmed, ASCII capitals lowered, every run of other characters one "_", no "_" at either end.
std::string sanitize_name(std::string_view text);

// A probe's outcome into the row: a tool list (last_ok 1) or an error text (last_ok 0, the text cut to 300
// characters, the tools of the last good probe kept).
using ProbeOutcome = Result<std::vector<ToolDef>>;
DbResult<void> mcp_probe_store(Connection const& connection, std::string_view id, ProbeOutcome const& outcome);

// What `mcp_server_save` takes.
using McpDraft = McpServerSettings;

// Strict reading of a draft argument: required `name` and `transport`, typed optional fields, other keys ignored.
Result<McpDraft> read_mcp_draft(Json const& value);

// Validates and writes a draft (insert or update, secrets into the credential store) and answers the row read back.
// `now` gives the clock for new ids and `created_at`.
ErrorOr<McpServer> mcp_server_save_row(Connection const& connection, McpDraft const& draft, std::int64_t now);
// Removes the row and both credential entries.
ErrorOr<void> mcp_server_delete_row(Connection const& connection, std::string_view id);

// {"servers": [...], "enabledToolCount": n}, values emptied.
Json mcp_servers_answer(std::vector<McpServer> const& servers);

} // namespace Quill
