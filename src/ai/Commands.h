#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The AI provider, model list, connection test, task and usage commands.
void register_ai_commands(CommandRegistry& registry);

// The AI providers, tasks and usage as a feature of the application.
Feature ai_feature();

} // namespace Quill
