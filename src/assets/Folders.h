#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// A library folder with what it holds: count and bytes of its live assets, its child folders and up to two
// preview paths (images, SVGs and videos, pinned first, newest first).
struct AssetFolderView {
    std::int64_t id { 0 };
    std::string uid;
    std::optional<std::int64_t> parent_id;
    std::string name;
    std::string kind;
    bool system { false };
    std::int64_t count { 0 };
    std::int64_t bytes { 0 };
    std::int64_t folders { 0 };
    std::vector<std::string> previews;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
};
void to_json(Json& json, AssetFolderView const& folder);

// The folder columns and the five computed ones, to be followed by "FROM asset_folder f …".
extern char const* const ASSET_FOLDER_SELECT;

// A folder's own row without the figures of what it holds, for writers that only need to know which folder it is:
// the figures read every asset of the folder, which a write per asset must not pay for.
struct AssetFolderIdentity {
    std::int64_t id { 0 };
    std::string name;
    std::string kind;
    bool system { false };
};

DbResult<AssetFolderView> asset_folder_from_row(Statement const& row);
// The folder with its figures, as the folder views show it; "文件夹不存在（id=…）" when there is none.
DbResult<AssetFolderView> asset_folder_get(Connection const& connection, std::int64_t id);
// The folder's own row alone; the same failure when there is none.
DbResult<AssetFolderIdentity> asset_folder_identity(Connection const& connection, std::int64_t id);
// The six system folders in kind order.
DbResult<std::vector<AssetFolderView>> asset_folder_list_query(Connection const& connection);

} // namespace Quill
