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
inline constexpr int MCP_MAX_LIST_PAGES = 10;
// Redirects within the server's origin followed for one request; one to another origin is refused.
inline constexpr int MCP_MAX_REDIRECTS = 5;
inline constexpr std::size_t MCP_TOOL_TEXT_SCALARS = 8000;

// One live session with a server (a child process or an HTTP session id).
struct McpConnection;

class McpConnectionMap {
public:
    McpConnectionMap();
    ~McpConnectionMap();
    McpConnectionMap(McpConnectionMap&&) noexcept;
    McpConnectionMap& operator=(McpConnectionMap&&) noexcept;

    bool contains(std::string const& id) const { return m_connections.contains(id); }
    std::size_t size() const { return m_connections.size(); }

private:
    friend class McpSessions;
    std::map<std::string, std::unique_ptr<McpConnection>> m_connections;
};

// Access to the process-wide connection map: held for a whole exchange, so all MCP traffic is serial.
class McpConnectionsGuard {
public:
    McpConnectionMap& map() { return *m_map; }
    McpConnectionsGuard(McpConnectionsGuard&&) = default;
    // Closes the connections whose drop was asked for while the lock was held, then lets the lock go.
    ~McpConnectionsGuard();

private:
    friend McpConnectionsGuard mcp_connections_lock();
    McpConnectionsGuard(std::unique_lock<std::timed_mutex> lock, McpConnectionMap* map)
        : m_lock(std::move(lock))
        , m_map(map)
    {
    }
    std::unique_lock<std::timed_mutex> m_lock;
    McpConnectionMap* m_map;
};

// Waits for the lock. Connections whose drop was asked for while the lock was held are closed first.
McpConnectionsGuard mcp_connections_lock();

// One request: connects and initialises when the map has no connection for the server, sends, and answers the
// reply's result. Any failure after the connection exists removes and closes it.
Result<Json> mcp_request(
    McpConnectionMap& map, McpServer const& server, std::string_view method, Json params, McpTimeout timeout);

// Ends the server's live connection. Never waits for the lock: while an exchange holds it, the id is noted and the
// next holder closes that connection before it uses the map.
void mcp_connection_drop(std::string_view id);

// At exit: kills every child's process group at once, then waits at most `lock_wait` for the lock and closes every
// connection; without the lock the children are dead anyway and their exchange ends on its own.
void mcp_connections_close_all(McpTimeout lock_wait = std::chrono::seconds(2));

// For tests only: the time-out of `initialize` (MCP_INITIALIZE_TIMEOUT otherwise).
void set_mcp_initialize_timeout_for_testing(McpTimeout timeout);

// Parts of the exchange that read what a server sends.
Result<Json> mcp_reply_result(Json const& reply, std::string_view method);
std::vector<Json> mcp_parse_event_stream(std::string_view body);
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

// One `tools/list` page into `tools` (the name rule, later duplicates win); answers the next cursor, if any.
std::optional<std::string> mcp_read_tool_page(Json const& result, std::vector<ToolDef>& tools);
// Every page, at most 10 requests, with the lock held by the caller.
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
