#pragma once

#include "common/Json.h"
#include "common/TextShape.h"
#include "storage/Database.h"
#include "storage/Revision.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Documents are Markdown texts kept in the `document` table; the database is their record and the copy on disk
// follows it. Every read here sees live rows only (a trashed document reads as missing), the store writes the
// display title (never empty) and the trimmed folder, and no function sets the sync-dirty flag: callers do, after
// a successful write.

inline constexpr std::int64_t DOCUMENT_LIST_LIMIT = 200;
inline constexpr std::size_t DOCUMENT_EXCERPT_CHARS = 90;
inline constexpr char const* UNTITLED_DOCUMENT = UNTITLED_TITLE;

// One document as `load_document` reads it.
struct DocumentRecord {
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string body;
    std::string folder;
    std::string format { "markdown" };
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 1 };
    std::optional<std::int64_t> project_id;
};

// One row of a document list (or of the trash): the body itself stays out, its excerpt and length go in.
struct DocumentListEntry {
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string excerpt;
    std::string folder;
    std::uint64_t chars { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
    std::optional<std::int64_t> project_id;
    // The name of the live project with that id; none when the project is deleted or missing.
    std::optional<std::string> project_name;
};

void to_json(Json& json, DocumentRecord const& document);
void to_json(Json& json, DocumentListEntry const& entry);

// The columns of a DocumentRecord, in the order document_from_row reads them.
inline constexpr char const* DOCUMENT_COLUMNS
    = "id, uid, title, body, folder, format, created_at, updated_at, rev, project_id";
DbResult<DocumentRecord> document_from_row(Statement& row);

// The live document `id`, or "文档不存在（id={}）".
DbResult<DocumentRecord> load_document(Connection const& connection, std::int64_t id);

// The live documents, newest first, at most 200; with a folder only those filed exactly under it ("" = unfiled).
DbResult<std::vector<DocumentListEntry>> list_documents(
    Connection const& connection, std::optional<std::string> const& folder);

// The select list and join every document list starts with; the caller adds WHERE, ORDER BY and LIMIT.
inline constexpr char const* DOCUMENT_LIST_SELECT
    = "SELECT d.id, d.uid, d.title, d.body, d.folder, d.updated_at, d.rev, d.project_id, pr.name FROM document d "
      "LEFT JOIN project pr ON pr.id = d.project_id AND pr.deleted_at IS NULL ";

// Runs a prepared list query (its nine columns in the order of DOCUMENT_LIST_SELECT, parameters bound) and turns
// its rows into entries, in row order.
DbResult<std::vector<DocumentListEntry>> collect_document_list_entries(Statement& query);

// Creates a live document ("doc:" and a new UUID, revision 1); answers its id and revision.
DbResult<SaveResult> insert_document(
    Connection const& connection, std::string_view title, std::string_view body, std::string_view folder);

// Files a live document under a project (or none); a field write: `updated_at` moves, the revision does not. The
// project is not looked up.
DbResult<void> set_document_project(
    Connection const& connection, std::int64_t id, std::optional<std::int64_t> project_id);

namespace docs::store {

// Replaces title, body and folder of a live document that still has revision `expected_rev`; the row then has
// `expected_rev` + 1. A moved-on row is refused naming both revisions; a missing or trashed one as gone.
DbResult<void> update(Connection const& connection, std::int64_t id, std::int64_t expected_rev, std::string_view title,
    std::string_view body, std::string_view folder);

} // namespace docs::store

} // namespace Quill
