#pragma once

#include "lib/App.h"
#include "lib/AppSetup.h"
#include "storage/Database.h"

#include <functional>
#include <string>

namespace Quill {

// Background work that starts once the database is ready. Registered by feature modules before setup runs; they
// start in registration order. `normal_mode_only` services do not start in the site-probe mode.
struct BackgroundService {
    std::string name;
    std::function<void(App&, DbHandleRef)> start;
    bool normal_mode_only { false };
    // Starts before the line that names the credential backend (the asset library's start-up migrations do).
    bool before_credential_line { false };
};
void register_background_service(BackgroundService service);

// The data steps of setup: the active scope from active-account.json, its database (migrated, then put into
// MailState's slot and registered as a state), then the background services. A failure is reported on standard
// error and leaves the application running without a database.
void setup_active_scope_and_database(App& app, SetupInputs const& inputs);

// The database file of the active scope: its data folder joined with "quillstrand.db".
Result<std::string> account_db_path(App& app);

}
