#include "mcp/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "lib/Runtime.h"
#include "mcp/Client.h"
#include "storage/MailState.h"

#include <cstdio>

namespace Quill {

template<>
struct JsonArg<McpDraft> {
    static Result<McpDraft> read(Json const& value) { return read_mcp_draft(value); }
};

namespace {

DbResult<std::optional<McpServer>> read_server(DbHandle const& handle, std::string const& id)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    return mcp_server_by_id(connection, id);
}

// The probe: its short database steps run on the command's task, the listing in the blocking pool.
ErrorOr<Json> probe_server(MailState const& state, std::string const& id)
{
    auto handle = TRY(app_db_handle(state));
    auto server = TRY(read_server(*handle, id));
    if (!server)
        return std::unexpected(Error::message("这条服务器配置已经不存在了"));
    auto filled = TRY(mcp_header_values(std::move(*server)));
    // A probe always starts the server anew with its stored settings.
    mcp_connection_drop(id);
    auto listed = Runtime::shared().block_on([filled = std::move(filled)] {
        auto guard = mcp_connections_lock();
        return mcp_list_tools(guard.map(), filled);
    });
    if (!listed)
        return std::unexpected(Error::message(listed.error()));
    {
        auto connection = TRY(open_db(*handle, OPEN_READ_WRITE, true));
        TRY(mcp_probe_store(connection, id, *listed));
    }
    if (!*listed)
        return std::unexpected(Error::message(listed->error()));
    auto stored = TRY(read_server(*handle, id));
    if (!stored)
        return std::unexpected(Error::message("读完之后这条配置不见了"));
    return mcp_server_json(without_secret_values(std::move(*stored)));
}

} // namespace

std::vector<McpServer> mcp_servers_for_agent(DbHandleRef const& handle)
{
    if (!handle) {
        std::fprintf(stderr, "[mcp] 读取服务器配置失败：%s\n", DB_NOT_INITIALISED);
        return {};
    }
    return mcp_servers_for_agent(*handle);
}

std::vector<McpServer> mcp_servers_for_agent(DbHandle const& handle)
{
    auto connection = open_db(handle, OPEN_READ_ONLY, false);
    if (!connection) {
        std::fprintf(stderr, "[mcp] 读取服务器配置失败：%s\n", connection.error().to_string().c_str());
        return {};
    }
    return mcp_servers_for_agent(*connection);
}

std::vector<McpServer> mcp_servers_for_agent(Connection const& connection)
{
    // The records keep their columns as stored: a row written before the values moved to the credential store
    // still holds them there, and the tool call fills the rest in with `mcp_header_values`. Nothing here reaches
    // an answer to the interface.
    auto servers = mcp_servers_enabled(connection);
    if (!servers) {
        std::fprintf(stderr, "[mcp] 读取服务器配置失败：%s\n", servers.error().to_string().c_str());
        return {};
    }
    return std::move(*servers);
}

void register_mcp_commands(CommandRegistry& registry)
{
    registry.add_sync("mcp_servers", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> {
            return mcp_servers_answer(TRY(mcp_servers_all(connection)));
        });
    });

    registry.add_sync("mcp_server_save", { "draft" }, [](McpDraft draft, AppDb db) -> ErrorOr<Json> {
        auto saved
            = TRY(db.run({}, [&](Connection& connection) { return mcp_server_save_row(connection, draft, now_ms()); }));
        // The next use starts with the new settings. Never waits for a running exchange (this is the main thread).
        mcp_connection_drop(saved.id);
        return mcp_server_json(saved);
    });

    registry.add_sync(
        "mcp_server_delete", { "id", "state" }, [](std::string id, State<MailState> state) -> ErrorOr<std::nullptr_t> {
            auto handle = TRY(app_db_handle(*state));
            mcp_connection_drop(id);
            TRY(AppDb(std::move(handle)).run({}, [&](Connection& connection) {
                return mcp_server_delete_row(connection, id);
            }));
            return nullptr;
        });

    registry.add_async("mcp_server_probe", { "id", "state" },
        [](std::string id, State<MailState> state) { return probe_server(*state, id); });
}

Feature mcp_feature()
{
    return {
        .name = "mcp",
        .register_commands = register_mcp_commands,
        .on_exit = [](App&) { mcp_connections_close_all(); },
    };
}

} // namespace Quill
