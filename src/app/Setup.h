#pragma once

#include "lib/App.h"
#include "storage/Database.h"

#include <functional>
#include <optional>
#include <string>

namespace Quill {

// What setup needs of the desktop shell. The shell fills these in; tests use doubles.
struct SetupShell {
    // Runs a task on the main thread; false once the event loop has ended.
    std::function<bool(std::function<void()>)> post_to_main;
    std::function<bool()> main_window_exists;
    std::function<void()> hide_main_window;
    // Starts the 2.5 s fallback that shows the main window if the interface never reports ready.
    std::function<void()> start_boot_fallback;
    // Creates the tray; the error text when it could not be made.
    std::function<Result<void>()> create_tray;
    // Places the window chrome now, then again on a thread of its own.
    std::function<void()> apply_window_chrome;
};

struct SetupInputs {
    bool probe { false };
    std::optional<std::string> sites;
};

// Background work that starts once the database is ready. Registered by feature modules before setup runs; they
// start in registration order. `normal_mode_only` services do not start in the site-probe mode.
struct BackgroundService {
    std::string name;
    bool normal_mode_only { false };
    std::function<void(App&, DbHandleRef)> start;
};
void register_background_service(BackgroundService service);

// Work of the normal mode that follows the boot fallback and the tray (the screenshot hot key and the like).
void register_normal_mode_service(std::string name, std::function<void(App&)> start);

// The site probe, started instead of the tray in probe mode.
void set_site_probe(std::function<void(App&, std::string sites)> start);

// The setup sequence, run once on the main thread when the event loop is ready. Never fails: every failure is
// reported on standard error and the following steps run.
void app_setup(App& app, SetupShell const& shell, SetupInputs const& inputs);

// The database file of the active scope: its data folder joined with "quillstrand.db".
Result<std::string> account_db_path(App& app);

}
