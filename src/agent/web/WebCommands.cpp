#include "agent/web/WebCommands.h"

#include "agent/Tools.h"
#include "agent/web/FuelTool.h"
#include "agent/web/WebFetch.h"
#include "agent/web/WebSearch.h"
#include "commands_decl/AppDb.h"

namespace Quill {

void register_agent_web_tools()
{
    register_agent_tool(
        "web_fetch",
        [](DbHandle const& handle, std::string_view arguments) -> ToolOutcome {
            auto url = arg_str(arguments, "url");
            if (!url)
                return { url.error(), false };
            return run_web_fetch(handle, *url);
        },
        [](std::string_view arguments) { return web_fetch_needs_confirm(arguments, turn_given_texts()); });
    register_agent_tool("web_search", [](DbHandle const& handle, std::string_view arguments) -> ToolOutcome {
        // A blank query is the tool's own answer ("搜索词不能为空。"), not an argument error.
        auto query = arg_str(arguments, "query", BlankArgument::Allowed);
        if (!query)
            return ToolOutcome::failed(query.error());
        auto limit = arg_int(arguments, "limit");
        return run_web_search(
            handle, web_tool_settings(), *query, search_limit(limit ? std::optional(*limit) : std::nullopt));
    });
    register_agent_tool("oil_price", [](DbHandle const& handle, std::string_view arguments) -> ToolOutcome {
        return run_oil_price_tool(handle, web_tool_settings(), arguments);
    });
}

void register_agent_web_commands(CommandRegistry& registry)
{
    register_agent_web_tools();
    registry.add_async("agent_web_probe", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "联网自检失败：" },
            [](Connection& connection) -> DbResult<Json> { return run_web_probe(connection, web_tool_settings()); });
    });
}

Feature agent_web_feature()
{
    return { .name = "agent_web", .register_commands = register_agent_web_commands };
}

} // namespace Quill
