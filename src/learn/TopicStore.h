#pragma once

#include "learn/Records.h"
#include "storage/Database.h"
#include "storage/Revision.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Quill {

// The learning topics: the top level of the learning centre. Every function works on the caller's connection and
// takes the write time from the caller; none sets the sync-dirty flag (the learning stores never do).

// The live topics ordered by sort order, then id, each with its three counts.
DbResult<std::vector<LearnTopicRow>> learn_topics_query(Connection const& connection);
// Columns: id, uid, name, glyph, summary, sort_order, updated_at, rev, then the materials, notes and done counts.
DbResult<LearnTopicRow> learn_topic_from_row(Statement const& row);

// Fails with "已经有一个叫「…」的学习分类了…" when a live topic other than `exclude` has exactly this name (byte
// for byte: case and full-width forms are other names).
DbResult<void> ensure_topic_name_free(
    Connection const& connection, std::string_view name, std::optional<std::int64_t> exclude);

// The learning tables whose whole-row saves are guarded by a revision. The table name and the noun of the refusal
// both come from here, never from input.
enum class LearnTable {
    Topic,
    Note,
    Material,
};

// Explains a guarded UPDATE (… WHERE id = ? AND rev = ? AND deleted_at IS NULL) that changed no row: the row is
// gone, or it stands at another revision than `rev`. A failing read answers its own error.
DbError explain_stale_save(Connection const& connection, LearnTable table, std::int64_t id, std::int64_t rev);

// Saves a topic. With an id, `rev` must be the stored revision (refused before anything is read when missing); the
// name is trimmed and must be free, the glyph trimmed or "sparkles", the summary trimmed. Without an id a new topic
// goes last (live maximum + 1) with a "learn:" uid; a `rev` sent with it is ignored.
DbResult<SaveResult> save_learn_topic(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::string_view name, std::string_view glyph, std::string_view summary,
    std::int64_t now);

// Soft-deletes the live topic; its materials and notes stay. Answers the rows changed (1 or 0).
DbResult<int> delete_learn_topic(Connection const& connection, std::int64_t id, std::int64_t now);

// Gives each listed live topic its position in the list, in one transaction: an id met again keeps its first
// position and uses up its own; ids of no live topic change nothing. Neither rev nor updated_at moves. Answers the
// rows changed.
DbResult<int> reorder_learn_topics(Connection const& connection, std::vector<std::int64_t> const& ids);

} // namespace Quill
