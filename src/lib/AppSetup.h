#pragma once

#include "lib/App.h"
#include "lib/Feature.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Quill {

struct SetupInputs;

// The steps of setup that need the data layer (the active scope, its database and the features' background
// services). The application supplies them; without them setup does only the shell's steps.
using DataSetup = std::function<void(App&, FeatureList const&, SetupInputs const&)>;

// What setup is created with at start, and the delays of its timed threads (shorter only in tests).
struct SetupInputs {
    bool probe { false };
    std::optional<std::string> sites;
    std::chrono::milliseconds fallback_delay { 2500 };
    std::chrono::milliseconds chrome_first { 400 };
    std::chrono::milliseconds chrome_second { 1200 };
    // The watchdog outlives setup and keeps the shell; tests whose shell dies with the test leave it off.
    bool start_watchdog { true };
    // None by default.
    DataSetup data_setup {};
};

// Runs once on the main thread when the event loop is ready and the configured windows exist, going through the
// features in list order at each step. Always succeeds: every failure is reported on standard error and the
// following steps run.
void app_setup(App& app, FeatureList const& features, SetupInputs const& inputs);

// Starts a detached thread or stops the process with "failed to spawn thread", as every setup thread does.
void spawn_or_abort(std::string name, std::function<void()> body);

} // namespace Quill
