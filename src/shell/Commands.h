#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "shell/WindowDrag.h"

namespace Quill {

struct ChromeOptions {
    WindowDragOptions drag {};
};

// set_ui_locale, window_drag.
void register_chrome_commands(CommandRegistry& registry, ChromeOptions options = {});

// The desktop chrome: the tray, the interface language, the close policy and window drag.
Feature chrome_feature(ChromeOptions options = {});

} // namespace Quill
