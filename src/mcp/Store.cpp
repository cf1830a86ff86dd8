/*
 * Keeps the table of configured tool servers and the header and environment values that belong to
 * them. A save runs a JSON draft through shape checks, then through the name, address and command
 * rules, then writes the secret values to the credential store and last the row, which holds the
 * names of the secrets with empty values. Reading goes the other way: a row is decoded leniently
 * from its JSON columns, and the secrets are joined in by a separate call for code that needs to
 * connect. Answers for the interface have their values emptied. Probe results are written into the
 * same row, so tools and last error travel with the settings.
 */
#include "mcp/Store.h"

#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "credentials/Credentials.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// read_row takes these columns by position, so a column added, removed or moved here needs the
// same change in its indexes (id is 0, last_tried is 13). The text ends before any WHERE or ORDER
// BY, which the callers append.
constexpr char const* SELECT_COLUMNS = "SELECT id, name, transport, command, args, env, url, headers, enabled, "
                                       "auto_approve, tools, last_ok, last_error, last_tried FROM mcp_server";

constexpr std::size_t LAST_ERROR_SCALARS = 300;
// Compared with a byte count, which equals the character count because sanitize_name leaves only
// a-z, 0-9 and "_".
constexpr std::size_t NAME_MAX_CHARACTERS = 24;

// Stored JSON is read leniently: a repeated key keeps the last value, as the writer never makes one.
std::optional<Json> parse_stored(std::string_view text)
{
    auto parsed = parse_json_strict(text, { .refuse_duplicate_keys = false });
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Turns the current row into a record. A column that cannot be read ends with its error, but a
// JSON column of the wrong shape only gives an empty list or map, so one damaged cell does not
// hide the server from the list.
DbResult<McpServer> read_row(Statement& row)
{
    McpServer server;
    server.id = TRY(row.column_text(0));
    server.name = TRY(row.column_text(1));
    server.transport = TRY(row.column_text(2));
    server.command = TRY(row.column_text(3));
    server.args = decode_string_list(TRY(row.column_text(4)));
    // For rows written by a save these values are empty; a row that still has values in the column
    // keeps them here, and store_secret_values and mcp_header_values fall back on them.
    server.env = decode_string_map(TRY(row.column_text(5)));
    server.url = TRY(row.column_text(6));
    server.headers = decode_string_map(TRY(row.column_text(7)));
    server.enabled = TRY(row.column_int64(8)) != 0;
    server.auto_approve = TRY(row.column_int64(9)) != 0;
    server.tools = decode_tools(TRY(row.column_text(10)));
    server.last_ok = TRY(row.column_int64(11)) != 0;
    server.last_error = TRY(row.column_text(12));
    server.last_tried = TRY(row.column_int64(13));
    return server;
}

Json string_map_json(std::map<std::string, std::string> const& map)
{
    // std::map iterates in byte order of its keys, the order the stored objects use.
    Json object = Json::object();
    for (auto const& [key, value] : map)
        object[key] = value;
    return object;
}

// Takes the map by value, so the caller's copy keeps its secrets unless it was moved in.
std::map<std::string, std::string> names_only(std::map<std::string, std::string> map)
{
    for (auto& [key, value] : map)
        value.clear();
    return map;
}

// Fills the values of `listed` from a stored secret map; without an entry the listed values stay as they are.
void fill_values(
    std::map<std::string, std::string>& listed, std::optional<std::map<std::string, std::string>> const& stored)
{
    if (!stored)
        return;
    // Goes by the listed names, not the stored ones: a stored name that the row no longer lists is
    // ignored, and a listed name without a stored value keeps what it had.
    for (auto& [name, value] : listed) {
        auto found = stored->find(name);
        if (found != stored->end())
            value = found->second;
    }
}

// The values a save writes: a non-empty draft value, else the value kept for that name (the credential entry, or the
// column when there is no entry), else empty. Writes the entry, or deletes it when the draft lists no names.
ErrorOr<void> store_secret_values(std::string_view account, std::map<std::string, std::string> const& draft,
    std::map<std::string, std::string> const& column)
{
    // Read before anything is written: if the credential store cannot be read, the save stops here
    // instead of replacing kept values with empty ones.
    auto stored = TRY(mcp_secret_map(account));
    // The column counts only when there is no entry at all; the two are never mixed name by name.
    auto const& kept = stored ? *stored : column;
    if (draft.empty())
        return cred_delete(MAIL_CREDENTIAL_SERVICE, scoped_credential_account(account));
    std::map<std::string, std::string> values;
    // An empty value means "unchanged", since the interface only ever gets emptied values back.
    // With kept {A: 1, B: 2} and a draft {A: "", C: "x"}, the entry becomes {A: 1, C: "x"}: A is
    // carried over, and B is dropped because the draft no longer lists it.
    for (auto const& [name, value] : draft) {
        if (!value.empty()) {
            values[name] = value;
            continue;
        }
        auto found = kept.find(name);
        values[name] = found != kept.end() ? found->second : std::string();
    }
    return cred_write(
        MAIL_CREDENTIAL_SERVICE, scoped_credential_account(account), json_compact(string_map_json(values)));
}

// Absent and null both read as the empty text, so a caller that must tell a missing field from an
// empty one has to check first, as read_mcp_draft does for its required fields.
Result<std::string> draft_text(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::string();
    if (!found->is_string())
        return fail(fmt::format("invalid type: {}, expected a string for field `{}`", json_type_name(*found), key));
    return found->get<std::string>();
}

Result<std::map<std::string, std::string>> draft_map(Json const& object, char const* key)
{
    std::map<std::string, std::string> map;
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return map;
    if (!found->is_object())
        return fail(fmt::format("invalid type: {}, expected a map for field `{}`", json_type_name(*found), key));
    for (auto const& [name, value] : found->items()) {
        if (!value.is_string())
            return fail(fmt::format("invalid type: {}, expected a string in field `{}`", json_type_name(value), key));
        map[name] = value.get<std::string>();
    }
    return map;
}

// `absent` is the answer for a missing key and for null; numbers and texts such as "true" are
// refused, not converted.
Result<bool> draft_bool(Json const& object, char const* key, bool absent)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return absent;
    if (!found->is_boolean())
        return fail(fmt::format("invalid type: {}, expected a boolean for field `{}`", json_type_name(*found), key));
    return found->get<bool>();
}

// The validated columns of a draft.
struct DraftColumns {
    std::string name;
    std::string command;
    std::string args;
    std::string env;
    std::string url;
    std::string headers;
};

// Checks run in a fixed order and the first failure is the one the user sees. Nothing is written
// here, so a refused draft leaves both the row and the credentials as they were.
Result<DraftColumns> validate_draft(McpDraft const& draft)
{
    DraftColumns columns;
    columns.name = sanitize_name(draft.name);
    if (columns.name.empty())
        return fail("服务器名字里至少要有一个字母或数字（它会出现在工具名里）");
    if (columns.name.size() > NAME_MAX_CHARACTERS)
        return fail("服务器名字最长 24 个字符（它会出现在每一个工具名前）");
    // Tested on the cleaned name: "_1files" has already become "1files" and is refused.
    if (columns.name.front() >= '0' && columns.name.front() <= '9')
        return fail("服务器名字要以字母开头（它会出现在工具名里）");
    if (draft.transport != "http" && draft.transport != "stdio")
        return fail(fmt::format("未知的传输方式：{}（只支持 stdio 与 http）", draft.transport));
    auto command = trim_white_space(draft.command);
    if (draft.transport == "http") {
        auto url = trim_white_space(draft.url);
        while (!url.empty() && url.back() == '/')
            url.remove_suffix(1);
        if (url.empty())
            return fail("HTTP 服务器要填端点地址");
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            return fail("端点地址必须以 http:// 或 https:// 开头");
        columns.url = std::string(url);
    } else {
        if (command.empty())
            return fail("stdio 服务器要填启动命令");
        // The ends are already trimmed, so a space found here is inside the command: "npx -y pkg"
        // is refused, and "npx" with the arguments "-y" and "pkg" is accepted.
        if (command.find(' ') != std::string_view::npos)
            return fail("启动命令不要带空格：命令写在「命令」里，参数一行一个写在「参数」里");
    }
    // Kept for both transports, so an HTTP server may carry a command; the address is set only for
    // HTTP and is stored empty for stdio.
    columns.command = std::string(command);
    Json args = Json::array();
    // Each argument is trimmed and blank ones are dropped: ["-y", " ", " pkg "] is stored as
    // ["-y","pkg"]. An empty argument therefore cannot reach the server from here.
    for (auto const& arg : draft.args) {
        auto trimmed = trim_white_space(arg);
        if (!trimmed.empty())
            args.push_back(std::string(trimmed));
    }
    columns.args = json_compact(args);
    // Values are secrets: the column keeps the names only.
    columns.env = json_compact(string_map_json(names_only(draft.env)));
    columns.headers = json_compact(string_map_json(names_only(draft.headers)));
    return columns;
}

// Builds the id from the clock and a three-digit counter and takes the first one not in the table.
// With now = 1700000000000 the first try is "m1700000000000000" and the next ends in 001; after
// 999 the save fails with a text asking to try again.
DbResult<std::string> free_server_id(Connection const& connection, std::int64_t now)
{
    for (int n = 0; n < 1000; ++n) {
        auto id = fmt::format("m{}{:03}", now, n);
        auto taken = TRY(connection.query_optional(
            "SELECT 1 FROM mcp_server WHERE id = ?1", [](Statement&) -> DbResult<int> { return 1; }, id));
        if (!taken)
            return id;
    }
    return std::unexpected(Error::message("生成服务器 id 失败，请重试"));
}

} // namespace

Json default_tool_schema()
{
    return Json { { "type", "object" }, { "properties", Json::object() } };
}

Json tool_def_json(ToolDef const& tool)
{
    Json object = Json::object();
    object["name"] = tool.name;
    object["description"] = tool.description;
    object["schema"] = tool.schema;
    return object;
}

Json mcp_server_json(McpServer const& server)
{
    Json object = Json::object();
    object["id"] = server.id;
    object["name"] = server.name;
    object["transport"] = server.transport;
    object["command"] = server.command;
    object["args"] = server.args;
    object["env"] = string_map_json(server.env);
    object["url"] = server.url;
    object["headers"] = string_map_json(server.headers);
    object["enabled"] = server.enabled;
    object["autoApprove"] = server.auto_approve;
    Json tools = Json::array();
    for (auto const& tool : server.tools)
        tools.push_back(tool_def_json(tool));
    object["tools"] = std::move(tools);
    object["lastOk"] = server.last_ok;
    object["lastError"] = server.last_error;
    object["lastTried"] = server.last_tried;
    return object;
}

McpServer without_secret_values(McpServer server)
{
    server.headers = names_only(std::move(server.headers));
    server.env = names_only(std::move(server.env));
    return server;
}

// All or nothing: one element that is not a string empties the whole list, so a command is never
// started with some of its arguments silently missing.
std::vector<std::string> decode_string_list(std::string_view text)
{
    auto parsed = parse_stored(text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<std::string> list;
    for (auto const& element : *parsed) {
        if (!element.is_string())
            return {};
        list.push_back(element.get<std::string>());
    }
    return list;
}

// As with the list, a single value that is not a string gives an empty map, not a partial one.
std::map<std::string, std::string> decode_string_map(std::string_view text)
{
    auto parsed = parse_stored(text);
    if (!parsed || !parsed->is_object())
        return {};
    std::map<std::string, std::string> map;
    for (auto const& [key, value] : parsed->items()) {
        if (!value.is_string())
            return {};
        map[key] = value.get<std::string>();
    }
    return map;
}

// Each tool needs a text `name`. A missing description stays empty and a missing schema becomes
// the default one, but a description of another type empties the whole list. The schema is taken
// as it stands, whatever its JSON type.
std::vector<ToolDef> decode_tools(std::string_view text)
{
    auto parsed = parse_stored(text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<ToolDef> tools;
    for (auto const& element : *parsed) {
        if (!element.is_object())
            return {};
        auto name = element.find("name");
        if (name == element.end() || !name->is_string())
            return {};
        ToolDef tool { name->get<std::string>(), {}, default_tool_schema() };
        if (auto description = element.find("description"); description != element.end()) {
            if (!description->is_string())
                return {};
            tool.description = description->get<std::string>();
        }
        if (auto schema = element.find("schema"); schema != element.end())
            tool.schema = *schema;
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Writes the same keys decode_tools looks for, so a stored list reads back with its names,
// descriptions and schemas.
std::string encode_tools(std::vector<ToolDef> const& tools)
{
    Json list = Json::array();
    for (auto const& tool : tools)
        list.push_back(tool_def_json(tool));
    return json_compact(list);
}

DbResult<std::vector<McpServer>> mcp_servers_all(Connection const& connection)
{
    auto statement = TRY(connection.prepare(fmt::format("{} ORDER BY created_at ASC", SELECT_COLUMNS)));
    std::vector<McpServer> servers;
    while (TRY(statement.step()))
        servers.push_back(TRY(read_row(statement)));
    return servers;
}

// Filters after reading, so the enabled servers keep the creation order of the full list, and a
// row that cannot be read fails this call even if it is disabled.
DbResult<std::vector<McpServer>> mcp_servers_enabled(Connection const& connection)
{
    auto servers = TRY(mcp_servers_all(connection));
    std::erase_if(servers, [](McpServer const& server) { return !server.enabled; });
    return servers;
}

DbResult<std::optional<McpServer>> mcp_server_by_id(Connection const& connection, std::string_view id)
{
    return connection.query_optional(fmt::format("{} WHERE id = ?1", SELECT_COLUMNS), read_row, id);
}

std::string mcp_header_account(std::string_view id)
{
    return fmt::format("mcp:{}", id);
}

std::string mcp_env_account(std::string_view id)
{
    return fmt::format("mcp-env:{}", id);
}

ErrorOr<std::optional<std::map<std::string, std::string>>> mcp_secret_map(std::string_view account)
{
    auto stored = TRY(cred_read_scoped(MAIL_CREDENTIAL_SERVICE, account));
    if (!stored)
        return std::optional<std::map<std::string, std::string>>();
    return std::optional(decode_string_map(*stored));
}

// Headers and environment have separate entries and are filled independently. A credential store
// that fails to answer is returned as an error, so the caller does not go on with empty values.
ErrorOr<McpServer> mcp_header_values(McpServer server)
{
    // A map without names has nothing to fill: the credential store is not asked (a tool call does this each time).
    if (!server.headers.empty())
        fill_values(server.headers, TRY(mcp_secret_map(mcp_header_account(server.id))));
    if (!server.env.empty())
        fill_values(server.env, TRY(mcp_secret_map(mcp_env_account(server.id))));
    return server;
}

// Works on whole Unicode scalars, so a character of several bytes counts as one. "My  Server!"
// becomes "my_server_" and then "my_server"; a name with no ASCII letter or digit comes out empty,
// which validate_draft refuses.
std::string sanitize_name(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    std::string out;
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        char32_t scalar = next_scalar(trimmed, offset);
        // Only ASCII capitals are lowered; a letter such as "É" falls under the other characters
        // and becomes "_".
        if (scalar >= 'A' && scalar <= 'Z')
            scalar += 'a' - 'A';
        bool plain = (scalar >= 'a' && scalar <= 'z') || (scalar >= '0' && scalar <= '9');
        if (plain)
            out += static_cast<char>(scalar);
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    // Runs are already folded, so at most one "_" stands at either end; a text holding nothing
    // else gives npos here.
    auto first = out.find_first_not_of('_');
    if (first == std::string::npos)
        return {};
    auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// An id that matches no row changes nothing and is not an error, so a probe that finishes after
// its server was deleted does no harm.
DbResult<void> mcp_probe_store(Connection const& connection, std::string_view id, ProbeOutcome const& outcome)
{
    auto now = now_ms();
    // An empty tool list is still a success: it replaces the old tools with [] and clears the last
    // error.
    if (outcome) {
        TRY(connection.execute(
            "UPDATE mcp_server SET tools = ?2, last_ok = 1, last_error = '', last_tried = ?3 WHERE id = ?1", id,
            encode_tools(*outcome), now));
        return {};
    }
    auto text = truncate_with_ellipsis(trim_white_space(outcome.error()), LAST_ERROR_SCALARS);
    TRY(connection.execute(
        "UPDATE mcp_server SET last_ok = 0, last_error = ?2, last_tried = ?3 WHERE id = ?1", id, text, now));
    return {};
}

Result<McpDraft> read_mcp_draft(Json const& value)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Draft", json_type_name(value)));
    McpDraft draft;
    // Checked before the typed reads because draft_text would turn a missing or null field into
    // the empty text. An empty `name` passes here and is refused later by validate_draft.
    for (char const* required : { "name", "transport" }) {
        auto found = value.find(required);
        if (found == value.end() || found->is_null())
            return fail(fmt::format("missing field `{}`", required));
    }
    draft.id = TRY(draft_text(value, "id"));
    draft.name = TRY(draft_text(value, "name"));
    draft.transport = TRY(draft_text(value, "transport"));
    draft.command = TRY(draft_text(value, "command"));
    if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
        if (!args->is_array())
            return fail(fmt::format("invalid type: {}, expected a sequence for field `args`", json_type_name(*args)));
        for (auto const& arg : *args) {
            if (!arg.is_string())
                return fail(fmt::format("invalid type: {}, expected a string in field `args`", json_type_name(arg)));
            draft.args.push_back(arg.get<std::string>());
        }
    }
    draft.env = TRY(draft_map(value, "env"));
    draft.url = TRY(draft_text(value, "url"));
    draft.headers = TRY(draft_map(value, "headers"));
    // A draft that leaves these out gives a server that is enabled but not approved automatically.
    draft.enabled = TRY(draft_bool(value, "enabled", true));
    draft.auto_approve = TRY(draft_bool(value, "autoApprove", false));
    return draft;
}

// The order matters: validation first, then the secrets, then the row. A failing credential store
// stops the save before the row is touched, so the row does not list names whose values were never
// stored.
ErrorOr<McpServer> mcp_server_save_row(Connection const& connection, McpDraft const& draft, std::int64_t now)
{
    auto columns = TRY(validate_draft(draft));
    std::string id;
    // A blank id means a new server; any other id must match an existing row exactly, as it is
    // looked up untrimmed.
    if (!trim_white_space(draft.id).empty()) {
        auto existing = TRY(mcp_server_by_id(connection, draft.id));
        if (!existing)
            return std::unexpected(Error::message("这条服务器配置已经不存在了"));
        // Compares cleaned names, so changing "Files" to "files" is no rename. A real rename
        // empties the stored tools, because the server's name is part of each tool name; they
        // return with the next successful probe.
        bool name_changed = existing->name != columns.name;
        TRY(store_secret_values(mcp_header_account(draft.id), draft.headers, existing->headers));
        TRY(store_secret_values(mcp_env_account(draft.id), draft.env, existing->env));
        TRY(connection.execute(
            "UPDATE mcp_server SET name = ?2, transport = ?3, command = ?4, args = ?5, env = ?6, url = ?7, "
            "headers = ?8, enabled = ?9, auto_approve = ?10, tools = CASE WHEN ?11 THEN '[]' ELSE tools END "
            "WHERE id = ?1",
            draft.id, columns.name, draft.transport, columns.command, columns.args, columns.env, columns.url,
            columns.headers, draft.enabled, draft.auto_approve, name_changed));
        id = draft.id;
    } else {
        // The id must be settled before the secrets are written, since the names of both
        // credential entries are built from it.
        id = TRY(free_server_id(connection, now));
        TRY(store_secret_values(mcp_header_account(id), draft.headers, {}));
        TRY(store_secret_values(mcp_env_account(id), draft.env, {}));
        TRY(connection.execute(
            "INSERT INTO mcp_server (id, name, transport, command, args, env, url, headers, enabled, auto_approve, "
            "tools, last_ok, last_error, last_tried, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "'[]', 0, '', 0, ?11)",
            id, columns.name, draft.transport, columns.command, columns.args, columns.env, columns.url, columns.headers,
            draft.enabled, draft.auto_approve, now));
    }
    // Reads the row again so that the answer shows what was stored, such as the cleaned name and
    // address, and not the draft's own text.
    auto saved = TRY(mcp_server_by_id(connection, id));
    if (!saved)
        return std::unexpected(Error::message("保存之后读不到这条服务器配置"));
    return without_secret_values(std::move(*saved));
}

// The row goes first. A failure there returns with the credentials still in place, so the server
// that remains can still connect.
ErrorOr<void> mcp_server_delete_row(Connection const& connection, std::string_view id)
{
    TRY(connection.execute("DELETE FROM mcp_server WHERE id = ?1", id));
    for (auto const& account : { mcp_header_account(id), mcp_env_account(id) }) {
        TRY(cred_delete(MAIL_CREDENTIAL_SERVICE, scoped_credential_account(account)));
        // An entry left under the bare name from before scopes existed goes too.
        TRY(cred_delete(MAIL_CREDENTIAL_SERVICE, account));
    }
    return {};
}

Json mcp_servers_answer(std::vector<McpServer> const& servers)
{
    Json list = Json::array();
    std::int64_t tool_count = 0;
    for (auto const& server : servers) {
        // Disabled servers stay in the list but do not count: with 3 tools on an enabled server
        // and 5 on a disabled one, enabledToolCount is 3.
        if (server.enabled)
            tool_count += static_cast<std::int64_t>(server.tools.size());
        // Works on a copy, so the caller's records keep their values; the emptying matters for old
        // rows whose column still holds secrets.
        list.push_back(mcp_server_json(without_secret_values(server)));
    }
    Json answer = Json::object();
    answer["servers"] = std::move(list);
    answer["enabledToolCount"] = tool_count;
    return answer;
}

} // namespace Quill
