#include "app/CommandModules.h"

#include "account_avatar/AccountAvatar.h"
#include "accounts/AccountsCommands.h"
#include "ai/Commands.h"
#include "data_scope/Commands.h"
#include "geo/CountryDetection.h"
#include "lib/DiagLog.h"
#include "lib/ShellCommands.h"
#include "workbench/Commands.h"

namespace Quill {

void register_all_commands(CommandRegistry& registry)
{
    register_accounts_commands(registry);
    register_account_avatar_commands(registry);
    register_ai_commands(registry);
    register_data_scope_commands(registry);
    register_diag_commands(registry);
    register_geo_commands(registry);
    register_shell_commands(registry);
    register_workbench_commands(registry);
}

}
