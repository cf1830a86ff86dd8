#include "learn/MaterialStore.h"

#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Uuid.h"
#include "learn/TopicStore.h"

#include <fmt/format.h>
#include <optional>
#include <vector>

namespace Quill {

namespace {

constexpr std::size_t EXTENSION_MAX_BYTES = 5;

// The last non-empty piece of `text` between the separators that lies before `end`, or nothing.
std::optional<std::string_view> last_piece(std::string_view text, std::string_view separators, std::size_t end)
{
    while (end > 0) {
        auto separator = text.find_last_of(separators, end - 1);
        auto start = separator == std::string_view::npos ? 0 : separator + 1;
        if (start < end)
            return text.substr(start, end - start);
        if (separator == std::string_view::npos)
            return std::nullopt;
        end = separator;
    }
    return std::nullopt;
}

std::string_view before_any_of(std::string_view text, std::string_view stops)
{
    return text.substr(0, text.find_first_of(stops));
}

bool has_white_space(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        if (is_white_space(next_scalar(text, offset)))
            return true;
    }
    return false;
}

// "notes.txt" gives "notes"; a name that only starts with its dot, or whose last extension is longer than five bytes
// or holds white space, stays whole.
std::string_view without_short_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    auto extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > EXTENSION_MAX_BYTES || has_white_space(extension))
        return name;
    return name.substr(0, dot);
}

struct SourceName {
    std::string_view name;
    bool strip_extension { true };
};

SourceName name_of_address(std::string_view address)
{
    auto rest = address.substr(address.find("://") + 3);
    if (auto again = rest.find("://"); again != std::string_view::npos)
        rest = rest.substr(0, again);
    auto first_slash = rest.find('/');
    auto host = trim_white_space(rest.substr(0, first_slash));
    std::string_view segment;
    if (first_slash != std::string_view::npos) {
        auto last_slash = rest.rfind('/');
        segment = rest.substr(last_slash + 1);
        // A path ending in "/" names its last segment between two slashes; the host before the first one is none.
        if (segment.empty() && last_slash > first_slash)
            segment = last_piece(
                rest.substr(first_slash + 1, last_slash - first_slash - 1), "/", last_slash - first_slash - 1)
                          .value_or(std::string_view());
    }
    auto name = before_any_of(segment, "?#");
    if (name.empty())
        return { host, false };
    return { name, true };
}

SourceName name_of_path(std::string_view path)
{
    auto name = last_piece(path, "/\\", path.size()).value_or(path);
    return { before_any_of(name, "?"), true };
}

// The title a material shows: its own when it has one, else the name its source gives.
std::string material_display_title(std::string_view title, std::string_view source)
{
    if (!trim_white_space(title).empty())
        return title_or_first_line(title, {});
    return title_or_first_line({}, title_from_source(source));
}

// Columns 0 to 8 of both material queries: id, uid, topic_id, title, kind, source, status, progress_sec,
// duration_sec.
DbResult<void> read_material_head(Statement const& row, LearnMaterialHead& material)
{
    material.id = TRY(row.column_int64(0));
    material.uid = TRY(row.column_text(1));
    material.topic_id = TRY(row.column_int64(2));
    auto title = TRY(row.column_text(3));
    material.kind = material_kind_from_text(TRY(row.column_text_view(4)));
    material.source = TRY(row.column_text(5));
    material.title = material_display_title(title, material.source);
    material.status = material_status_from_text(TRY(row.column_text_view(6)));
    material.progress_sec = TRY(row.column_int64(7));
    material.duration_sec = TRY(row.column_int64(8));
    return {};
}

DbResult<LearnMaterial> learn_material_from_row(Statement const& row)
{
    LearnMaterial material;
    TRY(read_material_head(row, material));
    material.transcript = TRY(row.column_text(9));
    material.created_at = TRY(row.column_int64(10));
    material.updated_at = TRY(row.column_int64(11));
    material.rev = TRY(row.column_int64(12));
    return material;
}

DbResult<LearnMaterialRow> learn_material_row_from_row(Statement const& row)
{
    LearnMaterialRow material;
    TRY(read_material_head(row, material));
    material.transcript_chars = TRY(row.column_int64(9));
    material.updated_at = TRY(row.column_int64(10));
    material.rev = TRY(row.column_int64(11));
    material.note_count = TRY(row.column_int64(12));
    return material;
}

DbError material_missing(std::int64_t id)
{
    return DbError::message(fmt::format("这份学习材料已不存在（id={}）", id));
}

// The field writes: one guarded UPDATE of a live material, or the missing-material text.
DbResult<void> require_changed(int changed, std::int64_t id)
{
    if (changed == 0)
        return std::unexpected(material_missing(id));
    return {};
}

} // namespace

std::string title_from_source(std::string_view source)
{
    auto trimmed = trim_white_space(source);
    if (trimmed.empty())
        return UNNAMED_MATERIAL;
    auto head = ascii_lower(trimmed.substr(0, 8));
    bool address = head.starts_with("http://") || head.starts_with("https://");
    auto found = address ? name_of_address(trimmed) : name_of_path(trimmed);
    auto name = found.strip_extension ? without_short_extension(found.name) : found.name;
    name = trim_white_space(name);
    if (name.empty())
        return UNNAMED_MATERIAL;
    auto text = utf8_lossy(name);
    text.resize(byte_offset_of_scalar(text, SOURCE_TITLE_CHARS));
    return text;
}

DbResult<LearnMaterial> learn_material_by_id(Connection const& connection, std::int64_t id)
{
    auto material = TRY(connection.query_optional(
        "SELECT id, uid, topic_id, title, kind, source, status, progress_sec, duration_sec, transcript, created_at, "
        "updated_at, rev FROM learn_material WHERE id = ?1 AND deleted_at IS NULL",
        learn_material_from_row, id));
    if (!material)
        return std::unexpected(material_missing(id));
    return std::move(*material);
}

DbResult<std::vector<LearnMaterialRow>> learn_materials_query(Connection const& connection, std::int64_t topic_id)
{
    return connection.query_all(
        "SELECT m.id, m.uid, m.topic_id, m.title, m.kind, m.source, m.status, m.progress_sec, m.duration_sec, "
        "length(m.transcript), m.updated_at, m.rev, "
        "(SELECT COUNT(*) FROM learn_note n WHERE n.material_id = m.id AND n.kind = 'note' AND n.deleted_at IS NULL) "
        "FROM learn_material m WHERE m.topic_id = ?1 AND m.deleted_at IS NULL "
        "ORDER BY CASE m.status WHEN 'doing' THEN 0 WHEN 'new' THEN 1 ELSE 2 END, m.updated_at DESC LIMIT ?2",
        learn_material_row_from_row, topic_id, MATERIAL_LIST_LIMIT);
}

DbResult<SaveResult> save_learn_material(Connection const& connection, std::optional<std::int64_t> id,
    std::optional<std::int64_t> rev, std::int64_t topic_id, std::string_view title, std::string_view kind,
    std::string_view source, std::int64_t now)
{
    if (id && !rev)
        return std::unexpected(
            DbError::message(fmt::format("保存已有材料必须带版本号（id={}）：不带就无法判断是否已被别处改过", *id)));
    auto trimmed_source = trim_white_space(source);
    auto stored_title = material_display_title(title, trimmed_source);
    auto stored_kind = material_kind_from_text(kind);
    if (id) {
        auto changed = TRY(connection.execute("UPDATE learn_material SET title = ?2, kind = ?3, source = ?4, "
                                              "updated_at = ?5, rev = rev + 1 "
                                              "WHERE id = ?1 AND rev = ?6 AND deleted_at IS NULL",
            *id, stored_title, stored_kind, trimmed_source, now, *rev));
        if (changed == 0)
            return std::unexpected(explain_stale_save(connection, LearnTable::Material, *id, *rev));
        return SaveResult { *id, *rev + 1 };
    }
    auto topic_live = TRY(connection.query_optional(
        "SELECT 1 FROM learn_topic WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, topic_id));
    if (!topic_live)
        return std::unexpected(DbError::message(fmt::format("学习分类不存在（id={}）", topic_id)));
    TRY(connection.execute("INSERT INTO learn_material (uid, topic_id, title, kind, source, status, created_at, "
                           "updated_at, rev) VALUES (?1, ?2, ?3, ?4, ?5, 'new', ?6, ?6, 1)",
        "material:" + uuid_v4(), topic_id, stored_title, stored_kind, trimmed_source, now));
    return SaveResult { connection.last_insert_rowid(), 1 };
}

DbResult<void> set_learn_material_status(
    Connection const& connection, std::int64_t id, std::string_view status, std::int64_t now)
{
    auto changed = TRY(connection.execute(
        "UPDATE learn_material SET status = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL", id,
        material_status_from_text(status), now));
    return require_changed(changed, id);
}

DbResult<void> set_learn_material_progress(
    Connection const& connection, std::int64_t id, std::int64_t progress_sec, std::int64_t duration_sec)
{
    auto duration = duration_sec < 1 ? 0 : duration_sec;
    auto position = progress_sec < 1 ? 0 : progress_sec;
    if (duration > 0 && position > duration)
        position = duration;
    auto changed = TRY(connection.execute(
        "UPDATE learn_material SET progress_sec = ?2, duration_sec = ?3 WHERE id = ?1 AND deleted_at IS NULL", id,
        position, duration));
    return require_changed(changed, id);
}

DbResult<void> save_material_transcript(
    Connection const& connection, std::int64_t id, std::string_view text, std::int64_t now)
{
    auto changed = TRY(connection.execute(
        "UPDATE learn_material SET transcript = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL", id, text,
        now));
    return require_changed(changed, id);
}

DbResult<int> delete_learn_material(Connection const& connection, std::int64_t id, std::int64_t now)
{
    // The first statement writes, so even a deferred BEGIN takes the write lock at once.
    auto transaction = TRY(Transaction::begin(connection, false));
    TRY(connection.execute("UPDATE learn_note SET material_id = NULL, updated_at = ?2, rev = rev + 1 "
                           "WHERE material_id = ?1 AND deleted_at IS NULL",
        id, now));
    auto deleted = TRY(connection.execute("UPDATE learn_material SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NULL",
        id, now));
    TRY(transaction.commit());
    return deleted;
}

std::string learn_text_clip(std::string_view text)
{
    auto count = scalar_count(text);
    if (count <= LEARN_TEXT_CLIP_CHARS)
        return std::string(text);
    return fmt::format("（共 {} 字符，以下为前 {} 字符）\n\n{}", count, LEARN_TEXT_CLIP_CHARS,
        text.substr(0, byte_offset_of_scalar(text, LEARN_TEXT_CLIP_CHARS)));
}

} // namespace Quill
