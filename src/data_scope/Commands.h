#pragma once

#include "lib/Dispatcher.h"

namespace Quill {

void register_data_scope_commands(CommandRegistry& registry);

}
