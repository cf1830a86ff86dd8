#include "app/CommandModules.h"

#include "account_avatar/AccountAvatar.h"
#include "accounts/AccountsCommands.h"
#include "ai/Commands.h"
#include "data_scope/Commands.h"
#include "geo/CountryDetection.h"
#include "lib/DiagLog.h"
#include "lib/ShellCommands.h"
#include "mcp/Commands.h"
#include "workbench/Commands.h"

namespace Quill {

FeatureList application_features()
{
    return {
        accounts_feature(),
        account_avatar_feature(),
        ai_feature(),
        data_scope_feature(),
        diag_feature(),
        geo_feature(),
        mcp_feature(),
        shell_feature(),
        workbench_feature(),
    };
}

} // namespace Quill
