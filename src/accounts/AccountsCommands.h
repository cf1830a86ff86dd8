#pragma once

#include "accounts/CloudApi.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// accounts_session_load, accounts_session_save, accounts_session_clear, accounts_request (to the cloud service
// `cloud` names).
void register_accounts_commands(CommandRegistry& registry, CloudApiSettings cloud = {});

// The signed-in session and the cloud account service as a feature of the application.
Feature accounts_feature();

} // namespace Quill
