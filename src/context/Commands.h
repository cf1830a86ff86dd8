#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

void register_context_commands(CommandRegistry& registry);

// The view-context capture as a feature of the application.
Feature context_feature();

} // namespace Quill
