/*
 * Reads library folders from the database in two sizes. The full view comes from one shared
 * SELECT, used by the lookup by id and by the list, and one row reader turns its columns into an
 * AssetFolderView for to_json. The identity lookup reads four plain columns and skips the
 * subqueries. A lookup by id answers an absent row with an error, while the list is then simply
 * empty.
 */
#include "assets/Folders.h"

#include <fmt/format.h>

namespace Quill {

// asset_folder_from_row reads these thirteen columns by position, so a change of order here has to
// be made there too. The two previews are the first and second row of the same ordering; the id as
// last key settles ties, so both subqueries agree on the order and pick different assets. sum()
// over no rows is NULL, hence the coalesce.
char const* const ASSET_FOLDER_SELECT
    = "SELECT f.id, f.uid, f.parent_id, f.name, f.kind, f.system, f.created_at, f.updated_at, "
      "(SELECT count(*) FROM asset a WHERE a.folder_id = f.id AND a.archived = 0), "
      "(SELECT coalesce(sum(a.bytes), 0) FROM asset a WHERE a.folder_id = f.id AND a.archived = 0), "
      "(SELECT count(*) FROM asset_folder c WHERE c.parent_id = f.id), "
      "(SELECT a.path FROM asset a WHERE a.folder_id = f.id AND a.archived = 0 "
      "AND a.kind IN ('image', 'svg', 'video') ORDER BY a.pinned DESC, a.created_at DESC, a.id DESC LIMIT 1), "
      "(SELECT a.path FROM asset a WHERE a.folder_id = f.id AND a.archived = 0 "
      "AND a.kind IN ('image', 'svg', 'video') ORDER BY a.pinned DESC, a.created_at DESC, a.id DESC "
      "LIMIT 1 OFFSET 1) ";

void to_json(Json& json, AssetFolderView const& folder)
{
    json = Json { { "id", folder.id }, { "uid", folder.uid }, { "parentId", folder.parent_id }, { "name", folder.name },
        { "kind", folder.kind }, { "system", folder.system }, { "count", folder.count }, { "bytes", folder.bytes },
        { "folders", folder.folders }, { "previews", folder.previews }, { "createdAt", folder.created_at },
        { "updatedAt", folder.updated_at } };
}

DbResult<AssetFolderView> asset_folder_from_row(Statement const& row)
{
    AssetFolderView folder;
    folder.id = TRY(row.column_int64(0));
    folder.uid = TRY(row.column_text(1));
    folder.parent_id = TRY(row.column_optional_int64(2));
    folder.name = TRY(row.column_text(3));
    folder.kind = TRY(row.column_text(4));
    folder.system = TRY(row.column_int64(5)) != 0;
    folder.created_at = TRY(row.column_int64(6));
    folder.updated_at = TRY(row.column_int64(7));
    folder.count = TRY(row.column_int64(8));
    folder.bytes = TRY(row.column_int64(9));
    folder.folders = TRY(row.column_int64(10));
    // An absent preview is NULL and is skipped: one picture in the folder gives one entry, none
    // gives an empty vector.
    for (int column : { 11, 12 })
        if (auto preview = TRY(row.column_optional_text(column)))
            folder.previews.push_back(std::move(*preview));
    return folder;
}

DbResult<AssetFolderView> asset_folder_get(Connection const& connection, std::int64_t id)
{
    auto folder = TRY(connection.query_optional(
        fmt::format("{}FROM asset_folder f WHERE f.id = ?1", ASSET_FOLDER_SELECT),
        [](Statement& row) { return asset_folder_from_row(row); }, id));
    if (!folder)
        return std::unexpected(Error::message(fmt::format("文件夹不存在（id={}）", id)));
    return *folder;
}

DbResult<AssetFolderIdentity> asset_folder_identity(Connection const& connection, std::int64_t id)
{
    auto folder = TRY(connection.query_optional(
        "SELECT id, name, kind, system FROM asset_folder WHERE id = ?1",
        [](Statement& row) -> DbResult<AssetFolderIdentity> {
            // Filled by position: the columns of the SELECT have to stay in the order of the
            // struct's fields.
            return AssetFolderIdentity { TRY(row.column_int64(0)), TRY(row.column_text(1)), TRY(row.column_text(2)),
                TRY(row.column_int64(3)) != 0 };
        },
        id));
    if (!folder)
        return std::unexpected(Error::message(fmt::format("文件夹不存在（id={}）", id)));
    return *folder;
}

DbResult<std::vector<AssetFolderView>> asset_folder_list_query(Connection const& connection)
{
    // The name, compared without ASCII case, only decides between equal sort_order values. A
    // failing step or row fails the whole list; no partial one is returned.
    auto statement = TRY(connection.prepare(
        fmt::format("{}FROM asset_folder f WHERE f.system = 1 ORDER BY f.sort_order ASC, f.name COLLATE NOCASE ASC",
            ASSET_FOLDER_SELECT)));
    std::vector<AssetFolderView> folders;
    while (TRY(statement.step()))
        folders.push_back(TRY(asset_folder_from_row(statement)));
    return folders;
}

} // namespace Quill
