#include "app/CommandModules.h"

namespace Quill {

void register_all_commands(CommandRegistry&)
{
    // Each module adds one line here: register_<module>_commands(registry);
}

}
