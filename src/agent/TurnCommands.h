#pragma once

#include "lib/CommandRegistry.h"

namespace Quill {

// The turn commands (`agent_send`, `agent_settle`, `agent_cancel`), the assistant's information and preference
// commands, `agent_attach`, and the bodies of the memory tools.
void register_agent_turn_commands(CommandRegistry& registry);

} // namespace Quill
