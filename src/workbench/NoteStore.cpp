/*
 * Stores notes in one table, with soft deletion and a version number per row. Deleting only fills
 * deleted_at, and the reads and updates here skip such rows. Every change to an existing note adds
 * 1 to rev, which lets save_note refuse a caller whose copy is out of date.
 */
#include "workbench/NoteStore.h"

#include "common/System.h"
#include "common/Uuid.h"

#include <fmt/format.h>

namespace Quill {

// Both readers pass rows of this shape to note_row_from_sql, so the list and that function must
// change together.
static constexpr char const* NOTE_COLUMNS = "id, uid, title, body, pinned, created_at, updated_at, rev";

// Pinned notes come first, then the latest change, with the higher id breaking ties.
DbResult<std::vector<NoteRow>> load_notes(Connection const& connection)
{
    auto statement = TRY(connection.prepare(fmt::format(
        "SELECT {} FROM note WHERE deleted_at IS NULL ORDER BY pinned DESC, updated_at DESC, id DESC", NOTE_COLUMNS)));
    std::vector<NoteRow> notes;
    while (TRY(statement.step()))
        notes.push_back(TRY(note_row_from_sql(statement)));
    return notes;
}

// Uses the same order as load_notes, so both agree on the first note; with no live note the
// optional is empty, which is not an error.
DbResult<std::optional<NoteRow>> first_note(Connection const& connection)
{
    return connection.query_optional(
        fmt::format("SELECT {} FROM note WHERE deleted_at IS NULL ORDER BY pinned DESC, updated_at DESC, id DESC LIMIT 1", NOTE_COLUMNS),
        [](Statement& row) { return note_row_from_sql(row); });
}

// Empty for a deleted note just as for an id that never existed.
static DbResult<std::optional<std::int64_t>> live_note_rev(Connection const& connection, std::int64_t id)
{
    return connection.query_optional("SELECT rev FROM note WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, id);
}

DbResult<SaveResult> save_note(Connection const& connection, std::optional<std::int64_t> id, std::optional<std::int64_t> rev,
    std::optional<std::string> const& title, std::string const& body)
{
    auto now = now_ms();
    if (id) {
        if (!rev)
            return std::unexpected(DbError::message(fmt::format("保存已有便签必须带版本号（id={}）：不带就无法判断这张是否已被别处改过", *id)));
        auto stored = TRY(live_note_rev(connection, *id));
        if (!stored)
            return std::unexpected(DbError::message(fmt::format("要保存的便签已不存在（id={}）", *id)));
        if (*stored != *rev)
            return std::unexpected(rev_conflict_error("便签", *rev, *stored, *id));
        // Repeating rev in the WHERE clause closes the gap since the read above. COALESCE keeps
        // the stored title when none is given, while an empty string replaces it.
        auto changed = TRY(connection.execute("UPDATE note SET body = ?2, title = COALESCE(?3, title), updated_at = ?4, rev = rev + 1 "
                                              "WHERE id = ?1 AND rev = ?5 AND deleted_at IS NULL",
            *id, body, title, now, *rev));
        if (changed == 0) {
            // Another save won the race between the read and the update: a live row means the caller's copy is
            // stale, not that the note is gone (answering "gone" would invite the user to create a duplicate).
            auto current = TRY(live_note_rev(connection, *id));
            if (current)
                return std::unexpected(rev_conflict_error("便签", *rev, *current, *id));
            return std::unexpected(DbError::message(fmt::format("要保存的便签已不存在（id={}）", *id)));
        }
        // The update matched *rev, so the row now holds exactly one more: saving with rev 3
        // answers 4, and a second save with 3 conflicts.
        return SaveResult { *id, *rev + 1 };
    }
    if (rev)
        return std::unexpected(DbError::message("新建便签不该带版本号：这通常是把 id 和 rev 弄反了"));
    TRY(connection.execute("INSERT INTO note (uid, title, body, pinned, created_at, updated_at, rev) VALUES (?1, ?2, ?3, 0, ?4, ?4, 1)",
        "note:" + uuid_v4(), title.value_or(""), body, now));
    // The rowid belongs to this connection's latest insert, so no other insert may come between.
    return SaveResult { connection.last_insert_rowid(), 1 };
}

DbResult<void> set_note_pinned(Connection const& connection, std::int64_t id, bool pinned)
{
    // Pinning also raises rev, so an editor still holding the earlier number gets a conflict on
    // its next save.
    auto changed = TRY(connection.execute("UPDATE note SET pinned = ?2, updated_at = ?3, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        id, pinned ? 1 : 0, now_ms()));
    if (changed == 0)
        return std::unexpected(DbError::message(fmt::format("便签已不存在（id={}）", id)));
    return {};
}

// Answers the number of rows changed: 1 the first time, 0 for a note already gone, which is no
// error here, unlike in set_note_pinned.
DbResult<int> delete_note(Connection const& connection, std::int64_t id)
{
    auto now = now_ms();
    return connection.execute("UPDATE note SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", id, now);
}

}
