#pragma once

#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// Project folders made by older builds name their zones by the first layout or by English labels. The migration
// moves such zone folders onto the current zone ids (renaming, or merging into an existing zone folder without
// replacing anything), logs the moves in the project folder's "zone-migration.json", and rewrites English labels in
// `document.folder`. A run that finds nothing to do changes nothing.

inline constexpr char const* ZONE_MIGRATION_LOG = "zone-migration.json";

struct ZoneMove {
    std::string from;
    std::string to;
    // "rename" or "merge".
    std::string action;
    // For a merge, the names the entries got inside the zone folder, in the order they moved.
    std::vector<std::string> moved;
};

// Moves the zone folder `from` of the project folder onto `to`, appending what it did to `moves`. Nothing to do
// when `from` is not a directory (a symbolic link is not followed).
DbResult<void> move_zone_dir(std::filesystem::path const& project_folder, std::string const& from,
    std::string const& to, std::vector<ZoneMove>& moves);

// The moves appended to a log's text: anything but a JSON array (garbage, an object, a file too large to be a log)
// starts a fresh array. Pretty-printed with two spaces, no trailing newline; `at` is the local time of the write.
std::string zone_log_text(
    std::optional<std::string> const& existing, std::vector<ZoneMove> const& moves, std::string const& at);

// Now as local time with a colon in the offset, "2026-11-22T09:30:05+08:00".
std::string local_time_with_offset();

// One run over every project folder (live and deleted) and every document; answers the number of zone folders
// moved plus document rows rewritten.
DbResult<std::int64_t> migrate_project_zones(Connection const& connection);

} // namespace Quill
