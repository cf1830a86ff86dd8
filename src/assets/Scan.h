#pragma once

#include "common/Error.h"
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quill {

struct AssetScanEntry {
    std::string path;
    std::uint32_t depth { 0 };
};

struct AssetScanReport {
    std::vector<AssetScanEntry> files;
    std::int64_t subfolders { 0 };
    std::int64_t levels { 0 };
    std::int64_t skipped { 0 };
};
void to_json(Json& json, AssetScanEntry const& entry);
void to_json(Json& json, AssetScanReport const& report);

// Folders deeper than this below the scanned one are counted as skipped, not entered.
inline constexpr std::uint32_t ASSET_SCAN_DEPTH_LIMIT = 16;

// Lists the regular files below a resolved folder (only its own when not recursive), shallower first and then in
// byte order. Hidden entries and links are counted as skipped; no file is opened. An unreadable root fails.
ErrorOr<AssetScanReport> asset_scan_walk(std::filesystem::path const& folder, bool recursive);

} // namespace Quill
