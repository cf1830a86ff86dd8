#pragma once

#include "assets/Store.h"
#include "storage/Rows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

struct AssetKindCount {
    std::string kind;
    std::int64_t count { 0 };
    std::int64_t bytes { 0 };
};

struct AssetStats {
    std::int64_t total { 0 };
    std::int64_t bytes { 0 };
    std::int64_t copied_bytes { 0 };
    std::int64_t missing { 0 };
    std::int64_t missing_bytes { 0 };
    std::int64_t missing_copied_bytes { 0 };
    std::vector<AssetKindCount> by_kind;
};
void to_json(Json& json, AssetKindCount const& kind);
void to_json(Json& json, AssetStats const& stats);

// The SELECT of asset_list_query, with or without its kind filter (?2).
std::string asset_list_sql(bool by_kind);
// At most 500 assets, pinned first, then newest created, then highest id; missing flags set.
DbResult<std::vector<AssetRecord>> asset_list_query(
    Connection const& connection, std::optional<std::string> const& kind, bool include_archived);
// The same within one folder; no folder lists the assets that belong to none.
DbResult<std::vector<AssetRecord>> asset_list_in_folder_query(Connection const& connection,
    std::optional<std::int64_t> folder_id, std::optional<std::string> const& kind, bool include_archived);
// Totals of the live assets and how many of them are gone from disk, read in one snapshot.
DbResult<AssetStats> asset_stats_query(Connection const& connection);
// Deletes the rows of live assets whose files are gone; answers how many it meant to delete.
DbResult<std::int64_t> asset_purge_missing_query(Connection const& connection);

} // namespace Quill
