#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The assistant's web group (web_fetch, web_search, oil_price) and the web self-check command agent_web_probe.
// The tools read the process-wide web settings at each call.
void register_agent_web_tools();
void register_agent_web_commands(CommandRegistry& registry);

Feature agent_web_feature();

} // namespace Quill
