#pragma once

#include "common/Json.h"
#include "storage/Database.h"
#include "storage/Revision.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Books of the writing desk: one row per book holding its whole Markdown body and its planning outline, with a
// reference library of entries and a bounded history of snapshots. Deleted for good, never synced. Every store
// function takes the time it writes as `now`.

struct WritingBookRow {
    std::int64_t id { 0 };
    std::string title;
    std::int64_t chars { 0 };
    std::int64_t updated_at { 0 };
};

struct WritingBook {
    std::int64_t id { 0 };
    std::string title;
    std::string body;
    std::string outline;
    std::int64_t rev { 1 };
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
};

struct WritingEntry {
    std::int64_t id { 0 };
    std::int64_t book_id { 0 };
    std::string kind;
    std::string name;
    std::string role;
    std::string note;
};

struct WritingSnapshotRow {
    std::int64_t id { 0 };
    std::int64_t book_id { 0 };
    std::string title;
    std::int64_t chars { 0 };
    std::string kind;
    std::int64_t created_at { 0 };
};

struct WritingSnapshot {
    std::int64_t id { 0 };
    std::int64_t book_id { 0 };
    std::string title;
    std::string body;
    std::string outline;
    std::int64_t chars { 0 };
    std::string kind;
    std::int64_t created_at { 0 };
};

void to_json(Json& json, WritingBookRow const& row);
void to_json(Json& json, WritingBook const& book);
void to_json(Json& json, WritingEntry const& entry);
void to_json(Json& json, WritingSnapshotRow const& row);
void to_json(Json& json, WritingSnapshot const& snapshot);

// The kinds of reference entries, in the order the refusal lists them.
inline constexpr std::array<std::string_view, 4> ENTRY_KINDS = { "person", "world", "place", "item" };

// A book keeps this many snapshots; older ones go when a new one is stored.
inline constexpr std::int64_t SNAPSHOTS_KEPT = 60;

// The coded refusal "writing.book_missing" (also used by the export).
DbError book_missing_error();

DbResult<std::vector<WritingBookRow>> list_books(Connection const& connection);
DbResult<WritingBook> load_book(Connection const& connection, std::int64_t id);
// A new book (no id, no rev) at revision 1, or an update of the stored revision `rev` to `rev` + 1.
DbResult<SaveResult> save_book(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::string_view title, std::string_view body, std::string_view outline,
    std::int64_t chars, std::int64_t now);
// The book, its entries and its snapshots, in one transaction.
DbResult<void> delete_book(Connection const& connection, std::int64_t id);

DbResult<std::vector<WritingEntry>> list_entries(Connection const& connection, std::int64_t book_id);
// The entry's id. A new entry is placed after the others of its book and kind.
DbResult<std::int64_t> save_entry(Connection const& connection, std::optional<std::int64_t> id, std::int64_t book_id,
    std::string_view kind, std::string_view name, std::string_view role, std::string_view note, std::int64_t now);
DbResult<void> delete_entry(Connection const& connection, std::int64_t id);

DbResult<std::vector<WritingSnapshotRow>> list_snapshots(Connection const& connection, std::int64_t book_id);
DbResult<WritingSnapshot> get_snapshot(Connection const& connection, std::int64_t id);
// The stored row, or nothing when body and outline equal the book's newest snapshot.
DbResult<std::optional<WritingSnapshotRow>> save_snapshot(Connection const& connection, std::int64_t book_id,
    std::string_view title, std::string_view body, std::string_view outline, std::int64_t chars, std::string_view kind,
    std::int64_t now);
DbResult<void> delete_snapshot(Connection const& connection, std::int64_t id);

} // namespace Quill
