#pragma once

#include "lib/Dispatcher.h"

namespace Quill {

// The AI provider, model list, connection test, task and usage commands.
void register_ai_commands(CommandRegistry& registry);

} // namespace Quill
