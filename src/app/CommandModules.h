#pragma once

#include "lib/Dispatcher.h"

namespace Quill {

// Registers the commands of every built module; the one list of what the interface can call.
void register_all_commands(CommandRegistry& registry);

}
