#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// sites_load, sites_save, sites_open, sites_open_at, sites_close, sites_open_windows, sites_open_in_browser (all
// synchronous) and sites_icons (asynchronous).
void register_sites_commands(CommandRegistry& registry);

// The commands and the desktop opener they hand addresses to.
Feature sites_feature();

} // namespace Quill
