#include "mcp/Client.h"

#include "common/JsonMember.h"
#include "common/StderrLine.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "mcp/StdioChild.h"
#include "net/HttpClientPair.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <set>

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

    void close()
    {
        if (child)
            child->stop();
        session_id.reset();
    }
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

struct Sessions {
    std::timed_mutex lock;
    std::optional<McpConnectionMap> map;
    // Ids whose connection is to be closed by the next holder of the lock.
    std::mutex pending_lock;
    std::set<std::string> pending_drops;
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
        auto received = connection.child->channel().receive_until(deadline);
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
        auto parsed = parse_json_strict(received.line, { .refuse_duplicate_keys = false });
        if (!parsed) {
            write_stderr_line(fmt::format("[mcp] 忽略一行非 JSON 的 stdout：{}", mcp_excerpt(received.line)));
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

Result<std::vector<Json>> http_send(
    McpConnection& connection, McpServer const& server, Json const& message, McpTimeout timeout)
{
    std::string url = server.url;
    Net::HttpResult response;
    for (int hop = 0;; ++hop) {
        auto request = Net::mcp_http_post(url, server.headers, json_compact(message), connection.session_id, timeout);
        if (connection.protocol_version)
            request.header("MCP-Protocol-Version", *connection.protocol_version);
        request.body_limit = MCP_MAX_HTTP_BODY_BYTES;
        response = Net::send_with_proxy_fallback(*connection.clients, request);
        if (!response || response->status < 300 || response->status > 399 || !response->header("Location"))
            break;
        if (hop == MCP_MAX_REDIRECTS)
            return fail(fmt::format("MCP 服务器「{}」转了太多次地址（超过 {} 次）", server.name, MCP_MAX_REDIRECTS));
        // The same request again, method and body included: an MCP endpoint takes nothing but the POST.
        url = TRY(same_origin_redirect(server, url, *response));
    }
    if (!response) {
        auto text = Net::error_chain_text(response.error());
        if (response.error().kind == Net::HttpErrorKind::Body)
            return fail(fmt::format("读取 MCP 响应失败：{}", text));
        return fail(fmt::format("连不上 MCP 服务器「{}」（{}）：{}", server.name, server.url, text));
    }
    // A cut JSON-RPC body cannot be read as what the server meant: an over-long answer is a failure.
    if (response->body_limit_reached)
        return fail(
            fmt::format("读取 MCP 响应失败：response body larger than the limit of {} bytes", MCP_MAX_HTTP_BODY_BYTES));
    if (auto session = response->header("Mcp-Session-Id"); session && is_visible_ascii(*session)) {
        auto trimmed = trim_white_space(*session);
        if (!trimmed.empty())
            connection.session_id = std::string(trimmed);
    }
    McpHttpAnswer answer { response->status, {}, std::move(response->body) };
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

void close_pending(std::map<std::string, std::unique_ptr<McpConnection>>& connections)
{
    std::set<std::string> pending;
    {
        std::lock_guard lock(sessions().pending_lock);
        pending.swap(sessions().pending_drops);
    }
    for (auto const& id : pending) {
        if (auto found = connections.find(id); found != connections.end()) {
            found->second->close();
            connections.erase(found);
        }
    }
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

// The map's owner inside this file: the only code that touches its connections.
class McpSessions {
public:
    static auto& connections(McpConnectionMap& map) { return map.m_connections; }
};

McpConnectionsGuard::~McpConnectionsGuard()
{
    if (!m_lock.owns_lock())
        return;
    // A connection dropped while this exchange held the lock ends now, not at some later exchange.
    close_pending(McpSessions::connections(*m_map));
    m_lock.unlock();
    // A drop asked for between that and the unlocking found the lock still held: its asker left it to us.
    auto& state = sessions();
    {
        std::lock_guard pending(state.pending_lock);
        if (state.pending_drops.empty())
            return;
    }
    std::unique_lock again(state.lock, std::try_to_lock);
    if (again.owns_lock() && state.map)
        close_pending(McpSessions::connections(*state.map));
}

McpConnectionsGuard mcp_connections_lock()
{
    auto& state = sessions();
    std::unique_lock lock(state.lock);
    if (!state.map)
        state.map.emplace();
    close_pending(McpSessions::connections(*state.map));
    return McpConnectionsGuard(std::move(lock), &*state.map);
}

Result<Json> mcp_request(
    McpConnectionMap& map, McpServer const& server, std::string_view method, Json params, McpTimeout timeout)
{
    auto& connections = McpSessions::connections(map);
    auto found = connections.find(server.id);
    if (found == connections.end())
        found = connections.emplace(server.id, TRY(connect(server))).first;
    auto result = exchange(*found->second, server, method, std::move(params), timeout);
    if (!result) {
        // Nothing restarts in place: the next request starts a new child or session.
        found->second->close();
        connections.erase(found);
    }
    return result;
}

void mcp_connection_drop(std::string_view id)
{
    auto& state = sessions();
    {
        std::lock_guard lock(state.pending_lock);
        state.pending_drops.insert(std::string(id));
    }
    std::unique_lock lock(state.lock, std::try_to_lock);
    if (lock.owns_lock() && state.map)
        close_pending(McpSessions::connections(*state.map));
}

void mcp_connections_close_all(McpTimeout lock_wait)
{
    kill_all_stdio_children();
    auto& state = sessions();
    std::unique_lock lock(state.lock, std::defer_lock);
    if (!lock.try_lock_for(lock_wait))
        return;
    if (state.map) {
        for (auto& [id, connection] : McpSessions::connections(*state.map))
            connection->close();
        state.map.reset();
    }
    std::lock_guard pending(state.pending_lock);
    state.pending_drops.clear();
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

std::vector<Json> mcp_parse_event_stream(std::string_view body)
{
    std::vector<Json> messages;
    std::string data;
    auto finish_event = [&] {
        if (is_blank(data))
            return;
        if (auto parsed = parse_json_strict(data, { .refuse_duplicate_keys = false }))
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
    auto parsed = parse_json_strict(body, { .refuse_duplicate_keys = false });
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

std::optional<std::string> mcp_read_tool_page(Json const& result, std::vector<ToolDef>& tools)
{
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
            std::erase_if(tools, [&](ToolDef const& earlier) { return earlier.name == tool.name; });
            tools.push_back(std::move(tool));
        }
    }
    if (auto const* cursor = text_member(result, "nextCursor"))
        return *cursor;
    return std::nullopt;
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
        cursor = mcp_read_tool_page(result, tools);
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
