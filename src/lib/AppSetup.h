#pragma once

#include "lib/App.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Quill {

// What setup is created with at start, and the delays of its timed threads (shorter only in tests).
struct SetupInputs {
    bool probe { false };
    std::optional<std::string> sites;
    std::chrono::milliseconds fallback_delay { 2500 };
    std::chrono::milliseconds chrome_first { 400 };
    std::chrono::milliseconds chrome_second { 1200 };
    // The watchdog outlives setup and keeps the shell; tests whose shell dies with the test leave it off.
    bool start_watchdog { true };
};

// The steps of setup that need the data layer (the active scope, its database and the services that use it).
// The application installs it before the event loop runs; without it setup does only the shell's steps.
using DataSetup = std::function<void(App&, SetupInputs const&)>;
void set_data_setup(DataSetup setup);

// Work of the normal mode that follows the boot fallback and the tray (the screenshot hot key and the like), and
// the site probe of the probe mode. Registered by feature modules before setup runs.
void register_normal_mode_service(std::string name, std::function<void(App&)> start);
void set_site_probe(std::function<void(App&, std::string sites)> start);
// Creates the tray; the error text when it could not be made.
void set_tray_factory(std::function<Result<void>(App&)> create);

// Runs once on the main thread when the event loop is ready and the configured windows exist. Always succeeds:
// every failure is reported on standard error and the following steps run.
void app_setup(App& app, SetupInputs const& inputs);

// Starts a detached thread or stops the process with "failed to spawn thread", as every setup thread does.
void spawn_or_abort(std::string name, std::function<void()> body);

} // namespace Quill
