/*
 * Assembles the application from its features by calling one factory per feature and returning the
 * results as a single ordered list.
 */
#include "app/CommandModules.h"

#include "account_avatar/AccountAvatar.h"
#include "accounts/AccountsCommands.h"
#include "agent/Commands.h"
#include "agent/data/DataTools.h"
#include "agent/tools/AgentTools.h"
#include "agent/web/WebCommands.h"
#include "ai/Commands.h"
#include "assets/Commands.h"
#include "comfy/Commands.h"
#include "context/Commands.h"
#include "data_scope/Commands.h"
#include "docs/Commands.h"
#include "embed/Commands.h"
#include "feed/Commands.h"
#include "geo/CountryDetection.h"
#include "launcher/Commands.h"
#include "learn/Commands.h"
#include "ledger/Commands.h"
#include "lib/DiagLog.h"
#include "lib/ShellCommands.h"
#include "mail/Commands.h"
#include "mcp/Commands.h"
#include "metrics/Commands.h"
#include "office/Commands.h"
#include "pet/Commands.h"
#include "projects/Commands.h"
#include "reading/Commands.h"
#include "search/Commands.h"
#include "shell/Commands.h"
#include "shot/Commands.h"
#include "site_probe/SiteProbe.h"
#include "sites/Commands.h"
#include "workbench/Commands.h"
#include "workflow/Commands.h"
#include "workspaces/Commands.h"
#include "writing/Commands.h"

namespace Quill {

// Database setup walks this list to start background services and to collect the hooks that run
// after a scope switch. A feature left out here gets neither, even if its code is built in.
// Services start in two passes, before and after the credential line, and within each pass they
// follow the list order, so moving an entry can change what is already running when its service
// starts.
FeatureList application_features()
{
    // The agent data and workflow features receive comfy_image_step as a parameter, so both
    // generate images through the same function, and the link between them and the comfy code is
    // made here.
    return {
        accounts_feature(),
        account_avatar_feature(),
        agent_feature(),
        agent_tools_feature(),
        agent_data_feature({ .generate_image = comfy_image_step }),
        agent_web_feature(),
        ai_feature(),
        assets_feature(),
        chrome_feature(),
        comfy_feature(),
        context_feature(),
        data_scope_feature(),
        diag_feature(),
        docs_feature(),
        embed_feature(),
        feed_feature(),
        geo_feature(),
        launcher_feature(),
        learn_feature(),
        ledger_feature(),
        mail_feature(),
        mcp_feature(),
        metrics_feature(),
        office_feature(),
        pet_feature(),
        projects_feature(),
        reading_feature(),
        search_feature(),
        shell_feature(),
        shot_feature(),
        site_probe_feature(),
        sites_feature(),
        workbench_feature(),
        workflow_feature({ .generate_image = comfy_image_step }),
        workspaces_feature(),
        writing_feature(),
    };
}

} // namespace Quill
