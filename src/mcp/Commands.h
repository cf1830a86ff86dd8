#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "mcp/Store.h"
#include "storage/Database.h"

#include <vector>

namespace Quill {

// The MCP server commands: list, save, delete and probe.
void register_mcp_commands(CommandRegistry& registry);

// The MCP client as a feature of the application: its commands, and every server process stopped at exit.
Feature mcp_feature();

// The enabled servers with their stored tools, for the assistant's turn. Never fails: a database error is logged
// and gives no servers. Each record is its row as stored; `mcp_call_tool` fills in the values kept in the
// credential store.
std::vector<McpServer> mcp_servers_for_agent(DbHandleRef const& handle);
std::vector<McpServer> mcp_servers_for_agent(DbHandle const& handle);
// The same on a connection the caller holds.
std::vector<McpServer> mcp_servers_for_agent(Connection const& connection);

} // namespace Quill
