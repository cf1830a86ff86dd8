#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// search_all: one search over plans, notes and documents. It needs a database but no signed-in account, so it
// works in the guest scope too.
void register_search_commands(CommandRegistry& registry);

Feature search_feature();

} // namespace Quill
