/*
 * Gives the model a reading view of the learning centre and the asset library as text answers. The
 * list tools state totals and then a capped number of rows with ids and shortened titles; the ids
 * of materials and notes are what learn_read takes to fetch one text at greater length. Empty
 * results are ordinary answers with true, a wrong kind or an unknown topic is a failed outcome,
 * and query errors leave through TRY.
 */
#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "agent/data/ToolText.h"
#include "agent/tools/Labels.h"
#include "assets/Listing.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "learn/MaterialStore.h"
#include "learn/NoteStore.h"
#include "learn/TopicStore.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

// Each pair is the number of rows listed when the call gives no limit and the most it may ask for;
// totals in the answers are not capped by them.
constexpr std::int64_t MATERIALS_DEFAULT = 30;
constexpr std::int64_t MATERIALS_MAX = 60;
constexpr std::int64_t NOTES_DEFAULT = 20;
constexpr std::int64_t NOTES_MAX = 50;
constexpr std::int64_t ASSETS_DEFAULT = 30;
constexpr std::int64_t ASSETS_MAX = 60;

// Drops the error of arg_int, so an argument that cannot be read acts as if it had been left out.
std::optional<std::int64_t> optional_int(std::string_view arguments, std::string_view key)
{
    auto value = arg_int(arguments, key);
    return value ? std::optional(*value) : std::nullopt;
}

// Answers at two depths: without a topic just the list of topics, with one also that topic's
// materials. The topic list is loaded either way and the given id is looked up in it, which tells
// an unknown topic from one that has no materials.
DbResult<ToolOutcome> learn_overview(Connection const& connection, std::string_view arguments)
{
    auto topic = optional_int(arguments, "topic");
    auto limit = static_cast<std::size_t>(clamped_limit(arguments, "limit", MATERIALS_DEFAULT, MATERIALS_MAX));
    auto topics = TRY(learn_topics_query(connection));
    if (topics.empty())
        return ToolOutcome { "学习中心还没有分类。", true };
    auto text = fmt::format("分类 {} 个：", topics.size());
    for (auto const& row : topics) {
        text += fmt::format("\n- #{} {}（材料 {}｜笔记 {}｜已完成 {}）", row.id, truncate_chars_ellipsis(row.name, 40),
            row.materials, row.notes, row.done);
    }
    if (!topic)
        return ToolOutcome { std::move(text), true };
    if (std::none_of(topics.begin(), topics.end(), [&](auto const& row) { return row.id == *topic; }))
        return ToolOutcome::failed(
            fmt::format("没有编号为 {} 的分类。上面列的是现有的分类，请用其中的编号、或者省略这个参数。", *topic));
    auto materials = TRY(learn_materials_query(connection, *topic));
    if (materials.empty()) {
        text += "\n\n这个分类下还没有材料。";
        return ToolOutcome { std::move(text), true };
    }
    text += fmt::format("\n\n分类 #{} 的材料 {} 份：", *topic, materials.size());
    // With 45 materials and a limit of 30, the heading says 45, 30 are listed and the last line
    // reports 15 more.
    auto shown = std::min(materials.size(), limit);
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& row = materials[index];
        text += fmt::format("\n- #{}《{}》｜{}｜状态 {}｜进度 {}/{} 秒｜口播稿 {} 字｜笔记 {} 条", row.id,
            truncate_chars_ellipsis(row.title, 60), row.kind, row.status, row.progress_sec, row.duration_sec,
            row.transcript_chars, row.note_count);
    }
    if (materials.size() > shown)
        text += fmt::format("\n…… 还有 {} 份未列出", materials.size() - shown);
    text += "\n\n看口播稿用 learn_read（kind=material，需要用户确认）。";
    return ToolOutcome { std::move(text), true };
}

DbResult<ToolOutcome> learn_notes(Connection const& connection, std::string_view arguments)
{
    auto topic = optional_int(arguments, "topic");
    auto material = optional_int(arguments, "material");
    auto limit = static_cast<std::size_t>(clamped_limit(arguments, "limit", NOTES_DEFAULT, NOTES_MAX));
    // Topic and material are independent filters: either, both or neither may be present, and an
    // empty result gets the same answer in each case.
    auto notes = TRY(learn_notes_query(connection, topic, material, "note", ""));
    if (notes.empty())
        return ToolOutcome { "这个范围内没有笔记。", true };
    auto text = fmt::format("笔记 {} 条（只给正文开头，全文用 learn_read）：", notes.size());
    auto shown = std::min(notes.size(), limit);
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& note = notes[index];
        text += fmt::format("\n- #{}《{}》{}｜{}：{}", note.id, truncate_chars_ellipsis(note.title, 60),
            note.material_id ? fmt::format("[材料 #{}]", *note.material_id) : fmt::format("[分类 #{}]", note.topic_id),
            date_label(note.updated_at), truncate_chars_ellipsis(note.body, 120));
    }
    if (notes.size() > shown)
        text += fmt::format("\n…… 还有 {} 条未列出", notes.size() - shown);
    return ToolOutcome { std::move(text), true };
}

DbResult<ToolOutcome> learn_read_material(Connection const& connection, std::int64_t id)
{
    auto material = TRY(learn_material_by_id(connection, id));
    // A missing transcript is a normal state, not an error. The answer asks for an import and
    // tells the model not to infer the content from the title, which is all it would have to go
    // on.
    if (is_blank(material.transcript))
        return ToolOutcome {
            fmt::format("材料 #{}《{}》还没有口播稿（转写未导入）。让用户在阅读区导入后再问，不要根据标题推测内容。",
                material.id, truncate_chars_ellipsis(material.title, 80)),
            true
        };
    return ToolOutcome { fmt::format("材料 #{}《{}》\n类型：{}｜状态：{}｜时长 {} 秒\n\n{}", material.id,
                             truncate_chars_ellipsis(material.title, 120), material.kind, material.status,
                             material.duration_sec, learn_text_clip(trim_white_space(material.transcript))),
        true };
}

// A deleted row counts as not found because of the deleted_at condition. The selected columns must
// stay in step with what learn_note_from_row reads.
DbResult<ToolOutcome> learn_read_note(Connection const& connection, std::int64_t id)
{
    // Notes and knowledge-tree nodes alike: the model may have met either id.
    auto note = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM learn_note WHERE id = ?1 AND deleted_at IS NULL", LEARN_NOTE_COLUMNS),
        [](Statement& row) { return learn_note_from_row(row); }, id));
    if (!note)
        return ToolOutcome::failed(fmt::format("找不到 id 为 {} 的笔记（可能已删除）", id));
    auto const& row = *note;
    if (is_blank(row.body))
        return ToolOutcome {
            fmt::format("笔记 #{}《{}》还没有正文（只有标题）。", row.id, truncate_chars_ellipsis(row.title, 80)), true
        };
    return ToolOutcome { fmt::format("笔记 #{}《{}》\n最近修改：{}\n\n{}", row.id,
                             truncate_chars_ellipsis(row.title, 120), time_label(row.updated_at),
                             learn_text_clip(trim_white_space(row.body))),
        true };
}

ToolOutcome learn_read(DbHandle const& handle, std::string_view arguments)
{
    // An absent kind becomes an empty string and is refused with the same message as a wrong one,
    // before the id is looked at.
    auto kind = arg_str(arguments, "kind").value_or(std::string());
    if (kind != "note" && kind != "material")
        return ToolOutcome::failed(fmt::format("learn_read 的 kind 只能是 note 或 material，收到的是「{}」。", kind));
    return with_tool_id(handle, arguments, kind == "note" ? learn_read_note : learn_read_material);
}

// Negative sums are raised to 0 before the cast; -1 would otherwise turn into 18446744073709551615
// bytes.
std::string bytes_label(std::int64_t bytes)
{
    return size_label(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
}

DbResult<ToolOutcome> asset_list(Connection const& connection, std::string_view arguments)
{
    auto kind = arg_str(arguments, "kind");
    auto include_archived = arg_bool(arguments, "include_archived");
    auto limit = static_cast<std::size_t>(clamped_limit(arguments, "limit", ASSETS_DEFAULT, ASSETS_MAX));
    // The statistics take no filter, so the first lines describe the library as a whole even when
    // kind narrows the list below.
    auto stats = TRY(asset_stats_query(connection));
    auto text = fmt::format(
        "素材 {} 个，共 {}（副本占库 {}）", stats.total, bytes_label(stats.bytes), bytes_label(stats.copied_bytes));
    if (stats.missing > 0)
        text += fmt::format("｜{} 个文件已不在磁盘上", stats.missing);
    if (!stats.by_kind.empty()) {
        text += "\n按类型：";
        for (auto const& entry : stats.by_kind)
            text += fmt::format(" {} {}（{}）", entry.kind, entry.count, bytes_label(entry.bytes));
    }
    auto assets = TRY(asset_list_query(connection, kind ? std::optional(*kind) : std::nullopt, include_archived));
    if (assets.empty()) {
        text += "\n\n这个范围内没有素材。";
        return ToolOutcome { std::move(text), true };
    }
    auto shown = std::min(assets.size(), limit);
    // Unlike the headings of the learning lists, this one gives the number shown: with 70 hits and
    // a limit of 60 it says 60, and the last line reports 10 more.
    text += fmt::format("\n\n列 {} 个：", shown);
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& asset = assets[index];
        text += fmt::format("\n- #{}《{}》｜{}｜{}｜v{}｜{}{}{}", asset.id, truncate_chars_ellipsis(asset.title, 60),
            asset.kind, asset.storage, asset.version, bytes_label(asset.bytes), asset.archived ? "｜已归档" : "",
            asset.missing ? "｜文件不在了" : "");
        if (!is_blank(asset.tags))
            text += fmt::format("｜标签：{}", truncate_chars_ellipsis(asset.tags, 40));
    }
    if (assets.size() > shown)
        text += fmt::format("\n…… 还有 {} 个未列出", assets.size() - shown);
    return ToolOutcome { std::move(text), true };
}

} // namespace

// learn_read is registered directly because it takes the handle itself and checks kind before any
// connection is needed; the others expect an open connection, which the reading_tool wrapper
// supplies.
void register_learn_asset_agent_tools()
{
    register_agent_tool("learn_overview", reading_tool(learn_overview));
    register_agent_tool("learn_notes", reading_tool(learn_notes));
    register_agent_tool("learn_read", learn_read);
    register_agent_tool("asset_list", reading_tool(asset_list));
}

} // namespace Quill
