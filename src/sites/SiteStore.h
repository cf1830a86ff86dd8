#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quill {

// One bookmarked site. `url` is kept as the interface typed it; it is checked only when a window opens.
struct SiteEntry {
    std::string id;
    std::string label;
    std::string url;
    // The website data slot; windows open for 0 to 254 only (255 is stored but refused).
    std::uint8_t account { 0 };
    // A position the interface keeps; never read here.
    std::int64_t order { 0 };
    bool operator==(SiteEntry const&) const = default;
};

// The whole of sites.json, in the interface's order. A made-up store (no file) is version 1 and empty.
struct SiteStore {
    std::uint32_t version { 1 };
    std::vector<SiteEntry> sites;
    bool operator==(SiteStore const&) const = default;
};

// Strict reading of the file and of command arguments alike: required keys (`version`, `sites`; `id`, `url`),
// optional ones missing take their default (null is a wrong type, not a missing key), integers never from floats,
// `account` within 0–255, `order` within the signed 64-bit range, unknown keys dropped. Duplicate keys are refused
// by the JSON reader before this.
Result<SiteStore> site_store_from_json(Json const& value);
Result<SiteEntry> site_entry_from_json(Json const& value);
// Keys in file order: version, sites (id, label, url, account, order).
Json site_store_to_json(SiteStore const& store);

// sites.json in the active scope's config folder (created when missing).
Result<std::filesystem::path> sites_json_path(Platform::PathResolver const& paths);

// A missing or blank file is the empty store and nothing is created; "读取失败：…" or "配置损坏（{path}）：…"
// otherwise.
Result<SiteStore> sites_load(Platform::PathResolver const& paths);
// The store as received, pretty, into sites.json.tmp and renamed over sites.json ("写入失败：…", "保存失败：…").
Result<void> sites_save(Platform::PathResolver const& paths, SiteStore const& store);

} // namespace Quill
