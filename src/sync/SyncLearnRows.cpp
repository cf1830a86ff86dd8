#include "common/Unicode.h"
#include "sync/SyncMerge.h"

#include <array>

namespace Quill {

namespace {

// The trimmed value when it is one of `allowed` (letter case counts), else `fallback`.
template<std::size_t N>
std::string_view one_of(
    std::string_view value, std::array<std::string_view, N> const& allowed, std::string_view fallback)
{
    auto trimmed = trim_white_space(value);
    for (auto candidate : allowed) {
        if (trimmed == candidate)
            return candidate;
    }
    return fallback;
}

constexpr std::array<std::string_view, 5> MATERIAL_KINDS = { "video", "audio", "article", "pdf", "file" };
constexpr std::array<std::string_view, 3> MATERIAL_STATUSES = { "new", "doing", "done" };
constexpr std::array<std::string_view, 2> NOTE_KINDS = { "note", "node" };

// The uid lookups of the learning tables, prepared once per merge.
struct UidLookups {
    Statement topic;
    Statement material;
    Statement note;

    static DbResult<UidLookups> prepare(Connection const& connection)
    {
        auto topic_lookup = TRY(connection.prepare(sync_uid_lookup_sql(SyncLearnTable::Topic)));
        auto material_lookup = TRY(connection.prepare(sync_uid_lookup_sql(SyncLearnTable::Material)));
        auto note_lookup = TRY(connection.prepare(sync_uid_lookup_sql(SyncLearnTable::Note)));
        return UidLookups { std::move(topic_lookup), std::move(material_lookup), std::move(note_lookup) };
    }

    DbResult<std::optional<std::int64_t>> id_of(SyncLearnTable table, std::string_view uid)
    {
        auto trimmed = trim_white_space(uid);
        if (trimmed.empty())
            return std::optional<std::int64_t>();
        switch (table) {
        case SyncLearnTable::Topic:
            return sync_query_opt_i64(topic, trimmed);
        case SyncLearnTable::Material:
            return sync_query_opt_i64(material, trimmed);
        case SyncLearnTable::Note:
            break;
        }
        return sync_query_opt_i64(note, trimmed);
    }
};

DbResult<std::int64_t> sync_merge_learn_topics(SyncMerge& merge, std::vector<SyncRecord> const& topics)
{
    auto const& connection = merge.connection();
    auto find = TRY(connection.prepare("SELECT updated_at FROM learn_topic WHERE uid = ?1"));
    auto by_name = TRY(connection.prepare("SELECT id FROM learn_topic WHERE name = ?1 AND deleted_at IS NULL"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE learn_topic SET name = ?2, glyph = ?3, summary = ?4, sort_order = ?5, updated_at = ?6, rev = ?7, "
        "deleted_at = ?8 WHERE uid = ?1"));
    auto adopt = TRY(SyncStatement::prepare(connection, "UPDATE learn_topic SET uid = ?2 WHERE id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO learn_topic (uid, name, glyph, summary, sort_order, created_at, updated_at, rev, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    std::int64_t written = 0;
    for (auto const& topic : topics) {
        auto uid = trim_white_space(topic.text("uid"));
        if (uid.empty() || trim_white_space(topic.text("name")).empty())
            continue;
        written += TRY(merge.apply("learn_topics", uid, [&]() -> DbResult<std::int64_t> {
            auto local = TRY(sync_query_opt_i64(find, uid));
            if (local) {
                if (topic.integer("updated_at") <= *local)
                    return 0;
                TRY(merge.write(update, uid, topic.text("name"), topic.text("glyph"), topic.text("summary"),
                    topic.integer("sort_order"), topic.integer("updated_at"), topic.integer("rev"),
                    sync_deleted_at(topic)));
                return 1;
            }
            // A topic seeded or made under the same name on this device takes the pulled identity.
            if (auto same_name = TRY(sync_query_opt_i64(by_name, topic.text("name")))) {
                TRY(merge.write(adopt, *same_name, uid));
                return 1;
            }
            TRY(merge.write(insert, uid, topic.text("name"), topic.text("glyph"), topic.text("summary"),
                topic.integer("sort_order"), topic.integer("created_at"), topic.integer("updated_at"),
                topic.integer("rev"), sync_deleted_at(topic)));
            return 1;
        }));
    }
    return written;
}

DbResult<std::int64_t> sync_merge_learn_materials(
    SyncMerge& merge, UidLookups& lookups, std::vector<SyncRecord> const& materials)
{
    auto const& connection = merge.connection();
    auto find = TRY(connection.prepare("SELECT updated_at FROM learn_material WHERE uid = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE learn_material SET topic_id = ?2, title = ?3, kind = ?4, status = ?5, progress_sec = ?6, "
        "duration_sec = ?7, transcript = ?8, updated_at = ?9, rev = ?10, deleted_at = ?11 WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO learn_material (uid, topic_id, title, kind, status, progress_sec, duration_sec, transcript, "
        "created_at, updated_at, rev, deleted_at, source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, '')"));
    std::int64_t written = 0;
    for (auto const& material : materials) {
        auto uid = trim_white_space(material.text("uid"));
        if (uid.empty())
            continue;
        written += TRY(merge.apply("learn_materials", uid, [&]() -> DbResult<std::int64_t> {
            auto topic_id = TRY(lookups.id_of(SyncLearnTable::Topic, material.text("topic_uid")));
            if (!topic_id)
                return 0;
            auto kind = one_of(material.text("kind"), MATERIAL_KINDS, "article");
            auto status = one_of(material.text("status"), MATERIAL_STATUSES, "new");
            auto local = TRY(sync_query_opt_i64(find, uid));
            if (local) {
                if (material.integer("updated_at") <= *local)
                    return 0;
                TRY(merge.write(update, uid, *topic_id, material.text("title"), kind, status,
                    material.integer("progress_sec"), material.integer("duration_sec"), material.text("transcript"),
                    material.integer("updated_at"), material.integer("rev"), sync_deleted_at(material)));
                return 1;
            }
            TRY(merge.write(insert, uid, *topic_id, material.text("title"), kind, status,
                material.integer("progress_sec"), material.integer("duration_sec"), material.text("transcript"),
                material.integer("created_at"), material.integer("updated_at"), material.integer("rev"),
                sync_deleted_at(material)));
            return 1;
        }));
    }
    return written;
}

struct NoteStatements {
    Statement find;
    SyncStatement update;
    SyncStatement insert;
};

// Whether hanging the stored note `uid` under `parent_id` would close a loop in the tree: walks up from the parent
// through every stored row (any topic, kind or deletion) until it meets the note. UNION drops a row met again, so a
// loop stored earlier ends the walk instead of running forever.
DbResult<bool> parent_closes_cycle(Connection const& connection, std::string_view uid, std::int64_t parent_id)
{
    auto met = TRY(connection.query_optional(
        "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT n.parent_id FROM learn_note n JOIN up ON n.id = up.id "
        "WHERE n.parent_id IS NOT NULL) SELECT 1 FROM up JOIN learn_note self ON self.id = up.id "
        "WHERE self.uid = ?2 LIMIT 1",
        [](Statement&) -> DbResult<bool> { return true; }, parent_id, uid));
    return met.has_value();
}

// The parent the stored note has on this device.
DbResult<std::optional<std::int64_t>> local_parent(Connection const& connection, std::string_view uid)
{
    auto parent = TRY(connection.query_optional(
        "SELECT parent_id FROM learn_note WHERE uid = ?1", [](Statement& row) { return row.column_optional_int64(0); },
        uid));
    return parent.value_or(std::nullopt);
}

DbResult<bool> sync_merge_learn_note(
    SyncMerge& merge, UidLookups& lookups, NoteStatements& statements, SyncRecord const& note, bool resolve_parent)
{
    auto uid = trim_white_space(note.text("uid"));
    if (uid.empty())
        return false;
    auto topic_id = TRY(lookups.id_of(SyncLearnTable::Topic, note.text("topic_uid")));
    if (!topic_id)
        return false;
    auto material_id = TRY(lookups.id_of(SyncLearnTable::Material, note.text("material_uid")));
    std::optional<std::int64_t> parent_id;
    if (resolve_parent) {
        parent_id = TRY(lookups.id_of(SyncLearnTable::Note, note.text("parent_uid")));
        if (!parent_id && !trim_white_space(note.text("parent_uid")).empty())
            return false;
    }
    auto kind = one_of(note.text("kind"), NOTE_KINDS, "note");
    auto local = TRY(sync_query_opt_i64(statements.find, uid));
    if (local) {
        if (note.integer("updated_at") <= *local)
            return false;
        // Two devices that each moved one node under the other, or a document that names a note its own parent,
        // would store a loop, and the tree view walking it would never end: the note stays where it is here and
        // takes the rest of the record.
        if (parent_id && TRY(parent_closes_cycle(merge.connection(), uid, *parent_id)))
            parent_id = TRY(local_parent(merge.connection(), uid));
        TRY(merge.write(statements.update, uid, *topic_id, material_id, kind, parent_id, note.text("title"),
            note.text("body"), note.integer("sort_order"), note.integer("updated_at"), note.integer("rev"),
            sync_deleted_at(note)));
        return true;
    }
    TRY(merge.write(statements.insert, uid, *topic_id, material_id, kind, parent_id, note.text("title"),
        note.text("body"), note.integer("sort_order"), note.integer("created_at"), note.integer("updated_at"),
        note.integer("rev"), sync_deleted_at(note)));
    return true;
}

// Roots first, so that a child whose parent is new to this device finds it; a grandchild whose parent comes later in
// the same document waits for a later merge.
DbResult<std::int64_t> sync_merge_learn_notes(
    SyncMerge& merge, UidLookups& lookups, std::vector<SyncRecord> const& notes)
{
    auto const& connection = merge.connection();
    auto find = TRY(connection.prepare("SELECT updated_at FROM learn_note WHERE uid = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE learn_note SET topic_id = ?2, material_id = ?3, kind = ?4, parent_id = ?5, title = ?6, body = ?7, "
        "sort_order = ?8, updated_at = ?9, rev = ?10, deleted_at = ?11 WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO learn_note (uid, topic_id, material_id, kind, parent_id, title, body, sort_order, created_at, "
        "updated_at, rev, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    NoteStatements statements { std::move(find), std::move(update), std::move(insert) };
    std::int64_t written = 0;
    for (bool children : { false, true }) {
        for (auto const& note : notes) {
            if (trim_white_space(note.text("parent_uid")).empty() == children)
                continue;
            written += TRY(merge.apply("learn_notes", note.text("uid"), [&]() -> DbResult<std::int64_t> {
                return TRY(sync_merge_learn_note(merge, lookups, statements, note, children)) ? 1 : 0;
            }));
        }
    }
    return written;
}

} // namespace

DbResult<std::vector<SyncRecord>> sync_snapshot_learn_topics(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT uid, name, glyph, summary, sort_order, created_at, updated_at, rev, deleted_at FROM learn_topic "
        "ORDER BY sort_order, id",
        SYNC_LEARN_TOPIC_REC);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_learn_materials(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT m.uid, t.uid, m.title, m.kind, m.status, m.progress_sec, m.duration_sec, m.transcript, m.created_at, "
        "m.updated_at, m.rev, m.deleted_at FROM learn_material m JOIN learn_topic t ON t.id = m.topic_id "
        "ORDER BY m.created_at",
        SYNC_LEARN_MATERIAL_REC);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_learn_notes(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT n.uid, t.uid, COALESCE(m.uid, ''), COALESCE(p.uid, ''), n.kind, n.title, n.body, n.sort_order, "
        "n.created_at, n.updated_at, n.rev, n.deleted_at FROM learn_note n JOIN learn_topic t ON t.id = n.topic_id "
        "LEFT JOIN learn_material m ON m.id = n.material_id LEFT JOIN learn_note p ON p.id = n.parent_id "
        "ORDER BY n.sort_order, n.id",
        SYNC_LEARN_NOTE_REC);
}

DbResult<std::int64_t> sync_merge_learning(SyncMerge& merge, Payload const& pulled)
{
    auto lookups = TRY(UidLookups::prepare(merge.connection()));
    std::int64_t written = TRY(sync_merge_learn_topics(merge, pulled.learn_topics));
    written += TRY(sync_merge_learn_materials(merge, lookups, pulled.learn_materials));
    written += TRY(sync_merge_learn_notes(merge, lookups, pulled.learn_notes));
    return written;
}

} // namespace Quill
