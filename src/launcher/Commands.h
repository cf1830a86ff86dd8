#pragma once

#include "launcher/ShortcutStore.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// shortcuts_load, shortcuts_save and launcher_open, synchronous; launcher_scan_apps and launcher_extract_icon,
// asynchronous (the scan reads every entry found, the icon may wait for its rendering child).
void register_launcher_commands(CommandRegistry& registry);

// The commands, the desktop opener state and the dock seeding at setup.
Feature launcher_feature(DockSeedOptions options = {});

} // namespace Quill
