#pragma once

#include "launcher/ShortcutStore.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// shortcuts_load, shortcuts_save, launcher_scan_apps, launcher_extract_icon, launcher_open; all synchronous.
void register_launcher_commands(CommandRegistry& registry);

// The commands, the desktop opener state and the dock seeding at setup.
Feature launcher_feature(DockSeedOptions options = {});

} // namespace Quill
