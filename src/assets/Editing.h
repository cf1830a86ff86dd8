#pragma once

#include "assets/Store.h"
#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// The answer of a delete: rows deleted (1 or 0) and whether this call deleted the file.
struct AssetRemoveResult {
    std::int64_t removed { 0 };
    bool file_deleted { false };
};
void to_json(Json& json, AssetRemoveResult const& result);

// Puts an asset into a folder (none: the root). A copy the library holds moves into that folder's kind folder under
// a free name; a link, a copy outside the root or one whose file is gone changes its folder only. A system folder of
// another kind is refused and nothing changes. Runs under the store lock from the read to the write; when the row
// cannot be written the file goes back where it was.
DbResult<AssetRecord> move_asset(Connection const& connection, std::filesystem::path const& root, std::int64_t id,
    std::optional<std::int64_t> folder_id);

// The descriptive fields, each trimmed of Unicode white space, written together with the pinned flag.
struct AssetFields {
    std::string title;
    std::string tags;
    std::string note;
    std::string license;
    std::string author;
    std::string origin;
    bool pinned { false };
};
DbResult<AssetRecord> update_asset(Connection const& connection, std::int64_t id, AssetFields const& fields);

// The number of rows matched (1 or 0); the same value set again still counts.
DbResult<std::int64_t> set_archived(Connection const& connection, std::int64_t id, bool archived);

// Deletes the row and, when asked, the file of a copy inside the root (a file already gone is no failure; any other
// failure to delete keeps the row). Runs under the store lock.
DbResult<AssetRemoveResult> remove(
    Connection const& connection, std::filesystem::path const& root, std::int64_t id, bool delete_file);

// Supersedes the version `uid` with the file at `source` (resolved by the caller): the picked file moves into the
// old row's folder, or is copied there when it is the old version's own file. The new row and the archiving of the
// old one are one transaction; when it fails the placed file goes back. Runs under the store lock.
DbResult<AssetRecord> new_version(Connection const& connection, std::filesystem::path const& root,
    std::string const& uid, std::filesystem::path const& source, std::optional<std::string> const& title);

// The version `uid` with its direct predecessor and successors, by version.
DbResult<std::vector<AssetRecord>> list_versions(Connection const& connection, std::string const& uid);

} // namespace Quill
