#pragma once

#include "lib/App.h"

#include <chrono>
#include <functional>
#include <optional>

namespace Quill {

// What the screenshot feature tells the rest of the shell about itself. Process-wide: the close policy reads them
// on the main thread while the capture code sets them from its own threads.

// True while an interactive screenshot runs.
bool capture_in_progress();
void set_capture_in_progress(bool running);
// Sets the flag when it was clear; false (and nothing changed) when a capture already holds it.
bool claim_capture();

// The annotation overlay counts as open while a deadline is set and still ahead on the monotonic clock.
void set_annotation_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
bool annotation_overlay_open(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Where the key-down of a registered global shortcut goes: the shell hands it to every feature's shortcut hook.
struct ShortcutPresses {
    std::function<void(Platform::Shortcut)> on_press;
};

// Stops a running recording as the tray asks; true when one was running and its stop was requested.
bool record_stop_from_tray(App& app);

} // namespace Quill
