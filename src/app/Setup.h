#pragma once

#include "lib/App.h"
#include "lib/AppSetup.h"
#include "lib/Feature.h"
#include "storage/Database.h"

#include <string>

namespace Quill {

// The data steps of setup: the active scope from active-account.json and the scope-switch services (with every
// feature's scope-switch hook), its database (migrated, then put into MailState's slot and registered as a state),
// then the features' background services in list order. A failure is reported on standard error and leaves the
// application running without a database.
void setup_active_scope_and_database(App& app, FeatureList const& features, SetupInputs const& inputs);

} // namespace Quill
