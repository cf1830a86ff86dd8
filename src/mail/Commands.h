#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "mail/Account.h"

#include <optional>
#include <string>

namespace Quill {

// The argument of `mail_account_save`.
struct SaveAccount {
    std::string id;
    std::string display_name;
    AccountConfig config;
    std::optional<std::string> password; // absent or null keeps the stored one
};

// Strict: "id", "displayName" and "config" (all five keys) required, "password" a string or null; other keys
// ignored.
Result<SaveAccount> save_account_from_json(Json const& value);

// The mailbox view, mail account and Gmail commands. None requires a signed-in account: they serve the guest scope too.
void register_mail_commands(CommandRegistry& registry);

// Mail as a feature of the application.
Feature mail_feature();
// The cloud sync pull and push loops (their commands are registered with mail's).
Feature cloud_sync_feature();

} // namespace Quill
