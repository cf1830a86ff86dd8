#include "app/CommandModules.h"

#include "lib/DiagLog.h"

namespace Quill {

void register_all_commands(CommandRegistry& registry)
{
    register_diag_commands(registry);
}

}
