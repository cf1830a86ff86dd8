#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "platform/Paths.h"
#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct ScopeSwitchResult {
    std::string account_id;
    std::string data_dir;
    bool switched { false };
    bool adopted_legacy { false };
};

void to_json(Json& json, ScopeSwitchResult const& result);

// What a switch needs from the rest of the system. Setup registers the real ones as a managed state, and the scope
// commands read them from there; tests register doubles.
struct ScopeSwitchServices {
    // Brings a scope's database to the current schema. Without it every switch fails.
    std::function<DbResult<DbCaps>(DbHandle const&)> migrate;
    // The account id of the stored sign-in (account.json), if any.
    std::function<std::optional<std::string>()> signed_in_account;
    // The features' work once the new scope is active (the project zones' folder renames), in feature-list order,
    // each on a read-write connection to the new scope's database. Each reports its own failures.
    std::vector<std::function<void(Connection const&, std::string const& account_id)>> after_switch;
};

inline constexpr char const* INVALID_ACCOUNT_ID_TEXT = "账号标识不合法（只允许字母、数字、- 和 _，且不能以 _ 开头）";

// Moves the application into the scope of `account_id`. Switches never interleave. The new scope's database is
// migrated before anything points at it: on any failure the old scope stays active.
Result<ScopeSwitchResult> switch_data_scope(ScopeSwitchServices const& services, Platform::PathResolver const& paths,
    DbHandle& handle, std::string const& account_id, bool adopt_legacy);

// Copies the regular files of `source` that `target` lacks, skipping `skip`; a live SQLite database is copied
// through SQLite's backup, and its -wal and -shm files are left behind. Returns the number of files copied.
Result<std::uint64_t> copy_legacy_files(std::filesystem::path const& source, std::filesystem::path const& target,
    std::vector<std::string> const& skip);

// Back to the guest scope; the chosen account is forgotten only when the guest database is ready.
Result<void> exit_data_scope(ScopeSwitchServices const& services, Platform::PathResolver const& paths, DbHandle& handle);

}
