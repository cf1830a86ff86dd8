#pragma once

#include "accounts/CloudApi.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "sync/SyncKeys.h"

#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Where the cloud sync commands and loops send their requests and how an unlock derives its key. Defaults: the
// real service and the production key derivation.
struct CloudSyncOptions {
    CloudApiSettings cloud {};
    ScryptParameters kdf {};
};

// The failure text of one step of a manual sync: an error that already is a UI error string passes unchanged,
// any other becomes "mail.<code>" with the error's text as its parameter, read as "<text>：<error>".
std::string sync_coded_error(std::string_view code, std::string_view text, Error const& error);

// mail_sync_unlock (after a password sign-in; never fails the sign-in) and mail_cloud_sync_now (a pull, then a push).
void register_cloud_sync_commands(CommandRegistry& registry, CloudSyncOptions options = {});

// The pull loop and the push loop, each on a thread of its own for the life of the process (not in the site-probe
// mode), on the shared database handle whose path they read afresh each round.
std::vector<BackgroundService> cloud_sync_services(CloudSyncOptions options = {});

} // namespace Quill
