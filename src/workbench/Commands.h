#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "storage/Database.h"

#include <cstdint>

#include <string_view>

namespace Quill {

// The preferences that travel with the account's cloud snapshot.
bool is_synced_pref_key(std::string_view key);

// The last component of a stored path, for the recent-files card.
std::string recent_file_name(std::string_view path);

inline constexpr std::int64_t RECENT_FILES_KEPT = 200;

// Registers a path as just used by `source`: one row per path (a known path takes the new time and source), then
// only the newest 200 rows stay. Answers the first failing statement's error; the first statement's row then stays.
DbResult<void> record_recent_file(
    Connection const& connection, std::string_view path, std::string_view source, std::int64_t now);

void register_workbench_commands(CommandRegistry& registry);

// The workbench as a feature of the application.
Feature workbench_feature();

} // namespace Quill
