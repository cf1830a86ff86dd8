#include "app/CommandModules.h"

#include "lib/ShellCommands.h"

namespace Quill {

void register_all_commands(CommandRegistry& registry)
{
    // Each module adds one line here: register_<module>_commands(registry);
    register_shell_commands(registry);
}

}
