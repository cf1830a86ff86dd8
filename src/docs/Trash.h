#pragma once

#include "docs/Store.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace Quill {

// The document trash. Deleting is a soft delete (`deleted_at` set, `rev` and `updated_at` moved on) that also
// removes the disk copies; restoring brings the row and its copy back; purging removes a trashed row for good,
// with its copies, their recent-file entries and, through VACUUM, its bytes in the database file. Each function
// sets the sync-dirty flag exactly when it changed a row.

struct PurgeOptions {
    // Called once the row is gone, right before the VACUUM. Default: nothing.
    std::function<void()> before_vacuum {};
    // How long the VACUUM waits for another writer. Default: 5 s, as every connection does.
    std::chrono::milliseconds vacuum_busy_timeout { 5000 };
};

// The roots a document's copy may lie under: the documents root first, then the older folder beside the database.
std::vector<std::filesystem::path> document_mirror_roots(DbHandle const& handle);

// Moves the live document `id` into the trash and removes its copies (a copy that stays is logged, never a
// failure). Answers 1, or 0 when no live document has this id.
DbResult<std::int64_t> trash_document(Connection const& connection, DbHandle const& handle, std::int64_t id);

// The trash, most recently deleted first, at most 200; with a project only its documents. A deleted project's
// name is still shown.
DbResult<std::vector<DocumentListEntry>> list_trash(
    Connection const& connection, std::optional<std::int64_t> project_id);

// The trashed document `id`, or "回收站里没有这篇文档（id={}）".
DbResult<DocumentRecord> load_trashed_document(Connection const& connection, std::int64_t id);

// Brings the trashed document `id` back and writes its copy again (silently skipped when it cannot be written).
// Answers 1, or 0 when it was not in the trash.
DbResult<std::int64_t> restore_document(Connection const& connection, std::int64_t id);

// Removes the trashed document `id` for good. A live document is refused, since without a tombstone another
// device's next snapshot would bring it back. Answers the number of copies removed.
DbResult<std::int64_t> purge_document(
    Connection const& connection, DbHandle const& handle, std::int64_t id, PurgeOptions const& options = {});

} // namespace Quill
