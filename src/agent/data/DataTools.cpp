/*
 * Gathers the data tools, the workflow tools and the voice command into one feature, whose
 * callback keeps its own copy of the options for when a registry is handed to it.
 */
#include "agent/data/DataTools.h"

#include "agent/data/ToolText.h"

namespace Quill {

void register_data_agent_tools(DataToolOptions const& options)
{
    register_mail_feed_agent_tools();
    register_feed_subscribe_tool(options);
    register_learn_asset_agent_tools();
}

Feature agent_data_feature(DataToolOptions options)
{
    return { .name = "agent_data", .register_commands = [options](CommandRegistry& registry) {
                register_data_agent_tools(options);
                register_flow_agent_tools(options);
                register_voice_command(registry, options);
            } };
}

} // namespace Quill
