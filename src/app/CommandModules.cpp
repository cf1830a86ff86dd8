#include "app/CommandModules.h"

#include "account_avatar/AccountAvatar.h"
#include "accounts/AccountsCommands.h"
#include "geo/CountryDetection.h"

namespace Quill {

void register_all_commands(CommandRegistry& registry)
{
    // Each module adds one line here: register_<module>_commands(registry);
    register_accounts_commands(registry);
    register_account_avatar_commands(registry);
    register_geo_commands(registry);
}

}
