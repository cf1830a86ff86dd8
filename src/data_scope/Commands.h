#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

void register_data_scope_commands(CommandRegistry& registry);

// The account scopes as a feature of the application.
Feature data_scope_feature();

}
