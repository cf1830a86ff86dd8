#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// workspaces_load, workspaces_save; both synchronous.
void register_workspaces_commands(CommandRegistry& registry);

Feature workspaces_feature();

} // namespace Quill
