#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The subscription and entry commands and the two synchronisation commands. None requires a signed-in account;
// only the three writers of subscriptions (add, remove, group) set the sync-dirty flag.
void register_feed_commands(CommandRegistry& registry);

// Feeds as a feature of the application. Nothing fetches feeds in the background: only the sync commands do.
Feature feed_feature();

} // namespace Quill
