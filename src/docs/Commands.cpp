/*
 * Registers the doc_* commands through which the interface lists, reads, saves, trashes, restores
 * and purges documents, and offers them as a feature. The database commands share one shape:
 * require a signed-in scope, then give AppDb a lambda together with the text for its failures. The
 * helpers above the registration hold the steps that need more than one store call. In a save the
 * database row comes first and the copy on disk follows from it. Storing an image is the
 * exception, as it touches files only and needs no sign-in.
 */
#include "docs/Commands.h"

#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "docs/Images.h"
#include "docs/Mirror.h"
#include "docs/Open.h"
#include "docs/Store.h"
#include "platform/Opener.h"
#include "workbench/files/Listing.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

namespace {

using Clock = std::function<std::int64_t()>;

// The arguments of doc_save in one value. `id` and `rev` belong together: both are present for an
// existing document and both absent for a new one. An absent `project_id` means the save does not
// touch the project.
struct SaveInput {
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> rev;
    std::string title;
    std::string body;
    std::string folder;
    std::optional<std::int64_t> project_id;
};

// Without a project the store's own listing answers. With one, the parameters are ?1 for the
// project, ?2 for the limit and ?3 for the folder. The folder has the last number so that the
// first two are bound the same way in both forms of the query.
DbResult<std::vector<DocumentListEntry>> list_for_interface(
    Connection const& connection, std::optional<std::string> const& folder, std::optional<std::int64_t> project_id)
{
    if (!project_id)
        return list_documents(connection, folder);
    std::string sql = DOCUMENT_LIST_SELECT;
    // The added clauses depend on DOCUMENT_LIST_SELECT giving the document table the alias d, and
    // its columns must stay in step with what collect_document_list_entries reads.
    sql += "WHERE d.deleted_at IS NULL AND d.project_id = ?1";
    if (folder)
        sql += " AND d.folder = ?3";
    sql += " ORDER BY d.updated_at DESC LIMIT ?2";
    auto query = TRY(connection.prepare(sql));
    TRY(query.bind_all(*project_id, DOCUMENT_LIST_LIMIT));
    // Bound only when its clause was added, because SQLite rejects an index that the statement
    // does not have.
    if (folder)
        TRY(query.bind(3, *folder));
    return collect_document_list_entries(query);
}

// Grouping gives each name once, in order. Documents without a folder are left out, and a folder
// whose documents are all deleted disappears from the list.
DbResult<std::vector<std::string>> folder_names(Connection const& connection, std::optional<std::int64_t> project_id)
{
    auto query = TRY(connection.prepare(project_id
            ? "SELECT folder FROM document WHERE project_id = ?1 AND folder <> '' AND deleted_at IS NULL "
              "GROUP BY folder ORDER BY folder"
            : "SELECT folder FROM document WHERE folder <> '' AND deleted_at IS NULL GROUP BY folder ORDER BY folder"));
    if (project_id)
        TRY(query.bind(1, *project_id));
    std::vector<std::string> folders;
    // A failing step leaves the function with its error, so the caller never receives a partial
    // list as if it were complete.
    while (TRY(query.step()))
        folders.push_back(TRY(query.column_text(0)));
    return folders;
}

// Four cases follow from `id` and `rev`. Id 7 with revision 4 updates that document and returns 7
// with revision 5; neither value inserts a new document; either one alone is refused with an
// explanation, before anything is written.
DbResult<SaveResult> save_from_interface(Connection const& connection, SaveInput const& input)
{
    std::optional<DocumentRecord> previous;
    SaveResult saved;
    if (input.id && input.rev) {
        // Read before the update replaces the row, since the mirror writer is given both the old
        // and the new state. A failed read is not an error here: `previous` stays empty and the
        // update decides whether the save succeeds.
        if (auto loaded = load_document(connection, *input.id))
            previous = std::move(*loaded);
        TRY(docs::store::update(connection, *input.id, *input.rev, input.title, input.body, input.folder));
        // The new revision is worked out rather than read back, so it relies on the update raising
        // the stored one by exactly 1.
        saved = { *input.id, *input.rev + 1 };
    } else if (input.id) {
        return std::unexpected(DbError::message(
            fmt::format("保存已有文档必须带版本号（id={}）：不带就无法判断这篇是否已被别处改过", *input.id)));
    } else if (input.rev) {
        return std::unexpected(DbError::message("新建文档不该带版本号：这通常是把 id 和 rev 弄反了"));
    } else {
        saved = TRY(insert_document(connection, input.title, input.body, input.folder));
    }
    // An absent project is skipped rather than written as a removal, so an ordinary save keeps the
    // document where it is. An absent value does reach the store through doc_set_project.
    if (input.project_id)
        TRY(set_document_project(connection, saved.id, input.project_id));

    // The row is saved; its copy on disk follows, and a copy that cannot be written is repaired by a later save,
    // restore or copy request, never reported as a failed save.
    if (auto current = load_document(connection, saved.id)) {
        // `current` was loaded after the project change, so the copy is made from the final row.
        // For a new document `previous` is empty.
        if (auto mirrored = write_document_mirror(user_docs_root(), previous, *current); !mirrored)
            std::fprintf(stderr, "[docs] 镜像同步失败（库已保存，稍后自动补写）：%s\n",
                error_to_string(mirrored.error()).c_str());
    }
    return saved;
}

// Has the mirror ensured before its path is handed out. That step reports plain text, which is
// wrapped as a DbError so that lambdas run by AppDb can return it like a database failure.
DbResult<std::string> mirror_path_of(Connection const& connection, std::int64_t id)
{
    auto document = TRY(load_document(connection, id));
    auto path = ensure_document_mirror(document);
    if (!path)
        return std::unexpected(DbError::message(path.error()));
    return std::move(*path);
}

} // namespace

void register_docs_commands(CommandRegistry& registry, DocsCommandOptions options)
{
    // Without a clock in the options, now_ms is used. The image command keeps its own copy,
    // because the registered lambda outlives this function.
    Clock clock = options.clock ? std::move(options.clock) : Clock(now_ms);

    registry.add_async("doc_list", { "folder", "projectId" },
        [](std::optional<std::string> folder, std::optional<std::int64_t> project_id,
            AppDb db) -> ErrorOr<std::vector<DocumentListEntry>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取文档列表失败：" },
                [&](Connection& connection) { return list_for_interface(connection, folder, project_id); });
        });
    registry.add_async("doc_folders", { "projectId" },
        [](std::optional<std::int64_t> project_id, AppDb db) -> ErrorOr<std::vector<std::string>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取文件夹失败：" },
                [&](Connection& connection) { return folder_names(connection, project_id); });
        });
    registry.add_async("doc_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<DocumentRecord> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取文档失败：" },
            [&](Connection& connection) { return load_document(connection, id); });
    });
    registry.add_async("doc_save", { "id", "rev", "title", "body", "folder", "projectId" },
        [](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::string title, std::string body,
            std::string folder, std::optional<std::int64_t> project_id, AppDb db) -> ErrorOr<SaveResult> {
            TRY(require_signed_in_scope());
            SaveInput input { id, rev, std::move(title), std::move(body), std::move(folder), project_id };
            return db.run({ .failure_prefix = "保存文档失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return save_from_interface(connection, input); });
        });
    registry.add_async("doc_set_project", { "id", "projectId" },
        [](std::int64_t id, std::optional<std::int64_t> project_id, AppDb db) -> ErrorOr<void> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "调整文档归属失败：", .marks_sync_dirty = true },
                [&](Connection& connection) { return set_document_project(connection, id, project_id); });
        });
    // There is no sign-in check because the guest scope may store images too. The scope is looked
    // up on each call, so images go to 媒体/_guest when nobody is signed in and to the account's own
    // folder after a switch.
    registry.add_async("doc_save_image", { "name", "dataBase64" },
        [clock](std::string name, std::string data_base64) -> Result<std::string> {
            return save_document_image(
                user_docs_root(), std::filesystem::path("媒体") / scope_id_or_guest(), name, data_base64, clock());
        });
    registry.add_async("doc_mirror_path", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::string> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "生成文档镜像失败：" },
            [&](Connection& connection) { return mirror_path_of(connection, id); });
    });
    registry.add_async("doc_reveal", { "id", "opener" },
        [](std::int64_t id, State<Platform::Opener> opener, AppDb db) -> ErrorOr<void> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "在访达中显示失败：" }, [&](Connection& connection) -> DbResult<void> {
                // Goes through mirror_path_of instead of building a path itself, so that the file
                // is ensured before Finder is asked to show it.
                auto path = TRY(mirror_path_of(connection, id));
                return reveal_in_finder(*opener, path, true);
            });
        });

    registry.add_async("doc_delete", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        TRY(require_signed_in_scope());
        // trash_document needs the handle as well as a connection, so this uses run_with_handle
        // and opens the read-write connection itself. The purge command below does the same.
        return db.run_with_handle(
            { .failure_prefix = "删除文档失败：" }, [&](DbHandle const& handle) -> DbResult<std::int64_t> {
                auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
                return trash_document(connection, handle, id);
            });
    });
    registry.add_async("doc_trash", { "projectId" },
        [](std::optional<std::int64_t> project_id, AppDb db) -> ErrorOr<std::vector<DocumentListEntry>> {
            TRY(require_signed_in_scope());
            return db.run({ .failure_prefix = "读取回收站失败：" },
                [&](Connection& connection) { return list_trash(connection, project_id); });
        });
    // Reads through the trash's own loader, where doc_get uses load_document, so the interface has
    // to know which of the two lists an id came from.
    registry.add_async("doc_trash_get", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<DocumentRecord> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "读取回收站文档失败：" },
            [&](Connection& connection) { return load_trashed_document(connection, id); });
    });
    registry.add_async("doc_restore", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "恢复文档失败：" },
            [&](Connection& connection) { return restore_document(connection, id); });
    });
    // `purge` is copied into the lambda because `options` is gone once registration returns, while
    // the command can be called long after.
    registry.add_async(
        "doc_purge", { "id" }, [purge = options.purge](std::int64_t id, AppDb db) -> ErrorOr<std::int64_t> {
            TRY(require_signed_in_scope());
            return db.run_with_handle(
                { .failure_prefix = "彻底删除文档失败：" }, [&](DbHandle const& handle) -> DbResult<std::int64_t> {
                    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
                    return purge_document(connection, handle, id, purge);
                });
        });
}

// The wrapping lambda lets the default options apply: a default argument is not part of a
// function's type, so register_docs_commands could not itself serve as a callable taking only the
// registry.
Feature docs_feature()
{
    return { .name = "docs", .register_commands = [](CommandRegistry& registry) { register_docs_commands(registry); } };
}

} // namespace Quill
