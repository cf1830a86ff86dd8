/*
 * Resolves a document to its project and the project to its folder, then passes title and body to
 * write_unique_markdown. Each failed lookup ends the export with its own error, so nothing touches
 * the disk until the document, its project and a non-blank folder are known.
 */
#include "projects/Export.h"

#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "docs/Store.h"
#include "projects/Store.h"

namespace Quill {

DbResult<std::string> export_document(Connection const& connection, std::int64_t id)
{
    auto document = TRY(load_document(connection, id));
    if (!document.project_id)
        return std::unexpected(DbError::message("这篇文档不属于任何项目：先把它移进一个项目，再导出"));
    auto project = TRY(get_project(connection, *document.project_id));
    if (trim_white_space(project.folder).empty())
        return std::unexpected(DbError::message("项目的文件夹还没建好：去项目概览点「检查文件夹」"));
    // normalize_zone yields one of the ZONES ids whatever the document's folder says: "04-素材"
    // lands in "03-执行".
    auto path = TRY(write_unique_markdown(
        std::filesystem::path(project.folder) / normalize_zone(document.folder), document.title, document.body));
    return path_text(path);
}

void register_export_command(CommandRegistry& registry)
{
    registry.add_async("doc_export", { "id" }, [](std::int64_t id, AppDb db) -> ErrorOr<std::string> {
        TRY(require_signed_in_scope());
        return db.run({ .failure_prefix = "导出文档失败：" },
            [&](Connection& connection) { return export_document(connection, id); });
    });
}

} // namespace Quill
