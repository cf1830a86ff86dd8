#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// "<id with every character outside A-Z a-z 0-9 - _ replaced by _, or anon>__<FNV-1a of the id, 16 hex>.png":
// ids that the replacement makes equal still get different files.
std::string avatar_file_name(std::string_view user_id);

// The active scope's "avatars" folder, created when missing, joined with the user's avatar file name.
Result<std::filesystem::path> avatars_dir(App& app, std::string_view user_id);

// Asks the platform's file dialog for a picture, stores its centre square as a 240 × 240 PNG and answers the
// avatar's path; null when the user cancels.
Result<Json> account_avatar_pick(App& app, std::string const& user_id);
Result<Json> account_avatar_path(App& app, std::string const& user_id);
Result<void> account_avatar_clear(App& app, std::string const& user_id);

// account_avatar_pick, account_avatar_path, account_avatar_clear.
void register_account_avatar_commands(CommandRegistry& registry);

// Account avatars as a feature of the application.
Feature account_avatar_feature();

} // namespace Quill
