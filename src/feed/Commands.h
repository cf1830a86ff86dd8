#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The subscription and entry commands, the two synchronisation commands, and finding feeds (from an address, the
// catalogue, a subscription list). None requires a signed-in account; only the writers of subscriptions (add,
// remove, group, import) set the sync-dirty flag.
void register_feed_commands(CommandRegistry& registry);

// Feeds as a feature of the application. Nothing fetches feeds in the background: only the sync commands do.
Feature feed_feature();

} // namespace Quill
