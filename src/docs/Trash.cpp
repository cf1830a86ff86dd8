#include "docs/Trash.h"

#include "common/Confined.h"
#include "common/StderrLine.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/UserPath.h"
#include "docs/Mirror.h"

#include <cstdio>
#include <fmt/format.h>
#include <system_error>

namespace Quill {

namespace fs = std::filesystem;

namespace {

DbError still_live(std::int64_t id)
{
    return DbError::message(fmt::format("要彻底删除的文档还不在回收站里：先删除它，再彻底删除（id={}）", id));
}

// A second, unguarded connection for VACUUM alone: the guard refuses the ATTACH that VACUUM asks for. A failure
// (another writer, for instance) leaves the space to be reused later and only writes a line.
void vacuum_database(DbHandle const& handle, PurgeOptions const& options)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, false);
    DbResult<void> vacuumed = connection ? DbResult<void>() : std::unexpected(connection.error());
    if (connection) {
        sqlite3_busy_timeout(connection->raw(), static_cast<int>(options.vacuum_busy_timeout.count()));
        vacuumed = connection->execute_batch("VACUUM");
    }
    if (!vacuumed)
        write_stderr_line(
            fmt::format("[docs] VACUUM 失败（行已删除，空间稍后由 SQLite 复用）：{}", vacuumed.error().text()));
}

} // namespace

std::vector<fs::path> document_mirror_roots(DbHandle const& handle)
{
    std::vector<fs::path> roots { user_docs_root() };
    if (auto legacy = legacy_docs_mirror_dir(handle))
        roots.push_back(*legacy);
    return roots;
}

DbResult<std::int64_t> trash_document(Connection const& connection, DbHandle const& handle, std::int64_t id)
{
    SyncWriteScope sync_write(handle.path());
    auto document = load_document(connection, id);
    auto changed = TRY(connection.execute("UPDATE document SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NULL",
        id, now_ms()));
    if (changed == 0)
        return 0;
    mark_sync_dirty();
    if (document) {
        for (auto const& root : document_mirror_roots(handle)) {
            if (auto removed = remove_mirror_file(root, root / mirror_relative_path(*document)); !removed)
                write_stderr_line(
                    fmt::format("[docs] 镜像清理失败（文件留在原处）：{}", error_to_string(removed.error())));
        }
    }
    return changed;
}

DbResult<std::vector<DocumentListEntry>> list_trash(
    Connection const& connection, std::optional<std::int64_t> project_id)
{
    // Unlike the ordinary list, the join keeps a deleted project's name.
    std::string sql = "SELECT d.id, d.uid, d.title, d.body, d.folder, d.updated_at, d.rev, d.project_id, p.name "
                      "FROM document d LEFT JOIN project p ON p.id = d.project_id WHERE d.deleted_at IS NOT NULL ";
    sql += project_id ? "AND d.project_id = ?1 ORDER BY d.updated_at DESC LIMIT ?2"
                      : "ORDER BY d.updated_at DESC LIMIT ?2";
    auto query = TRY(connection.prepare(sql));
    if (project_id)
        TRY(query.bind(1, *project_id));
    TRY(query.bind(2, DOCUMENT_LIST_LIMIT));
    return collect_document_list_entries(query);
}

DbResult<DocumentRecord> load_trashed_document(Connection const& connection, std::int64_t id)
{
    auto document = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM document WHERE id = ?1 AND deleted_at IS NOT NULL", DOCUMENT_COLUMNS),
        document_from_row, id));
    if (!document)
        return std::unexpected(DbError::message(fmt::format("回收站里没有这篇文档（id={}）", id)));
    return std::move(*document);
}

DbResult<std::int64_t> restore_document(Connection const& connection, std::int64_t id)
{
    char const* database = sqlite3_db_filename(connection.raw(), "main");
    SyncWriteScope sync_write(database ? database : "");
    auto changed = TRY(connection.execute("UPDATE document SET deleted_at = NULL, updated_at = ?2, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NOT NULL",
        id, now_ms()));
    if (changed == 0)
        return 0;
    // Other devices keep the document in their trash until the restore travels.
    mark_sync_dirty();
    // The copy comes back with the next save or copy request when it cannot be written now.
    if (auto document = load_document(connection, id))
        (void)ensure_document_mirror(*document);
    return changed;
}

DbResult<std::int64_t> purge_document(
    Connection const& connection, DbHandle const& handle, std::int64_t id, PurgeOptions const& options)
{
    auto roots = document_mirror_roots(handle);
    auto row = TRY(connection.query_optional(
        "SELECT uid, title, body, folder, deleted_at IS NOT NULL FROM document WHERE id = ?1",
        [](Statement& row) -> DbResult<std::pair<DocumentRecord, bool>> {
            DocumentRecord document;
            document.uid = TRY(row.column_text(0));
            document.title = TRY(row.column_text(1));
            document.body = TRY(row.column_text(2));
            document.folder = TRY(row.column_text(3));
            return std::pair { std::move(document), TRY(row.column_int64(4)) != 0 };
        },
        id));
    if (!row)
        return std::unexpected(DbError::message(fmt::format("要彻底删除的文档已经不在了（id={}）", id)));
    auto const& [document, trashed] = *row;
    if (!trashed)
        return std::unexpected(still_live(id));

    auto relative = mirror_relative_path(document);
    SyncWriteScope sync_write(handle.path());
    // The condition repeats the check: a restore in between keeps the row.
    if (TRY(connection.execute("DELETE FROM document WHERE id = ?1 AND deleted_at IS NOT NULL", id)) == 0)
        return std::unexpected(still_live(id));
    mark_sync_dirty();

    std::int64_t removed_copies = 0;
    for (auto const& root : roots) {
        auto path = root / relative;
        auto target = ConfinedPath::in_root(root, relative);
        auto removed = target ? confined_remove_file(*target) : Confined<bool>(std::unexpected(target.error()));
        if (removed && *removed)
            ++removed_copies;
        else if (!removed && removed.error().kind != ConfinedErrorKind::Missing)
            write_stderr_line(
                fmt::format("[docs] 彻底删除时清副本失败（{}）：{}", path_text(path), removed.error().text));
        (void)connection.execute("DELETE FROM recent_file WHERE path = ?1", path_text(path));
    }

    if (options.before_vacuum)
        options.before_vacuum();
    vacuum_database(handle, options);
    write_stderr_line(fmt::format("[docs] 已彻底删除《{}》：清掉 {} 个磁盘副本", document.title, removed_copies));
    return removed_copies;
}

} // namespace Quill
