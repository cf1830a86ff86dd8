#include "learn/TopicStore.h"

#include "common/Unicode.h"
#include "common/Uuid.h"

#include <fmt/format.h>
#include <unordered_set>

namespace Quill {

namespace {

constexpr char const* DEFAULT_GLYPH = "sparkles";

std::string glyph_or_default(std::string_view glyph)
{
    auto trimmed = trim_white_space(glyph);
    return std::string(trimmed.empty() ? std::string_view(DEFAULT_GLYPH) : trimmed);
}

DbResult<std::string> required_name(std::string_view name)
{
    auto trimmed = trim_white_space(name);
    if (trimmed.empty())
        return std::unexpected(DbError::message("分类名不能为空"));
    return std::string(trimmed);
}

struct TableNames {
    char const* table;
    char const* label;
};

TableNames names_of(LearnTable table)
{
    switch (table) {
    case LearnTable::Topic:
        return { "learn_topic", "学习分类" };
    case LearnTable::Note:
        return { "learn_note", "笔记" };
    case LearnTable::Material:
        return { "learn_material", "学习材料" };
    }
    return { "learn_topic", "学习分类" };
}

} // namespace

DbResult<LearnTopicRow> learn_topic_from_row(Statement const& row)
{
    LearnTopicRow topic;
    topic.id = TRY(row.column_int64(0));
    topic.uid = TRY(row.column_text(1));
    topic.name = TRY(row.column_text(2));
    topic.glyph = TRY(row.column_text(3));
    topic.summary = TRY(row.column_text(4));
    topic.sort_order = TRY(row.column_int64(5));
    topic.updated_at = TRY(row.column_int64(6));
    topic.rev = TRY(row.column_int64(7));
    topic.materials = TRY(row.column_int64(8));
    topic.notes = TRY(row.column_int64(9));
    topic.done = TRY(row.column_int64(10));
    return topic;
}

DbResult<std::vector<LearnTopicRow>> learn_topics_query(Connection const& connection)
{
    return connection.query_all(
        "SELECT t.id, t.uid, t.name, t.glyph, t.summary, t.sort_order, t.updated_at, t.rev, "
        "(SELECT COUNT(*) FROM learn_material m WHERE m.topic_id = t.id AND m.deleted_at IS NULL), "
        "(SELECT COUNT(*) FROM learn_note n WHERE n.topic_id = t.id AND n.kind = 'note' AND n.material_id IS NULL "
        "AND n.deleted_at IS NULL), "
        "(SELECT COUNT(*) FROM learn_material m WHERE m.topic_id = t.id AND m.status = 'done' "
        "AND m.deleted_at IS NULL) "
        "FROM learn_topic t WHERE t.deleted_at IS NULL ORDER BY t.sort_order, t.id",
        learn_topic_from_row);
}

DbResult<void> ensure_topic_name_free(
    Connection const& connection, std::string_view name, std::optional<std::int64_t> exclude)
{
    auto taken = TRY(connection.query_optional(
        "SELECT id FROM learn_topic WHERE name = ?1 AND deleted_at IS NULL AND (?2 IS NULL OR id <> ?2)",
        [](Statement& row) { return row.column_int64(0); }, name, exclude));
    if (taken)
        return std::unexpected(
            DbError::message(fmt::format("已经有一个叫「{}」的学习分类了：换个名字，或者直接用它", name)));
    return {};
}

DbError explain_stale_save(Connection const& connection, LearnTable table, std::int64_t id, std::int64_t rev)
{
    auto names = names_of(table);
    auto current = connection.query_optional(
        fmt::format("SELECT rev FROM {} WHERE id = ?1 AND deleted_at IS NULL", names.table),
        [](Statement& row) { return row.column_int64(0); }, id);
    if (!current)
        return std::move(current.error());
    if (!*current)
        return DbError::message(fmt::format("要保存的{}已不存在（id={}）", names.label, id));
    return DbError::conflict(fmt::format(
        "{}已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存，否则会覆盖掉对方的修改（id={}）",
        names.label, rev, **current, id));
}

DbResult<SaveResult> save_learn_topic(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::string_view name, std::string_view glyph, std::string_view summary,
    std::int64_t now)
{
    if (id) {
        if (!rev)
            return std::unexpected(DbError::message(
                fmt::format("保存已有分类必须带版本号（id={}）：不带就无法判断是否已被别处改过", *id)));
        auto trimmed = TRY(required_name(name));
        TRY(ensure_topic_name_free(connection, trimmed, id));
        auto changed = TRY(connection.execute(
            "UPDATE learn_topic SET name = ?2, glyph = ?3, summary = ?4, updated_at = ?5, rev = rev + 1 "
            "WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
            *id, trimmed, glyph_or_default(glyph), trim_white_space(summary), now, *rev));
        if (changed == 0)
            return std::unexpected(explain_stale_save(connection, LearnTable::Topic, *id, *rev));
        return SaveResult { *id, *rev + 1 };
    }
    auto trimmed = TRY(required_name(name));
    TRY(ensure_topic_name_free(connection, trimmed, std::nullopt));
    auto sort_order
        = TRY(connection.query_row("SELECT coalesce(MAX(sort_order), -1) + 1 FROM learn_topic WHERE deleted_at IS NULL",
            [](Statement& row) { return row.column_int64(0); }));
    TRY(connection.execute("INSERT INTO learn_topic (uid, name, glyph, summary, sort_order, created_at, updated_at, "
                           "rev) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1)",
        "learn:" + uuid_v4(), trimmed, glyph_or_default(glyph), trim_white_space(summary), sort_order, now));
    return SaveResult { connection.last_insert_rowid(), 1 };
}

DbResult<int> delete_learn_topic(Connection const& connection, std::int64_t id, std::int64_t now)
{
    return connection.execute(
        "UPDATE learn_topic SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        id, now);
}

DbResult<int> reorder_learn_topics(Connection const& connection, std::vector<std::int64_t> const& ids)
{
    // The first statement of the transaction writes, so even a deferred BEGIN takes the write lock at once.
    auto transaction = TRY(Transaction::begin(connection, false));
    auto statement
        = TRY(connection.prepare("UPDATE learn_topic SET sort_order = ?2 WHERE id = ?1 AND deleted_at IS NULL"));
    std::unordered_set<std::int64_t> seen;
    int changed = 0;
    for (std::size_t position = 0; position < ids.size(); ++position) {
        if (!seen.insert(ids[position]).second)
            continue;
        TRY(statement.reset());
        TRY(statement.bind_all(ids[position], static_cast<std::int64_t>(position)));
        while (TRY(statement.step())) { }
        changed += connection.changes();
    }
    statement = Statement();
    TRY(transaction.commit());
    return changed;
}

} // namespace Quill
