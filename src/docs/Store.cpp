#include "docs/Store.h"

#include "common/System.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <fmt/format.h>

namespace Quill {

void to_json(Json& json, DocumentRecord const& document)
{
    json = Json::object();
    json["id"] = document.id;
    json["uid"] = document.uid;
    json["title"] = document.title;
    json["body"] = document.body;
    json["folder"] = document.folder;
    json["format"] = document.format;
    json["createdAt"] = document.created_at;
    json["updatedAt"] = document.updated_at;
    json["rev"] = document.rev;
    json["projectId"] = document.project_id;
}

void to_json(Json& json, DocumentListEntry const& entry)
{
    json = Json::object();
    json["id"] = entry.id;
    json["uid"] = entry.uid;
    json["title"] = entry.title;
    json["excerpt"] = entry.excerpt;
    json["folder"] = entry.folder;
    json["chars"] = entry.chars;
    json["updatedAt"] = entry.updated_at;
    json["rev"] = entry.rev;
    json["projectId"] = entry.project_id;
    json["projectName"] = entry.project_name;
}

DbResult<DocumentRecord> document_from_row(Statement& row)
{
    DocumentRecord document;
    document.id = TRY(row.column_int64(0));
    document.uid = TRY(row.column_text(1));
    document.title = TRY(row.column_text(2));
    document.body = TRY(row.column_text(3));
    document.folder = TRY(row.column_text(4));
    document.format = TRY(row.column_text(5));
    document.created_at = TRY(row.column_int64(6));
    document.updated_at = TRY(row.column_int64(7));
    document.rev = TRY(row.column_int64(8));
    document.project_id = TRY(row.column_optional_int64(9));
    return document;
}

DbResult<DocumentRecord> load_document(Connection const& connection, std::int64_t id)
{
    auto document = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM document WHERE id = ?1 AND deleted_at IS NULL", DOCUMENT_COLUMNS),
        document_from_row, id));
    if (!document)
        return std::unexpected(DbError::message(fmt::format("文档不存在（id={}）", id)));
    return std::move(*document);
}

DbResult<std::vector<DocumentListEntry>> collect_document_list_entries(Statement& query)
{
    std::vector<DocumentListEntry> entries;
    while (TRY(query.step())) {
        DocumentListEntry entry;
        entry.id = TRY(query.column_int64(0));
        entry.uid = TRY(query.column_text(1));
        auto title = TRY(query.column_text(2));
        auto body = TRY(query.column_text(3));
        entry.title = title_or_first_line(title, body);
        entry.excerpt = make_excerpt(body, DOCUMENT_EXCERPT_CHARS);
        entry.chars = scalar_count(body);
        entry.folder = TRY(query.column_text(4));
        entry.updated_at = TRY(query.column_int64(5));
        entry.rev = TRY(query.column_int64(6));
        entry.project_id = TRY(query.column_optional_int64(7));
        entry.project_name = TRY(query.column_optional_text(8));
        entries.push_back(std::move(entry));
    }
    return entries;
}

DbResult<std::vector<DocumentListEntry>> list_documents(
    Connection const& connection, std::optional<std::string> const& folder)
{
    std::string sql = DOCUMENT_LIST_SELECT;
    if (folder) {
        sql += "WHERE d.deleted_at IS NULL AND d.folder = ?1 ORDER BY d.updated_at DESC LIMIT ?2";
        auto query = TRY(connection.prepare(sql));
        TRY(query.bind_all(*folder, DOCUMENT_LIST_LIMIT));
        return collect_document_list_entries(query);
    }
    sql += "WHERE d.deleted_at IS NULL ORDER BY d.updated_at DESC LIMIT ?1";
    auto query = TRY(connection.prepare(sql));
    TRY(query.bind_all(DOCUMENT_LIST_LIMIT));
    return collect_document_list_entries(query);
}

DbResult<SaveResult> insert_document(
    Connection const& connection, std::string_view title, std::string_view body, std::string_view folder)
{
    auto now = now_ms();
    auto uid = "doc:" + uuid_v4();
    TRY(connection.execute("INSERT INTO document (uid, title, body, folder, format, created_at, updated_at, rev) "
                           "VALUES (?1, ?2, ?3, ?4, 'markdown', ?5, ?5, 1)",
        uid, title_or_first_line(title, body), body, trim_white_space(folder), now));
    return SaveResult { connection.last_insert_rowid(), 1 };
}

DbResult<void> set_document_project(
    Connection const& connection, std::int64_t id, std::optional<std::int64_t> project_id)
{
    auto changed = TRY(
        connection.execute("UPDATE document SET project_id = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL",
            id, project_id, now_ms()));
    if (changed == 0)
        return std::unexpected(DbError::message(fmt::format("要调整归属的文档已不存在（id={}）", id)));
    return {};
}

namespace docs::store {

DbResult<void> update(Connection const& connection, std::int64_t id, std::int64_t expected_rev, std::string_view title,
    std::string_view body, std::string_view folder)
{
    auto changed = TRY(connection.execute("UPDATE document SET title = ?2, body = ?3, folder = ?4, updated_at = ?5, "
                                          "rev = rev + 1 WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
        id, title_or_first_line(title, body), body, trim_white_space(folder), now_ms(), expected_rev));
    if (changed == 1)
        return {};
    auto current = TRY(connection.query_optional(
        "SELECT rev FROM document WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, id));
    if (!current)
        return std::unexpected(DbError::message(fmt::format("要保存的文档已不存在（id={}）", id)));
    return std::unexpected(DbError::conflict(fmt::format(
        "这篇文档已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存，否则会把对方的修改覆盖掉（id={}）",
        expected_rev, *current, id)));
}

} // namespace docs::store

} // namespace Quill
