/*
 * Gives the assistant its tools for documents, projects and search, each opening its own
 * connection from the handle and answering in Chinese text. The two writing tools share one path:
 * save to the database, mark the data for sync, then let mirror_note write the copy on disk and
 * enter it among the recent files. The database is what counts, so trouble with that copy is
 * logged and does not turn a saved change into a failure. The reading tools use a read-only
 * connection and report a failed open or query as a failed outcome.
 */
#include "agent/tools/DocTools.h"

#include "agent/Tools.h"
#include "agent/tools/AgentTools.h"
#include "agent/tools/Labels.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "docs/Mirror.h"
#include "projects/Store.h"
#include "search/Search.h"
#include "workbench/Commands.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

namespace {

constexpr std::int64_t DOC_LIST_DEFAULT = 30;
constexpr std::int64_t DOC_LIST_MAX = 60;
constexpr std::int64_t SEARCH_DEFAULT = 12;
constexpr std::int64_t SEARCH_MAX = 30;
// Counted in Unicode scalars, not bytes: a Chinese character counts as one although it takes three
// bytes in UTF-8.
constexpr std::size_t DOC_READ_KEEP_CHARS = 8000;

DbResult<Connection> open_writer(DbHandle const& handle)
{
    return open_db(handle, OPEN_READ_WRITE, true);
}

DbResult<Connection> open_reader(DbHandle const& handle)
{
    return open_db(handle, OPEN_READ_ONLY, false);
}

// Only for display: a blank folder gets a fixed label, and a longer name is cut to max_chars.
std::string folder_label(std::string_view folder, std::size_t max_chars)
{
    if (is_blank(folder))
        return "未分区";
    return truncate_chars_ellipsis(folder, max_chars);
}

ToolOutcome create_doc(DbHandle const& handle, std::string_view arguments)
{
    auto title = arg_str(arguments, "title");
    if (!title)
        return ToolOutcome::failed(title.error());
    auto body = arg_str(arguments, "body");
    if (!body)
        return ToolOutcome::failed(body.error());
    // The folder is optional, unlike title and body; without one the document is stored with an
    // empty folder, which folder_label shows as unfiled.
    auto folder = arg_str(arguments, "folder").value_or("");
    // Declared before the connection, so it covers the save and the disk copy and is released only
    // after the connection is destroyed.
    SyncWriteScope sync_write(handle.path());
    auto connection = open_writer(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto saved = insert_document(*connection, *title, *body, folder);
    if (!saved)
        return ToolOutcome::failed(saved.error().to_string());
    // The cloud copy follows every saved change, as it does for the editor's saves.
    mark_sync_dirty();
    // There is no earlier record to pass for a new document. The result is either a line of its
    // own or empty, so it fits into the reply both ways.
    auto copy = mirror_note(*connection, std::nullopt, saved->id);
    return { fmt::format("已新建文档 #{}《{}》（共 {} 字符，第 1 版）。{}\n要接着写下一节，用 append_doc，id = {}。",
                 saved->id, *title, scalar_count(*body), copy, saved->id),
        true };
}

// Reads the document, joins the section to its body in memory and writes the whole body back;
// nothing is stored until the update succeeds.
ToolOutcome append_doc(DbHandle const& handle, std::string_view arguments)
{
    auto id = arg_int(arguments, "id");
    if (!id)
        return ToolOutcome::failed(id.error());
    auto body = arg_str(arguments, "body");
    if (!body)
        return ToolOutcome::failed(body.error());
    SyncWriteScope sync_write(handle.path());
    auto connection = open_writer(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto document = load_document(*connection, *id);
    // Any load error ends here, not just a missing document, which is why its text is included.
    // Its final full stop is taken off because the sentence around it brings its own.
    if (!document)
        return ToolOutcome::failed(fmt::format("找不到 id 为 {} 的文档：{}。要新建一篇请用 create_doc。", *id,
            without_final_full_stops(document.error().to_string())));
    auto joined = join_doc_section(document->body, *body);
    // document->rev is the revision the joined text was built from, and title and folder go back
    // unchanged. The reply below gives the new version as rev + 1, so 3 becomes 4, and depends on
    // the update raising it by one.
    auto updated = docs::store::update(*connection, *id, document->rev, document->title, joined, document->folder);
    if (!updated)
        return ToolOutcome::failed(fmt::format("这一节没能接上：{}", updated.error().to_string()));
    mark_sync_dirty();
    // *document still holds the state from before the update and is passed as the previous record;
    // mirror_note loads the new state itself.
    auto copy = mirror_note(*connection, *document, *id);
    return { fmt::format("已把这一节接到文档 #{}《{}》末尾，现在共 {} 字符（第 {} 版）。{}", *id, document->title,
                 scalar_count(joined), document->rev + 1, copy),
        true };
}

ToolOutcome doc_list(DbHandle const& handle, std::string_view arguments)
{
    auto folder = arg_str(arguments, "folder");
    // An absent or unreadable limit becomes 30, and others are clamped: 500 gives 60 and -1 gives
    // 1.
    auto limit = std::clamp<std::int64_t>(arg_int(arguments, "limit").value_or(DOC_LIST_DEFAULT), 1, DOC_LIST_MAX);
    auto connection = open_reader(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    // No folder argument means no filter at all, while an empty string that was given is passed on
    // as a folder.
    auto documents
        = list_documents(*connection, folder ? std::optional<std::string>(*folder) : std::optional<std::string>());
    if (!documents)
        return ToolOutcome::failed(documents.error().to_string());
    if (documents->empty())
        return { "这个范围内还没有文档。", true };
    // The limit cuts the listing, not the query. With 45 documents and a limit of 30, the heading
    // says 45, 30 lines follow and the last line reports 15 more.
    auto shown = std::min<std::size_t>(documents->size(), static_cast<std::size_t>(limit));
    auto text = fmt::format("文档 {} 篇：", documents->size());
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& entry = (*documents)[index];
        text += fmt::format("\n- #{}《{}》｜{}｜{} 字｜{}{}", entry.id, truncate_chars_ellipsis(entry.title, 80),
            folder_label(entry.folder, 20), entry.chars, date_label(entry.updated_at),
            entry.project_name ? fmt::format("｜项目：{}", truncate_chars_ellipsis(*entry.project_name, 30))
                               : std::string());
    }
    if (documents->size() > shown)
        text += fmt::format("\n…… 还有 {} 篇未列出", documents->size() - shown);
    text += "\n\n看正文用 doc_read（需要用户确认）。";
    return { std::move(text), true };
}

ToolOutcome doc_read(DbHandle const& handle, std::string_view arguments)
{
    auto id = arg_int(arguments, "id");
    if (!id)
        return ToolOutcome::failed(id.error());
    auto connection = open_reader(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto document = load_document(*connection, *id);
    if (!document)
        return ToolOutcome::failed(document.error().to_string());
    // A view into document->body, so the document has to outlive it. Counting after the trim keeps
    // white space at the ends out of the number shown.
    auto body = trim_white_space(document->body);
    auto count = scalar_count(body);
    // Exactly 8000 characters are still shown whole. From 8001 on, a note with the full count
    // comes first, so the model knows that it has only the beginning.
    auto shown = count <= DOC_READ_KEEP_CHARS ? std::string(body)
                                              : fmt::format("（共 {} 字符，以下为前 {} 字符）\n\n{}", count,
                                                  DOC_READ_KEEP_CHARS, first_scalars(body, DOC_READ_KEEP_CHARS));
    return { fmt::format("#{}《{}》\n分区：{}｜第 {} 版｜最近修改：{}\n\n{}", document->id,
                 truncate_chars_ellipsis(document->title, 120), folder_label(document->folder, 30), document->rev,
                 time_label(document->updated_at), shown),
        true };
}

ToolOutcome project_list(DbHandle const& handle, std::string_view arguments)
{
    auto include_closed = arg_bool(arguments, "include_closed");
    auto connection = open_reader(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto projects = list_projects(*connection, include_closed);
    if (!projects)
        return ToolOutcome::failed(projects.error().to_string());
    // The two messages differ because an empty list may only mean that closed projects were left
    // out; in that case the model is told which argument shows them.
    if (projects->empty())
        return { include_closed ? "还没有任何项目。"
                                : "没有在推进的项目（可能都已完成或归档；要看全部就把 include_closed 设为 true）。",
            true };
    auto text = fmt::format("项目 {} 个：", projects->size());
    for (auto const& project : *projects) {
        text += fmt::format("\n- #{} {}｜{}｜未完成计划 {}｜已完成 {}｜文档 {}", project.id,
            truncate_chars_ellipsis(project.name, 60), project.status, project.open_plans, project.done_plans,
            project.docs);
        if (!is_blank(project.summary))
            text += fmt::format("\n  {}", truncate_chars_ellipsis(project.summary, 100));
        // The folder is printed uncut, unlike name and summary, since a shortened path could not
        // be used.
        if (!is_blank(project.folder))
            text += fmt::format("\n  文件夹：{}", project.folder);
    }
    return { std::move(text), true };
}

std::string_view kind_label(std::string_view kind)
{
    if (kind == "plan")
        return "计划";
    if (kind == "note")
        return "便签";
    if (kind == "document")
        return "文档";
    // An unknown kind is shown as it is. The result then views the caller's text and is valid only
    // as long as that text.
    return kind;
}

ToolOutcome search(DbHandle const& handle, std::string_view arguments)
{
    auto query = arg_str(arguments, "query");
    if (!query)
        return ToolOutcome::failed(query.error());
    // The lower bound of 1 also protects the cast below, where a negative number would turn into a
    // huge unsigned one.
    auto limit = std::clamp<std::int64_t>(arg_int(arguments, "limit").value_or(SEARCH_DEFAULT), 1, SEARCH_MAX);
    auto connection = open_reader(handle);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    // Here the limit goes into the search itself, so the heading counts the hits returned and not
    // all that might exist.
    auto hits = run_search(*connection, *query, static_cast<std::uint64_t>(limit));
    if (!hits)
        return ToolOutcome::failed(hits.error().to_string());
    // No hits is a successful answer. It names the mail and feed tools so that the model does not
    // conclude that nothing exists there either.
    if (hits->empty())
        return { fmt::format("「{}」在计划、便签、文档里都没有命中。（邮件与订阅不在这个检索范围里，那两类用 "
                             "mail_overview / feed_overview。）",
                     *query),
            true };
    auto text = fmt::format("「{}」命中 {} 条：", *query, hits->size());
    for (auto const& hit : *hits)
        text += fmt::format("\n- {} #{}《{}》{}｜{}", kind_label(hit.kind), hit.id,
            truncate_chars_ellipsis(hit.title, 60), date_label(hit.updated_at),
            truncate_chars_ellipsis(hit.snippet, 100));
    text += "\n\n文档要看正文用 doc_read（需要用户确认）。";
    return { std::move(text), true };
}

} // namespace

// Puts a blank line between the old text and the section without adding to one already there:
// \"a\", \"a\\n\" and \"a\\n\\n\" joined with \"b\" all give \"a\\n\\nb\". An empty body gives the
// section alone, with no leading blank line.
std::string join_doc_section(std::string_view old_body, std::string_view section)
{
    if (old_body.empty())
        return std::string(section);
    // The double line break is tested first, since such a text also ends with a single one and
    // would get a line break too many.
    std::string_view separator = old_body.ends_with("\n\n") ? "" : old_body.ends_with("\n") ? "\n" : "\n\n";
    return fmt::format("{}{}{}", old_body, separator, section);
}

// Runs after the save and reloads the document, so the disk copy is made from what was stored.
// When the load or the write fails it returns an empty string, and the caller's reply just lacks
// the line about the copy.
std::string mirror_note(Connection const& connection, std::optional<DocumentRecord> const& previous, std::int64_t id)
{
    auto document = load_document(connection, id);
    if (!document)
        return {};
    auto written = write_document_mirror(user_docs_root(), previous, *document);
    if (!written) {
        std::fputs(
            fmt::format("[agent] 文档镜像同步失败（库已保存，稍后补写）：{}\n", written.error().to_string()).c_str(),
            stderr);
        return {};
    }
    // The error_code form keeps canonical from throwing; if it fails, the path as written is
    // registered instead.
    std::error_code error;
    auto canonical = std::filesystem::canonical(*written, error);
    auto registered = record_recent_file(connection, path_text(error ? *written : canonical), "agent", now_ms());
    // The copy exists by now, so a failed entry in the recent files is only logged and the path is
    // still reported.
    if (!registered)
        std::fputs(fmt::format(
                       "[agent] 最近文件登记失败（文档已保存，只是没进最近文件）：{}\n", registered.error().to_string())
                       .c_str(),
            stderr);
    // Starts with a line break because the callers place it directly after a sentence.
    return fmt::format("\n磁盘副本：{}", path_text(*written));
}

// The replies above tell the model to call create_doc, append_doc and doc_read by these names, so
// a renamed tool needs its texts changed as well.
void register_document_agent_tools()
{
    register_agent_tool("create_doc", create_doc);
    register_agent_tool("append_doc", append_doc);
    register_agent_tool("doc_list", doc_list);
    register_agent_tool("doc_read", doc_read);
    register_agent_tool("project_list", project_list);
    register_agent_tool("search", search);
}

} // namespace Quill
