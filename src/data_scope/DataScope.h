#pragma once

#include "common/Confined.h"
#include "common/Result.h"
#include "platform/Paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr char const* GUEST_ACCOUNT_ID = "_guest";

// Files that belong to the roots and never to one scope: the stored sign-in with its temporary sibling, and the
// development credential file.
inline constexpr char const* SESSION_FILE_NAME = "account.json";
inline constexpr char const* SESSION_TEMPORARY_NAME = "account.json.tmp";
inline constexpr char const* CREDENTIAL_FILE_NAME = "dev-credentials.json";

// "_guest", or 1 to 64 ASCII letters, digits, "-" and "_" not starting with "_": always one harmless path
// component.
bool valid_account_id(std::string_view id);

// The process-wide active account id; absent means the guest scope of this run.
std::optional<std::string> active_account_id();
void set_active_account_id(std::optional<std::string> id);

// The account id of a signed-in scope: none for no scope and for the guest scope.
std::optional<std::string> scoped_account_id();

// The signed-in account's id, or "_guest": the name of a per-scope folder. Never fails.
std::string scope_id_or_guest();

Result<std::filesystem::path> resolve_app_data_dir(Platform::PathResolver const& paths);
Result<std::filesystem::path> resolve_app_config_dir(Platform::PathResolver const& paths);

// `path`, which lies below the application's data root, as a confined path: the data home above the root is
// trusted, the root itself and every folder below it are never followed through a link by the writes, moves and
// deletes there. A path elsewhere fails with the refusal's text.
Result<ConfinedPath> data_root_path(Platform::PathResolver const& paths, std::filesystem::path const& path);

// Every scope folder below a root's "accounts" (none when it does not exist).
std::vector<std::filesystem::path> scope_folders_under(std::filesystem::path const& root);

// The active scope's data and config folders, created (0700) when missing. Without an `accounts` folder and with
// no active id, the data root itself (the layout from before accounts existed).
Result<std::filesystem::path> account_data_dir(Platform::PathResolver const& paths);
Result<std::filesystem::path> account_config_dir(Platform::PathResolver const& paths);

// The active scope's database file: its data folder (created when missing) joined with "quillstrand.db".
Result<std::string> account_db_path(Platform::PathResolver const& paths);
// The guest scope's database file, "accounts/_guest/quillstrand.db" under the data root (nothing is created).
Result<std::filesystem::path> guest_db_path(Platform::PathResolver const& paths);

// "active-account.json" in the data root.
std::filesystem::path active_account_file(std::filesystem::path const& data_root);

// Reads the marker at start-up: a valid id becomes the active id; an invalid one is reported on standard error;
// anything else is ignored silently.
void load_active_account_marker(Platform::PathResolver const& paths);

// Writes {"accountId":"…"} through a temporary sibling and a rename, so a crash cannot lose the marker.
Result<void> write_active_account_marker(Platform::PathResolver const& paths, std::string_view id);

} // namespace Quill
