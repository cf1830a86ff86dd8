#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "platform/Shell.h"

#include <chrono>
#include <string>

namespace Quill {

struct WindowDragOptions {
    // A drag ends after this long even with a button still held. Default: 60 s.
    std::chrono::milliseconds limit { std::chrono::seconds(60) };
    // Between two pointer samples. Default: 8 ms.
    std::chrono::milliseconds period { 8 };
};

// Moves window `label` with the pointer while any button is held, relative to where both were at the start.
// Answers the read failures' texts; a refused move ends the drag quietly.
Result<void> window_drag_run(
    App& app, std::string const& label, Platform::PointerSource& pointer, WindowDragOptions const& options = {});

} // namespace Quill
