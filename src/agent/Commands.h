#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The conversation and memory commands of the assistant.
void register_agent_commands(CommandRegistry& registry);

// The assistant as a feature of the application.
Feature agent_feature();

} // namespace Quill
