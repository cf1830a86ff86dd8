#pragma once

#include "common/Error.h"
#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The report as compact JSON text, keys in the order files, subfolders, levels, skipped and each entry's path (invalid
// UTF-8 replaced) and depth, written without building a Json value first: a large tree answers hundreds of
// thousands of entries.
ErrorOr<JsonText> asset_scan_report_json(AssetScanReport const& report);

// Folders deeper than this below the scanned one are counted as skipped, not entered.
inline constexpr std::uint32_t ASSET_SCAN_DEPTH_LIMIT = 16;

// Lists the regular files below a resolved folder (only its own when not recursive), shallower first and then in
// byte order. Hidden entries and links are counted as skipped; no file is opened. An unreadable root fails.
ErrorOr<AssetScanReport> asset_scan_walk(std::filesystem::path const& folder, bool recursive);

// Test seam: when set, called with each subfolder's path after the listing named it and before the walk opens it,
// so a test can change the tree at that moment. Set only while no scan runs.
void set_asset_scan_hook_for_tests(std::function<void(std::string const& folder)> hook);

} // namespace Quill
