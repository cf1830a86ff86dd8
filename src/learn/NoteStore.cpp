#include "learn/NoteStore.h"

#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Uuid.h"
#include "learn/TopicStore.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

namespace Quill {

namespace {

std::optional<NodeParent> find_node(std::vector<NodeParent> const& nodes, std::int64_t id)
{
    auto found = std::ranges::find(nodes, id, &NodeParent::first);
    if (found == nodes.end())
        return std::nullopt;
    return *found;
}

// Whether hanging `id` under `parent` closes a cycle: walks up the whole chain of the parent's ancestors looking
// for `id`. A parent outside `nodes` ends the walk, and so does a node met twice (a loop already stored, which this
// save neither makes nor mends); so the walk is linear in the topic's nodes and no chain is too long to check.
bool closes_cycle(std::vector<NodeParent> const& nodes, std::int64_t id, std::int64_t parent)
{
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parent_of;
    parent_of.reserve(nodes.size());
    for (auto const& [node, its_parent] : nodes)
        parent_of.emplace(node, its_parent);
    std::unordered_set<std::int64_t> visited;
    std::int64_t current = parent;
    while (true) {
        if (current == id)
            return true;
        if (!visited.insert(current).second)
            return false;
        auto found = parent_of.find(current);
        if (found == parent_of.end() || !found->second)
            return false;
        current = *found->second;
    }
}

struct StoredNote {
    std::int64_t topic_id { 0 };
    NoteKind kind { NoteKind::Note };
};

DbResult<SaveResult> update_learn_note(Connection const& connection, std::int64_t id, std::optional<std::int64_t> rev,
    std::optional<std::int64_t> parent_id, std::string_view title, std::string_view body, std::int64_t now)
{
    if (!rev)
        return std::unexpected(
            DbError::message(fmt::format("保存已有笔记必须带版本号（id={}）：不带就无法判断是否已被别处改过", id)));
    // The cycle check and the move are one write: two saves at once, each hanging one node under the other, would
    // otherwise both pass their checks against the tree before either move.
    auto transaction = TRY(Transaction::begin_or_nest(connection));
    auto stored = TRY(connection.query_optional(
        "SELECT topic_id, kind FROM learn_note WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) -> DbResult<StoredNote> {
            return StoredNote { TRY(row.column_int64(0)), note_kind_from_text(TRY(row.column_text_view(1))) };
        },
        id));
    if (!stored)
        return std::unexpected(DbError::message(fmt::format("这条笔记已不存在（id={}）", id)));
    std::optional<std::int64_t> parent;
    if (stored->kind == NoteKind::Node && parent_id) {
        auto nodes = TRY(learn_node_parents(connection, stored->topic_id));
        if (closes_cycle(nodes, id, *parent_id))
            return std::unexpected(
                DbError::message("不能把节点挂到它自己的子孙下面：那会让知识树变成一个圈，界面会卡死"));
        parent = parent_id;
    }
    auto changed = TRY(connection.execute("UPDATE learn_note SET parent_id = ?2, title = ?3, body = ?4, updated_at = "
                                          "?5, rev = rev + 1 WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
        id, parent, trim_white_space(title), body, now, *rev));
    if (changed == 0)
        return std::unexpected(explain_stale_save(connection, LearnTable::Note, id, *rev));
    TRY(transaction.commit());
    return SaveResult { id, *rev + 1 };
}

DbResult<SaveResult> insert_learn_note(Connection const& connection, std::int64_t topic_id,
    std::optional<std::int64_t> material_id, NoteKind kind, std::optional<std::int64_t> parent_id,
    std::string_view title, std::string_view body, std::int64_t now)
{
    if (kind == NoteKind::Node) {
        material_id.reset();
        if (parent_id) {
            auto nodes = TRY(learn_node_parents(connection, topic_id));
            if (!find_node(nodes, *parent_id))
                return std::unexpected(DbError::message(
                    fmt::format("父节点不属于这个学习分类（id={}）：知识树只能在同一个分类里长", *parent_id)));
        }
    } else {
        parent_id.reset();
    }
    auto kind_text = note_kind_text(kind);
    auto sort_order = TRY(connection.query_row(
        "SELECT coalesce(MAX(sort_order), -1) + 1 FROM learn_note WHERE topic_id = ?1 AND kind = ?2 AND deleted_at "
        "IS NULL",
        [](Statement& row) { return row.column_int64(0); }, topic_id, kind_text));
    TRY(connection.execute(
        "INSERT INTO learn_note (uid, topic_id, material_id, kind, parent_id, title, body, "
        "sort_order, created_at, updated_at, rev) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 1)",
        "learn-note:" + uuid_v4(), topic_id, material_id, kind_text, parent_id, trim_white_space(title), body,
        sort_order, now));
    return SaveResult { connection.last_insert_rowid(), 1 };
}

} // namespace

DbResult<LearnNoteRow> learn_note_from_row(Statement const& row)
{
    LearnNoteRow note;
    note.id = TRY(row.column_int64(0));
    note.uid = TRY(row.column_text(1));
    note.topic_id = TRY(row.column_int64(2));
    note.material_id = TRY(row.column_optional_int64(3));
    note.kind = note_kind_from_text(TRY(row.column_text_view(4)));
    note.parent_id = TRY(row.column_optional_int64(5));
    auto title = TRY(row.column_text(6));
    note.body = TRY(row.column_text(7));
    note.title = title_or_first_line(title, note.body);
    note.sort_order = TRY(row.column_int64(8));
    note.updated_at = TRY(row.column_int64(9));
    note.rev = TRY(row.column_int64(10));
    return note;
}

DbResult<std::vector<LearnNoteRow>> learn_notes_query(Connection const& connection,
    std::optional<std::int64_t> topic_id, std::optional<std::int64_t> material_id, std::string_view kind_text,
    std::string_view scope)
{
    auto kind = note_kind_from_text(kind_text);
    // Every piece of the statement is one of these fixed texts; the ids, the kind and the limit are bound.
    char const* filter = topic_id && material_id ? "topic_id = ?1 AND material_id = ?2 AND kind = ?3"
        : topic_id                               ? "topic_id = ?1 AND kind = ?2"
        : material_id                            ? "material_id = ?1 AND kind = ?2"
                                                 : "kind = ?1";
    char const* scope_filter = scope == "material" ? " AND material_id IS NOT NULL"
        : scope == "standalone"                    ? " AND material_id IS NULL"
                                                   : "";
    char const* order = kind == NoteKind::Node ? "sort_order, updated_at DESC" : "updated_at DESC, id DESC";
    int limit_index = 2 + (topic_id ? 1 : 0) + (material_id ? 1 : 0);
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT {} FROM learn_note WHERE {} AND deleted_at IS NULL{} ORDER BY {} LIMIT ?{}",
            LEARN_NOTE_COLUMNS, filter, scope_filter, order, limit_index)));
    int index = 0;
    if (topic_id)
        TRY(statement.bind(++index, *topic_id));
    if (material_id)
        TRY(statement.bind(++index, *material_id));
    TRY(statement.bind(++index, note_kind_text(kind)));
    TRY(statement.bind(++index, LEARN_LIST_LIMIT));
    std::vector<LearnNoteRow> notes;
    while (TRY(statement.step()))
        notes.push_back(TRY(learn_note_from_row(statement)));
    return notes;
}

DbResult<std::vector<NodeParent>> learn_node_parents(Connection const& connection, std::int64_t topic_id)
{
    return connection.query_all(
        "SELECT id, parent_id FROM learn_note WHERE topic_id = ?1 AND kind = 'node' AND deleted_at IS NULL",
        [](Statement& row) -> DbResult<NodeParent> {
            return NodeParent { TRY(row.column_int64(0)), TRY(row.column_optional_int64(1)) };
        },
        topic_id);
}

DbResult<SaveResult> save_learn_note(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::int64_t topic_id, std::optional<std::int64_t> material_id,
    std::string_view kind, std::optional<std::int64_t> parent_id, std::string_view title, std::string_view body,
    std::int64_t now)
{
    if (id)
        return update_learn_note(connection, *id, rev, parent_id, title, body, now);
    return insert_learn_note(connection, topic_id, material_id, note_kind_from_text(kind), parent_id, title, body, now);
}

DbResult<int> delete_learn_note(Connection const& connection, std::int64_t id, std::int64_t now)
{
    return connection.execute(
        "UPDATE learn_note SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        id, now);
}

int orphan_depth(std::vector<LearnNoteRow> const& nodes, LearnNoteRow const& node)
{
    if (!node.parent_id)
        return 0;
    LearnNoteRow const* current = &node;
    for (int steps = 0;;) {
        if (steps == OUTLINE_DEPTH_CAP - 1)
            return OUTLINE_DEPTH_CAP;
        ++steps;
        auto parent = std::ranges::find(nodes, *current->parent_id, &LearnNoteRow::id);
        if (parent == nodes.end() || !parent->parent_id)
            return steps;
        current = &*parent;
    }
}

DbResult<std::string> learn_outline_text(Connection const& connection, std::int64_t topic_id)
{
    auto nodes = TRY(learn_notes_query(connection, topic_id, std::nullopt, "node", ""));
    std::string text;
    for (auto const& node : nodes) {
        text.append(static_cast<std::size_t>(orphan_depth(nodes, node)) * 2, ' ');
        text += "- ";
        text += node.title;
        if (auto excerpt = make_excerpt(node.body, OUTLINE_EXCERPT_CHARS); !excerpt.empty()) {
            text += "：";
            text += excerpt;
        }
        text += '\n';
    }
    return text;
}

} // namespace Quill
