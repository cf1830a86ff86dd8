#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "mcp/Store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr char const* MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr char const* MCP_CLIENT_NAME = "personal-quillstrand";
inline constexpr char const* MCP_CLIENT_VERSION = "1.0";
inline constexpr char const* MCP_USER_AGENT = "personal-quillstrand/1.0";

using McpTimeout = std::chrono::milliseconds;
inline constexpr McpTimeout MCP_INITIALIZE_TIMEOUT = std::chrono::seconds(20);
inline constexpr McpTimeout MCP_LIST_TIMEOUT = std::chrono::seconds(20);
inline constexpr McpTimeout MCP_CALL_TIMEOUT = std::chrono::seconds(120);
// The default overall time-out of the HTTP clients; every request sets its own.
inline constexpr McpTimeout MCP_HTTP_DEFAULT_TIMEOUT = std::chrono::seconds(30);
// Largest HTTP response body read from a server.
inline constexpr std::size_t MCP_MAX_HTTP_BODY_BYTES = 32u << 20;
// The most one message may build when read (see JSON_ITEMS_PER_VALUE): a tool list of MCP_MAX_TOOLS with their
// schemas, or a tool's structured result, fits many times over.
inline constexpr std::uint64_t MCP_BUILD_ITEMS = 2u << 20;
inline constexpr int MCP_MAX_LIST_PAGES = 10;
// The most tools one server may list: real servers list tens; every later turn sends them all to the model.
inline constexpr std::size_t MCP_MAX_TOOLS = 1000;
// Redirects within the server's origin followed for one request; one to another origin is refused.
inline constexpr int MCP_MAX_REDIRECTS = 5;
inline constexpr std::size_t MCP_TOOL_TEXT_SCALARS = 8000;
// How often a call waiting for a stdio server's reply looks at the stop of the turn it serves (Net::AbortScope); a
// stopped call fails with MCP_STOPPED_TEXT and its connection is closed.
inline constexpr McpTimeout MCP_STOP_SLICE = std::chrono::milliseconds(200);
inline constexpr std::string_view MCP_STOPPED_TEXT = "已停止：用户点了停止，没有等这个 MCP 请求的结果。";
// Lines of a stdio server's output that are not JSON logged per connection; the rest are dropped unlogged.
inline constexpr std::uint64_t MCP_LOGGED_NOISE_LINES = 20;

// One live session with a server (a child process or an HTTP session id), and its place in the map.
struct McpConnection;
struct McpSlot;

class McpConnectionMap {
public:
    McpConnectionMap();
    ~McpConnectionMap();
    McpConnectionMap(McpConnectionMap&&) noexcept;
    McpConnectionMap& operator=(McpConnectionMap&&) noexcept;

    // Whether the server has a slot (a live connection, or one being made).
    bool contains(std::string const& id) const;
    std::size_t size() const;

private:
    friend class McpSessionsAccess;
    std::map<std::string, std::shared_ptr<McpSlot>> m_slots;
};

// Access to the process-wide connection map. The map's own lock is taken only to find or change a server's slot;
// an exchange holds its server's lock alone, so one server's slow call never holds up another server.
class McpConnectionsGuard {
public:
    McpConnectionMap& map() { return *m_map; }

private:
    friend McpConnectionsGuard mcp_connections_lock();
    explicit McpConnectionsGuard(McpConnectionMap* map)
        : m_map(map)
    {
    }
    McpConnectionMap* m_map;
};

// The map (made on first use).
McpConnectionsGuard mcp_connections_lock();

// One request: connects and initialises when the server has no live connection, sends, and answers the reply's
// result. Waits only for another exchange with the same server (and gives up at a stop, see MCP_STOP_SLICE). Any
// failure after the connection exists removes and closes it.
Result<Json> mcp_request(
    McpConnectionMap& map, McpServer const& server, std::string_view method, Json params, McpTimeout timeout);

// Ends the server's live connection. Never waits: a connection in an exchange is closed by that exchange when it
// ends, and the next request starts a new one.
void mcp_connection_drop(std::string_view id);

// At exit: kills every child's process group at once, then waits at most `lock_wait` in all for the connections'
// locks and closes them; a connection still in an exchange has a dead child, and that exchange ends on its own.
void mcp_connections_close_all(McpTimeout lock_wait = std::chrono::seconds(2));

// For tests only: the time-out of `initialize` (MCP_INITIALIZE_TIMEOUT otherwise).
void set_mcp_initialize_timeout_for_testing(McpTimeout timeout);

// Parts of the exchange that read what a server sends.
Result<Json> mcp_reply_result(Json const& reply, std::string_view method);
// The messages of an event stream's events, all charged to `budget` (null: a budget for the whole of `body`), so
// that many events together build no more than one message of their size may.
std::vector<Json> mcp_parse_event_stream(std::string_view body, BuildBudget* budget = nullptr);
std::string mcp_excerpt(std::string_view text);

// What an HTTP response holds as messages: none for 202 and a blank body, an event stream, or JSON (an array gives
// its elements).
struct McpHttpAnswer {
    std::uint16_t status { 0 };
    std::optional<std::string> content_type;
    std::string body;
};
Result<std::vector<Json>> mcp_http_messages(std::string_view server_name, McpHttpAnswer const& answer);
// The first message that is an object with this integer id.
std::optional<Json> mcp_select_reply(std::vector<Json> const& messages, std::uint64_t id);

// One `tools/list` page into `tools` (the name rule, later duplicates win); answers the next cursor, if any. More than
// MCP_MAX_TOOLS distinct tools in all is refused.
Result<std::optional<std::string>> mcp_read_tool_page(Json const& result, std::vector<ToolDef>& tools);
// Every page, at most 10 requests.
Result<std::vector<ToolDef>> mcp_list_tools(McpConnectionMap& map, McpServer const& server);

struct McpToolOutcome {
    std::string text;
    bool is_error { false };
};
McpToolOutcome mcp_tool_result_text(Json const& result);

// Calls a tool on behalf of the assistant: fills the secret values, takes the lock, `tools/call` within 120 s.
Result<McpToolOutcome> mcp_call_tool(
    McpServer const& server, std::string_view tool, Json const& arguments, McpTimeout timeout = MCP_CALL_TIMEOUT);

} // namespace Quill
