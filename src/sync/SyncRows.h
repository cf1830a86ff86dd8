#pragma once

#include "storage/Database.h"
#include "sync/SyncDocument.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quill {

// The table-backed sections of the synced document: projects, notes, plans and documents, the settings that travel,
// the ledgers, the bookshelf, the learning centre and the mail digest. Rows match across devices by their uid (books
// and quotes by their id, reading positions by their book); local row ids never travel.
//
// Everything runs on the connection the caller hands in. Neither the snapshot nor the merge marks the data dirty
// for the next push.

// One line of the sync log.
using SyncLogSink = std::function<void(std::string_view line)>;

// The database sections of a snapshot, in this order: projects, notes, plans, documents, settings, ledger, daily
// ledger, books, book texts, quotes, reading positions, learning topics, materials and notes, the mail digest.
// `finance` stays empty. The first failing query (a NULL in a text column included) fails the whole snapshot.
DbResult<Payload> sync_snapshot_db_rows(Connection const& connection);

// Merges every database section of a pulled document and answers the number of rows written.
//
// Each pulled record is applied on its own: a record that breaks a constraint of its table (CHECK, UNIQUE, NOT
// NULL, primary key) is rolled back whole, counts nothing and is reported through `log` (one line per record, at
// most SYNC_MERGE_REPORTED_LIMIT of them, then one line with the number left unreported); the merge goes on. Any
// other error (busy after the time-out, I/O, a full disk, a damaged file) ends the merge with that error; what was
// written before it stays written. Writes are committed in short transactions (see SYNC_MERGE_BATCH_ROWS), unless
// the caller already holds one open, which then owns the commit.
DbResult<std::int64_t> sync_merge_db_rows(Connection const& connection, Payload const& pulled, SyncLogSink const& log);

inline constexpr int SYNC_MERGE_REPORTED_LIMIT = 20;
// A merge commits after this many records or SYNC_MERGE_BATCH_MILLISECONDS, whichever comes first, so that it
// never holds the write lock for long.
inline constexpr int SYNC_MERGE_BATCH_ROWS = 256;
inline constexpr int SYNC_MERGE_BATCH_MILLISECONDS = 50;
// Nor more than this many bytes of pulled text: a record at least this large is committed on its own.
inline constexpr std::size_t SYNC_MERGE_BATCH_BYTES = 1 << 20;

// "paused", "archived" and "done" stay; every other text (exact comparison, nothing trimmed) is "active".
std::string_view sync_project_status(std::string_view status);
// "done" and "completed" give "done"; every other text (exact comparison) is "open".
std::string_view sync_plan_status(std::string_view status);

// The folder name of a project that a merge inserts: the name's letters, digits (alphabetic or numeric in the
// Unicode sense), spaces, "-" and "_", trimmed, each space a "-"; "project" when nothing is left. The first of the
// base, base-2 … base-499 that no live project holds; base-<process id> when all are held.
DbResult<std::string> sync_project_slug(Connection const& connection, std::string_view stored_name);

using SyncProjectUids = std::unordered_map<std::int64_t, std::string>;

// Every document row, its project id turned into the project's uid through `project_uids` (empty when unknown).
DbResult<std::vector<SyncRecord>> sync_snapshot_documents(
    Connection const& connection, SyncProjectUids const& project_uids);
// The settings rows whose key travels (`is_synced_pref_key`).
DbResult<std::vector<SyncRecord>> sync_snapshot_settings(Connection const& connection);

DbResult<std::vector<SyncRecord>> sync_snapshot_ledger(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_daily_ledger(Connection const& connection);

// The book texts travel only for live books, whole books at a time, oldest first, within this many bytes of
// chapter titles and texts per snapshot; a later smaller book may still fit.
inline constexpr std::int64_t SYNC_BOOK_TEXT_BUDGET = 5'242'880;

DbResult<std::vector<SyncRecord>> sync_snapshot_books(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_book_texts(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_quotes(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_reading(Connection const& connection);

DbResult<std::vector<SyncRecord>> sync_snapshot_learn_topics(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_learn_materials(Connection const& connection);
DbResult<std::vector<SyncRecord>> sync_snapshot_learn_notes(Connection const& connection);

// The digest row, none when the table is empty.
DbResult<std::optional<SyncRecord>> sync_snapshot_digest(Connection const& connection);

// Prepares `sql`, which must have exactly one parameter, binds `value` and answers column 0 of the first row as an
// integer, none without a row. Another parameter count, or a first column that is not an integer (NULL included),
// is an error.
DbResult<std::optional<std::int64_t>> sync_query_opt_i64(
    Connection const& connection, std::string_view sql, std::string_view value);
// The same over a statement prepared once; the statement is reset afterwards.
DbResult<std::optional<std::int64_t>> sync_query_opt_i64(Statement& statement, std::string_view value);

// The learning tables whose rows a uid names; the table is never taken from text.
enum class SyncLearnTable { Topic, Material, Note };
// The id of the row (soft-deleted ones included) whose uid equals the trimmed uid; none for a blank uid.
DbResult<std::optional<std::int64_t>> sync_lookup_id_by_uid(
    Connection const& connection, SyncLearnTable table, std::string_view uid);

} // namespace Quill
