#include "mcp/Client.h"

#include "common/JsonMember.h"
#include "common/StderrLine.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "mcp/StdioChild.h"
#include "net/HttpClientPair.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <set>
#include <unordered_map>

namespace Quill {

struct McpConnection {
    // A stdio connection has its child; an HTTP one its clients and the session id the server gave.
    std::unique_ptr<StdioChild> child;
    std::optional<Net::HttpClientPair> clients;
    std::optional<std::string> session_id;
    // The protocol revision agreed in `initialize`, sent with every later HTTP request.
    std::optional<std::string> protocol_version;
    std::uint64_t next_id { 1 };
    // The last stdio exchange ended at its deadline.
    bool timed_out { false };
    // Lines of standard output that were not JSON, so far: only the first few are logged.
    std::uint64_t ignored_lines { 0 };

    void close()
    {
        if (child)
            child->stop();
        session_id.reset();
    }
};

// A server's place in the map: its live connection (none until the first request connects) and the lock of the one
// exchange that may use it at a time.
struct McpSlot {
    std::timed_mutex busy;
    // Guarded by `busy`.
    std::unique_ptr<McpConnection> live;
    // Taken out of the map (dropped, failed, or the program ends): whoever holds `busy` next closes the connection.
    std::atomic<bool> dropped { false };
};

// The map's owner inside this file: the only code that touches its slots.
class McpSessionsAccess {
public:
    static auto& slots(McpConnectionMap& map) { return map.m_slots; }
};

McpConnectionMap::McpConnectionMap() = default;
McpConnectionMap::~McpConnectionMap() = default;
McpConnectionMap::McpConnectionMap(McpConnectionMap&&) noexcept = default;
McpConnectionMap& McpConnectionMap::operator=(McpConnectionMap&&) noexcept = default;

namespace {

constexpr std::size_t EXCERPT_SCALARS = 120;

// A member that is a string.
std::string const* text_member(Json const& value, char const* key)
{
    auto const* found = json_member(value, key);
    return found && found->is_string() ? &found->get_ref<std::string const&>() : nullptr;
}

// What one answer of the server may build, however many messages it holds: within MCP_BUILD_ITEMS.
BuildLimits answer_build_limits(std::size_t text_size)
{
    return json_build_limits(text_size, MCP_BUILD_ITEMS);
}

// How a server's message is read: a repeated key, the last one wins; within MCP_BUILD_ITEMS.
JsonReadOptions message_reading(std::size_t text_size)
{
    return { .refuse_duplicate_keys = false, .build = answer_build_limits(text_size) };
}

struct Sessions {
    // Held only to find, add or remove a server's slot, never across an exchange.
    std::mutex lock;
    std::optional<McpConnectionMap> map;
};

Sessions& sessions()
{
    // Never destroyed: the exit path may still use it while static objects go away.
    static auto* instance = new Sessions();
    return *instance;
}

std::atomic<std::int64_t> g_initialize_timeout_ms { MCP_INITIALIZE_TIMEOUT.count() };

McpTimeout initialize_timeout()
{
    return McpTimeout(g_initialize_timeout_ms.load());
}

std::string seconds_text(McpTimeout timeout)
{
    if (timeout.count() % 1000 == 0)
        return std::to_string(timeout.count() / 1000);
    return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000.0);
}

std::string timeout_text(std::string_view method, McpTimeout timeout)
{
    return fmt::format("MCP 请求 {} 超时（{} 秒没回应）", method, seconds_text(timeout));
}

// The reply to request `id`: an object with that integer id. A message with a method is the server's own request
// (sampling, roots, elicitation), whose ids count independently of ours and may well equal one of them.
bool is_reply_to(Json const& message, std::uint64_t id)
{
    auto const* found = json_member(message, "id");
    if (!found || message.contains("method"))
        return false;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>() == id;
    if (found->is_number_integer())
        return found->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
    return false;
}

Json request_message(std::uint64_t id, std::string_view method, Json params)
{
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

Json notification_message(std::string_view method)
{
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = Json::object();
    return message;
}

// The end of a server's standard error, for the message that says it exited: usually its reason.
std::string error_output_note(std::string_view tail)
{
    auto readable = utf8_lossy(tail);
    auto text = trim_white_space(readable);
    if (text.empty())
        return {};
    return fmt::format("\n它最后的错误输出：\n{}", text);
}

Result<Json> stdio_exchange(McpConnection& connection, std::string_view method, Json params, McpTimeout timeout)
{
    auto id = connection.next_id++;
    // The compact writer never puts a line break inside the message.
    auto line = json_compact(request_message(id, method, std::move(params))) + "\n";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    if (auto written = connection.child->write_all(line, deadline, timed_out); !written) {
        connection.timed_out = timed_out;
        if (timed_out)
            return fail(timeout_text(method, timeout));
        return fail(fmt::format("往 MCP 服务器写请求失败（{}）：{}", method, written.error()));
    }
    for (;;) {
        // In slices, so a stop of the turn this call serves is seen while the server stays silent.
        if (Net::AbortScope::requested())
            return fail(std::string(MCP_STOPPED_TEXT));
        auto slice_end = std::min(deadline, std::chrono::steady_clock::now() + MCP_STOP_SLICE);
        auto received = connection.child->channel().receive_until(slice_end);
        if (received.status == LineChannel::Status::Timeout && slice_end < deadline)
            continue;
        switch (received.status) {
        case LineChannel::Status::Timeout:
            connection.timed_out = true;
            return fail(timeout_text(method, timeout));
        case LineChannel::Status::Closed:
            return fail(fmt::format("MCP 服务器进程已经退出（{} 没等到结果）。检查启动命令是否还能跑。{}", method,
                error_output_note(connection.child->channel().error_tail())));
        case LineChannel::Status::Overflow:
            return fail(fmt::format("MCP 服务器的一行输出超过 16 MiB 上限（{} 没等到结果），连接已关闭。", method));
        case LineChannel::Status::Line:
            break;
        }
        auto parsed = parse_json_strict(received.line, message_reading(received.line.size()));
        if (!parsed) {
            // A server that prints without end would otherwise fill the log with a line for each of its own.
            auto ignored = ++connection.ignored_lines;
            if (ignored <= MCP_LOGGED_NOISE_LINES)
                write_stderr_line(fmt::format("[mcp] 忽略一行非 JSON 的 stdout：{}", mcp_excerpt(received.line)));
            if (ignored == MCP_LOGGED_NOISE_LINES)
                write_stderr_line(
                    fmt::format("[mcp] 这个服务器已有 {} 行非 JSON 的 stdout，之后的不再记录", MCP_LOGGED_NOISE_LINES));
            continue;
        }
        if (is_reply_to(*parsed, id))
            return std::move(*parsed);
    }
}

Result<void> stdio_notify(McpConnection& connection, std::string_view method)
{
    auto line = json_compact(notification_message(method)) + "\n";
    bool timed_out = false;
    auto written
        = connection.child->write_all(line, std::chrono::steady_clock::now() + MCP_INITIALIZE_TIMEOUT, timed_out);
    if (!written)
        return fail(fmt::format("往 MCP 服务器写通知失败：{}", timed_out ? "timed out" : written.error()));
    return {};
}

bool is_visible_ascii(std::string_view text)
{
    for (char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    }
    return true;
}

// Where a redirect answer sends the request: the new address when it keeps the origin, or the refusal that names
// it. The saved headers (keys, tokens) belong to the server's own origin and never go elsewhere.
Result<std::string> same_origin_redirect(
    McpServer const& server, std::string const& current, Net::HttpResponse const& response)
{
    auto location = response.header("Location");
    auto base = Url::parse(current);
    if (!location || !base)
        return fail(fmt::format("MCP 服务器「{}」返回 HTTP {}，却没有给出可用的新地址", server.name, response.status));
    auto target = base->resolve(trim_white_space(*location));
    if (!target)
        return fail(fmt::format("MCP 服务器「{}」转到的地址无法解析：{}", server.name, utf8_lossy(*location)));
    auto address = target->serialize();
    auto origin = url_origin(*target);
    if (!origin || origin != url_origin(*base))
        return fail(
            fmt::format("MCP 服务器「{}」把请求转到了另一个地址：{}。保存的请求头不会带到别的地址，所以没有跟随；"
                        "如果服务器搬了家，请在设置里改端点地址。",
                server.name, address));
    return address;
}

bool is_event_stream(Net::HttpResponse const& head)
{
    auto type = head.header("Content-Type");
    return head.status >= 200 && head.status <= 299 && type && is_visible_ascii(*type)
        && type->find("text/event-stream") != std::string_view::npos;
}

// The end of the last complete event of a stream (just past its blank line), or 0 when none is complete yet.
// Only the bytes from `from` on are searched: a chunk's caller passes where the text it has already searched ends
// (less the two bytes a separator may straddle), so an event that never ends is not searched again for every chunk,
// 16 s for one 32 MiB event.
std::size_t complete_events_end(std::string_view body, std::size_t from)
{
    auto fresh = body.substr(std::min(from, body.size()));
    auto plain = fresh.rfind("\n\n");
    auto crlf = fresh.rfind("\n\r\n");
    std::size_t end = 0;
    if (plain != std::string_view::npos)
        end = from + plain + 2;
    if (crlf != std::string_view::npos)
        end = std::max(end, from + crlf + 3);
    return end;
}

// The POST of one message, its answer read as it arrives. An event stream is read event by event, and the transfer
// ends at the reply to the request: a server may keep the stream open after it (keep-alive comments, its own
// notifications).
Result<std::vector<Json>> http_send(
    McpConnection& connection, McpServer const& server, Json const& message, McpTimeout timeout)
{
    std::optional<std::uint64_t> awaited;
    if (auto const* id = json_member(message, "id"); id && id->is_number_unsigned())
        awaited = id->get<std::uint64_t>();
    std::string url = server.url;
    Net::HttpResult response;
    std::string body;
    bool streaming = false;
    bool too_long = false;
    std::size_t events_read = 0;
    std::vector<Json> events;
    // What the events of one answer may build together, however many there are.
    std::optional<BuildBudget> events_budget;
    bool replied = false;
    for (int hop = 0;; ++hop) {
        // The client's own count stops one read past ours, so the limit below speaks first.
        auto request = Net::mcp_http_post(url, server.headers, json_compact(message), connection.session_id, timeout,
            Net::BodyLimit { MCP_MAX_HTTP_BODY_BYTES + Net::STREAMED_READ_SIZE });
        if (connection.protocol_version)
            request.header("MCP-Protocol-Version", *connection.protocol_version);
        body.clear();
        streaming = false;
        events_read = 0;
        events.clear();
        events_budget.emplace(answer_build_limits(MCP_MAX_HTTP_BODY_BYTES));
        Net::HttpBodySink sink {
            .on_head =
                [&](Net::HttpResponse const& head, std::optional<std::uint64_t>) {
                    // A redirect's body is not read.
                    if (head.status >= 300 && head.status <= 399 && head.header("Location"))
                        return false;
                    streaming = is_event_stream(head);
                    return true;
                },
            .on_chunk =
                [&](std::string_view chunk) {
                    if (chunk.size() > MCP_MAX_HTTP_BODY_BYTES - body.size()) {
                        too_long = true;
                        return false;
                    }
                    auto searched = body.size() - std::min<std::size_t>(body.size(), 2);
                    body.append(chunk);
                    if (!streaming || !awaited)
                        return true;
                    auto end = complete_events_end(body, std::max(events_read, searched));
                    if (end <= events_read)
                        return true;
                    // Only the events new in this chunk can be the reply: the earlier ones were looked at already.
                    auto first_new = events.size();
                    for (auto& event : mcp_parse_event_stream(
                             std::string_view(body).substr(events_read, end - events_read), &*events_budget))
                        events.push_back(std::move(event));
                    events_read = end;
                    replied = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(first_new), events.end(),
                        [&](Json const& event) { return is_reply_to(event, *awaited); });
                    return !replied;
                },
        };
        response = Net::send_streamed_with_proxy_fallback(*connection.clients, request, sink);
        if (!response || response->status < 300 || response->status > 399 || !response->header("Location"))
            break;
        if (hop == MCP_MAX_REDIRECTS)
            return fail(fmt::format("MCP 服务器「{}」转了太多次地址（超过 {} 次）", server.name, MCP_MAX_REDIRECTS));
        // The same request again, method and body included: an MCP endpoint takes nothing but the POST.
        url = TRY(same_origin_redirect(server, url, *response));
    }
    // A cut JSON-RPC body cannot be read as what the server meant: an over-long answer is a failure.
    if (too_long)
        return fail(
            fmt::format("读取 MCP 响应失败：response body larger than the limit of {} bytes", MCP_MAX_HTTP_BODY_BYTES));
    if (!response) {
        auto text = Net::error_chain_text(response.error());
        if (response.error().kind == Net::HttpErrorKind::Body)
            return fail(fmt::format("读取 MCP 响应失败：{}", text));
        return fail(fmt::format("连不上 MCP 服务器「{}」（{}）：{}", server.name, server.url, text));
    }
    if (auto session = response->header("Mcp-Session-Id"); session && is_visible_ascii(*session)) {
        auto trimmed = trim_white_space(*session);
        if (!trimmed.empty())
            connection.session_id = std::string(trimmed);
    }
    if (replied)
        return events;
    // The whole body is read again below: what was built of it so far goes first.
    events = {};
    McpHttpAnswer answer { response->status, {}, std::move(body) };
    if (auto type = response->header("Content-Type"))
        answer.content_type = std::string(*type);
    return mcp_http_messages(server.name, answer);
}

Result<Json> http_exchange(
    McpConnection& connection, McpServer const& server, std::string_view method, Json params, McpTimeout timeout)
{
    auto id = connection.next_id++;
    auto messages = TRY(http_send(connection, server, request_message(id, method, std::move(params)), timeout));
    auto reply = mcp_select_reply(messages, id);
    if (!reply)
        return fail(fmt::format("MCP 服务器没有返回 {} 的结果。它可能只支持流式响应，本轮暂不支持。", method));
    return std::move(*reply);
}

Result<Json> exchange(
    McpConnection& connection, McpServer const& server, std::string_view method, Json params, McpTimeout timeout)
{
    auto reply = connection.child ? TRY(stdio_exchange(connection, method, std::move(params), timeout))
                                  : TRY(http_exchange(connection, server, method, std::move(params), timeout));
    return mcp_reply_result(reply, method);
}

Result<void> initialize(McpConnection& connection, McpServer const& server)
{
    Json params = Json::object();
    params["protocolVersion"] = MCP_PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = Json { { "name", MCP_CLIENT_NAME }, { "version", MCP_CLIENT_VERSION } };
    auto result = TRY(exchange(connection, server, "initialize", std::move(params), initialize_timeout()));
    auto const* version = text_member(result, "protocolVersion");
    if (version && *version != MCP_PROTOCOL_VERSION)
        write_stderr_line(
            fmt::format("[mcp] {} 说协议版本是 {}（本客户端 {}）", server.name, *version, MCP_PROTOCOL_VERSION));
    // The server's answer is the revision in use; one that cannot be a header value leaves ours.
    connection.protocol_version
        = version && !version->empty() && is_visible_ascii(*version) ? *version : std::string(MCP_PROTOCOL_VERSION);
    if (connection.child)
        return stdio_notify(connection, "notifications/initialized");
    TRY(http_send(connection, server, notification_message("notifications/initialized"), MCP_INITIALIZE_TIMEOUT));
    return {};
}

Result<std::unique_ptr<McpConnection>> connect(McpServer const& server)
{
    auto connection = std::make_unique<McpConnection>();
    if (server.transport == "http") {
        // Redirects are followed here, not by the client, so that none takes the saved headers to another origin.
        auto clients = Net::build_http_clients(Net::HttpClientConfig {
            .user_agent = MCP_USER_AGENT, .timeout = MCP_HTTP_DEFAULT_TIMEOUT, .max_redirects = 0 });
        if (!clients)
            return fail(fmt::format("建立 HTTP 客户端失败：{}", Net::error_chain_text(clients.error())));
        connection->clients.emplace(std::move(*clients));
    } else if (server.transport == "stdio") {
        connection->child = TRY(StdioChild::start(StdioChild::Options {
            .server_name = server.name, .program = server.command, .args = server.args, .env = server.env }));
    } else {
        return fail(fmt::format("服务器「{}」的传输方式不合法：{}", server.name, server.transport));
    }
    if (auto initialised = initialize(*connection, server); !initialised) {
        connection->close();
        auto text = std::move(initialised).error();
        // A server that never answered its start-up often said why on its standard error; once it is stopped, the
        // reader has taken all of that.
        if (connection->child && connection->timed_out)
            text += error_output_note(connection->child->channel().error_tail());
        return fail(std::move(text));
    }
    return connection;
}

// Ends a slot's connection; the caller holds its `busy`.
void close_slot(McpSlot& slot)
{
    if (slot.live)
        slot.live->close();
    slot.live.reset();
}

// Takes the slot out of the map when it is still the server's, so the next request starts afresh; whoever waits
// for it sees `dropped` and looks again.
void retire_slot(std::string const& id, std::shared_ptr<McpSlot> const& slot)
{
    slot->dropped = true;
    auto& state = sessions();
    std::lock_guard lock(state.lock);
    if (!state.map)
        return;
    auto& slots = McpSessionsAccess::slots(*state.map);
    if (auto found = slots.find(id); found != slots.end() && found->second == slot)
        slots.erase(found);
}

std::shared_ptr<McpSlot> slot_for(McpConnectionMap& map, std::string const& id)
{
    std::lock_guard lock(sessions().lock);
    auto& slots = McpSessionsAccess::slots(map);
    auto found = slots.find(id);
    if (found == slots.end())
        found = slots.emplace(id, std::make_shared<McpSlot>()).first;
    return found->second;
}

bool is_tool_name(std::string_view name)
{
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool McpConnectionMap::contains(std::string const& id) const
{
    std::lock_guard lock(sessions().lock);
    return m_slots.contains(id);
}

std::size_t McpConnectionMap::size() const
{
    std::lock_guard lock(sessions().lock);
    return m_slots.size();
}

McpConnectionsGuard mcp_connections_lock()
{
    auto& state = sessions();
    std::lock_guard lock(state.lock);
    if (!state.map)
        state.map.emplace();
    return McpConnectionsGuard(&*state.map);
}

Result<Json> mcp_request(
    McpConnectionMap& map, McpServer const& server, std::string_view method, Json params, McpTimeout timeout)
{
    for (;;) {
        auto slot = slot_for(map, server.id);
        // One exchange at a time with this server; other servers go on meanwhile. The wait looks at the stop of
        // the turn it serves.
        std::unique_lock busy(slot->busy, std::defer_lock);
        while (!busy.try_lock_for(MCP_STOP_SLICE)) {
            if (Net::AbortScope::requested())
                return fail(std::string(MCP_STOPPED_TEXT));
        }
        // Dropped while this request waited: its connection is gone, and the next slot starts a new one.
        if (slot->dropped) {
            close_slot(*slot);
            continue;
        }
        if (!slot->live) {
            auto connected = connect(server);
            if (!connected) {
                retire_slot(server.id, slot);
                return fail(std::move(connected).error());
            }
            slot->live = std::move(*connected);
        }
        auto result = exchange(*slot->live, server, method, std::move(params), timeout);
        // Nothing restarts in place: after a failure the next request starts a new child or session. A drop asked
        // for during the exchange takes effect now.
        if (!result || slot->dropped) {
            close_slot(*slot);
            retire_slot(server.id, slot);
        }
        return result;
    }
}

void mcp_connection_drop(std::string_view id)
{
    std::shared_ptr<McpSlot> slot;
    {
        auto& state = sessions();
        std::lock_guard lock(state.lock);
        if (!state.map)
            return;
        auto& slots = McpSessionsAccess::slots(*state.map);
        auto found = slots.find(std::string(id));
        if (found == slots.end())
            return;
        slot = std::move(found->second);
        slots.erase(found);
    }
    slot->dropped = true;
    // Never waits: a slot in an exchange is closed by that exchange when it ends.
    std::unique_lock busy(slot->busy, std::try_to_lock);
    if (busy.owns_lock())
        close_slot(*slot);
}

void mcp_connections_close_all(McpTimeout lock_wait)
{
    kill_all_stdio_children();
    std::map<std::string, std::shared_ptr<McpSlot>> taken;
    {
        auto& state = sessions();
        std::lock_guard lock(state.lock);
        if (state.map)
            taken.swap(McpSessionsAccess::slots(*state.map));
        state.map.reset();
    }
    auto const deadline = std::chrono::steady_clock::now() + lock_wait;
    for (auto& [id, slot] : taken) {
        slot->dropped = true;
        // Without its lock the child is dead anyway, and the exchange closes it when it ends.
        std::unique_lock busy(slot->busy, std::defer_lock);
        if (busy.try_lock_until(deadline))
            close_slot(*slot);
    }
}

void set_mcp_initialize_timeout_for_testing(McpTimeout timeout)
{
    g_initialize_timeout_ms = timeout.count();
}

Result<Json> mcp_reply_result(Json const& reply, std::string_view method)
{
    if (auto const* error = json_member(reply, "error")) {
        std::int64_t code = 0;
        if (auto const* code_value = json_member(*error, "code"); code_value && code_value->is_number_integer())
            code = json_to_int64(*code_value).value_or(0);
        auto const* message = text_member(*error, "message");
        return fail(
            fmt::format("MCP 服务器拒绝了 {}（{}）：{}", method, code, message ? *message : "服务器没有给出原因"));
    }
    if (auto const* result = json_member(reply, "result"))
        return *result;
    return Json(nullptr);
}

std::vector<Json> mcp_parse_event_stream(std::string_view body, BuildBudget* budget)
{
    std::optional<BuildBudget> whole_body;
    if (!budget)
        budget = &whole_body.emplace(answer_build_limits(body.size()));
    std::vector<Json> messages;
    std::string data;
    auto finish_event = [&] {
        if (is_blank(data))
            return;
        auto reading = message_reading(data.size());
        reading.shared_budget = budget;
        if (auto parsed = parse_json_strict(data, reading))
            messages.push_back(std::move(*parsed));
        data.clear();
    };
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        bool last = end == std::string_view::npos;
        auto line = body.substr(start, last ? std::string_view::npos : end - start);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) {
            finish_event();
        } else if (line.starts_with("data:")) {
            auto value = line.substr(5);
            std::size_t offset = 0;
            while (offset < value.size()) {
                auto at = offset;
                if (!is_white_space(next_scalar(value, at)))
                    break;
                offset = at;
            }
            if (!data.empty())
                data += '\n';
            data.append(value.substr(offset));
        }
        if (last)
            break;
        start = end + 1;
    }
    finish_event();
    return messages;
}

std::string mcp_excerpt(std::string_view text)
{
    return truncate_with_ellipsis(trim_white_space(text), EXCERPT_SCALARS);
}

Result<std::vector<Json>> mcp_http_messages(std::string_view server_name, McpHttpAnswer const& answer)
{
    if (answer.status == 202)
        return std::vector<Json>();
    auto body = utf8_lossy(answer.body);
    if (answer.status < 200 || answer.status > 299)
        return fail(fmt::format("MCP 服务器「{}」返回 HTTP {}：{}", server_name, answer.status, mcp_excerpt(body)));
    if (is_blank(body))
        return std::vector<Json>();
    if (answer.content_type && is_visible_ascii(*answer.content_type)
        && answer.content_type->find("text/event-stream") != std::string::npos)
        return mcp_parse_event_stream(body);
    auto parsed = parse_json_strict(body, message_reading(body.size()));
    if (!parsed)
        return fail(fmt::format("MCP 服务器返回的不是 JSON-RPC（{}）：{}", parsed.error(), mcp_excerpt(body)));
    std::vector<Json> messages;
    if (parsed->is_array()) {
        for (auto& element : *parsed)
            messages.push_back(std::move(element));
    } else {
        messages.push_back(std::move(*parsed));
    }
    return messages;
}

std::optional<Json> mcp_select_reply(std::vector<Json> const& messages, std::uint64_t id)
{
    for (auto const& message : messages) {
        if (is_reply_to(message, id))
            return std::optional<Json>(std::in_place, message);
    }
    return std::nullopt;
}

Result<std::optional<std::string>> mcp_read_tool_page(Json const& result, std::vector<ToolDef>& tools)
{
    // Where each name sits in `tools`, so a later duplicate replaces the earlier one in one step.
    std::unordered_map<std::string, std::size_t> places;
    places.reserve(tools.size());
    for (std::size_t index = 0; index < tools.size(); ++index)
        places.emplace(tools[index].name, index);
    std::vector<bool> replaced;
    std::size_t replaced_count = 0;
    if (auto const* list = json_member(result, "tools"); list && list->is_array()) {
        for (auto const& element : *list) {
            auto const* name_value = text_member(element, "name");
            if (!name_value)
                continue;
            auto name = std::string(trim_white_space(*name_value));
            if (name.empty())
                continue;
            if (!is_tool_name(name)) {
                write_stderr_line(fmt::format("[mcp] 跳过名字不合法的工具：{}", name));
                continue;
            }
            ToolDef tool { name, {}, default_tool_schema() };
            if (auto const* description = text_member(element, "description"))
                tool.description = *description;
            if (auto const* schema = json_member(element, "inputSchema"))
                tool.schema = *schema;
            // A later duplicate wins and goes to the end, as if the earlier one had never been listed.
            if (auto found = places.find(name); found != places.end()) {
                replaced.resize(tools.size());
                replaced[found->second] = true;
                ++replaced_count;
            }
            if (tools.size() - replaced_count >= MCP_MAX_TOOLS)
                return fail(fmt::format("MCP 服务器列出的工具超过 {} 个，没有收下", MCP_MAX_TOOLS));
            places[name] = tools.size();
            tools.push_back(std::move(tool));
        }
    }
    if (replaced_count > 0) {
        std::size_t kept = 0;
        for (std::size_t index = 0; index < tools.size(); ++index) {
            if (index < replaced.size() && replaced[index])
                continue;
            if (kept != index)
                tools[kept] = std::move(tools[index]);
            ++kept;
        }
        tools.resize(kept);
    }
    if (auto const* cursor = text_member(result, "nextCursor"))
        return std::optional<std::string>(*cursor);
    return std::optional<std::string>();
}

Result<std::vector<ToolDef>> mcp_list_tools(McpConnectionMap& map, McpServer const& server)
{
    std::vector<ToolDef> tools;
    std::optional<std::string> cursor;
    for (int page = 0; page < MCP_MAX_LIST_PAGES; ++page) {
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto result = TRY(mcp_request(map, server, "tools/list", std::move(params), MCP_LIST_TIMEOUT));
        cursor = TRY(mcp_read_tool_page(result, tools));
        if (!cursor)
            break;
    }
    return tools;
}

// One content element as text, or nothing for a kind the assistant is not shown.
static std::optional<std::string> content_part(Json const& element)
{
    auto const* kind = text_member(element, "type");
    if (!kind)
        return std::nullopt;
    if (*kind == "text") {
        if (auto const* text = text_member(element, "text"))
            return *text;
    } else if (*kind == "resource") {
        auto const* resource = json_member(element, "resource");
        auto const* uri = resource ? text_member(*resource, "uri") : nullptr;
        return fmt::format("[资源 {}]", uri ? *uri : "未知");
    } else if (*kind == "image") {
        auto const* mime = text_member(element, "mimeType");
        auto const* data = text_member(element, "data");
        // Base64 carries three bytes in four characters.
        return fmt::format(
            "[图片 {}，约 {} 字节，此处不显示内容]", mime ? *mime : "image", data ? data->size() * 3 / 4 : 0);
    }
    return std::nullopt;
}

McpToolOutcome mcp_tool_result_text(Json const& result)
{
    std::vector<std::string> parts;
    if (auto const* content = json_member(result, "content"); content && content->is_array()) {
        for (auto const& element : *content) {
            if (auto part = content_part(element))
                parts.push_back(std::move(*part));
        }
    }
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0)
            text += '\n';
        text += parts[index];
    }
    if (is_blank(text)) {
        auto const* structured = json_member(result, "structuredContent");
        text = structured ? json_compact(*structured) : std::string("（这个工具没有返回内容）");
    }
    auto total = scalar_count(text);
    if (total > MCP_TOOL_TEXT_SCALARS) {
        auto kept = text.substr(0, byte_offset_of_scalar(text, MCP_TOOL_TEXT_SCALARS));
        text = fmt::format("{}\n\n（结果共 {} 字符，后面 {} 字符已省略）", kept, total, total - MCP_TOOL_TEXT_SCALARS);
    }
    auto const* flag = json_member(result, "isError");
    return { std::move(text), flag && flag->is_boolean() && flag->get<bool>() };
}

Result<McpToolOutcome> mcp_call_tool(
    McpServer const& server, std::string_view tool, Json const& arguments, McpTimeout timeout)
{
    auto filled = mcp_header_values(server);
    if (!filled)
        return fail(filled.error().to_string());
    auto guard = mcp_connections_lock();
    Json params = Json::object();
    params["name"] = std::string(tool);
    params["arguments"] = arguments.is_object() ? arguments : Json::object();
    auto result = TRY(mcp_request(guard.map(), *filled, "tools/call", std::move(params), timeout));
    return mcp_tool_result_text(result);
}

} // namespace Quill
