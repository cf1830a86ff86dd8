#pragma once

#include "lib/App.h"

#include <chrono>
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
};

// Runs once on the main thread when the event loop is ready and the configured windows exist. Always succeeds.
void app_setup(App& app, SetupInputs const& inputs);

// Starts a detached thread or stops the process with "failed to spawn thread", as every setup thread does.
void spawn_or_abort(std::string name, std::function<void()> body);

} // namespace Quill
