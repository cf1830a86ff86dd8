#pragma once

#include "launcher/ShortcutStore.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// shortcuts_load, shortcuts_save, launcher_scan_apps and launcher_open, synchronous; launcher_extract_icon,
// asynchronous (it may wait for the rendering child).
void register_launcher_commands(CommandRegistry& registry);

// The commands, the desktop opener state and the dock seeding at setup.
Feature launcher_feature(DockSeedOptions options = {});

} // namespace Quill
