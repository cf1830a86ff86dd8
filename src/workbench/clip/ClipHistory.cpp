#include "workbench/clip/ClipHistory.h"

#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "storage/Pref.h"

#include <limits>

namespace Quill {

namespace {

constexpr std::string_view ENABLED_KEY = "clip.enabled";

// The end of `line` without its trailing White_Space.
std::string_view trim_line_end(std::string_view line)
{
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < line.size()) {
        auto code_point = next_scalar(line, offset);
        if (!is_white_space(code_point))
            end = offset;
    }
    return line.substr(0, end);
}

// The length of `text` without a character cut short at its end (at most three bytes of one).
std::size_t complete_utf8_length(std::string_view text)
{
    std::size_t start = text.size();
    for (std::size_t back = 0; back < 3 && start > 0; ++back) {
        auto byte = static_cast<unsigned char>(text[start - 1]);
        --start;
        if ((byte & 0xC0) != 0x80) {
            std::size_t const length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return text.size() - start < length ? start : text.size();
        }
    }
    return text.size();
}

} // namespace

void to_json(Json& json, ClipItem const& item)
{
    json = Json::object();
    json["id"] = item.id;
    json["body"] = item.body;
    json["createdAt"] = item.created_at;
}

void to_json(Json& json, ClipStatus const& status)
{
    json = Json::object();
    json["enabled"] = status.enabled;
    json["items"] = status.items;
}

void to_json(Json& json, ClipPollResult const& result)
{
    json = Json::object();
    json["enabled"] = result.enabled;
    json["items"] = result.items;
    json["changed"] = result.changed;
}

DbResult<bool> clip_enabled_read(Connection const& connection)
{
    auto value = TRY(pref_get_value(connection, ENABLED_KEY));
    return value && *value == "1";
}

DbResult<std::vector<ClipItem>> clip_list_recent(Connection const& connection)
{
    auto statement = TRY(
        connection.prepare("SELECT id, body, created_at FROM clip_item ORDER BY created_at DESC, id DESC LIMIT ?1"));
    TRY(statement.bind(1, CLIP_LIST_LIMIT));
    std::vector<ClipItem> items;
    while (TRY(statement.step())) {
        auto id = TRY(statement.column_int64(0));
        auto body = TRY(statement.column_text(1));
        auto created_at = TRY(statement.column_int64(2));
        items.push_back({ id, std::move(body), created_at });
    }
    return items;
}

DbResult<ClipStatus> clip_status_read(Connection const& connection)
{
    auto enabled = TRY(clip_enabled_read(connection));
    return ClipStatus { enabled, TRY(clip_list_recent(connection)) };
}

std::optional<std::string> clip_normalize_text(std::string_view text)
{
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            unified.push_back(text[i]);
        }
    }
    auto trimmed = trim_white_space(unified);
    if (trimmed.empty())
        return std::nullopt;
    std::string joined;
    joined.reserve(trimmed.size());
    bool previous_blank = false;
    bool first = true;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        auto end = trimmed.find('\n', start);
        if (end == std::string_view::npos)
            end = trimmed.size();
        auto line = trim_line_end(trimmed.substr(start, end - start));
        start = end + 1;
        if (line.empty() && previous_blank)
            continue;
        previous_blank = line.empty();
        if (!first)
            joined.push_back('\n');
        first = false;
        joined.append(line);
    }
    return truncate_with_ellipsis(joined, CLIP_MAX_CHARS);
}

DbResult<ClipPollResult> poll_clipboard(Connection const& connection, Platform::Clipboard& clipboard, std::int64_t now)
{
    if (!TRY(clip_enabled_read(connection)))
        return ClipPollResult { false, TRY(clip_list_recent(connection)), false };
    auto read = clipboard.read_text_prefix(CLIP_READ_MAX_BYTES);
    // A text cut at the bound may end inside a character: that partial character is dropped, not the text.
    if (read.size() == CLIP_READ_MAX_BYTES)
        read.resize(complete_utf8_length(read));
    auto text = is_valid_utf8(read) ? clip_normalize_text(read) : std::nullopt;
    bool changed = false;
    if (text) {
        auto newest
            = TRY(connection.query_optional("SELECT body FROM clip_item ORDER BY created_at DESC, id DESC LIMIT 1",
                [](Statement& row) { return row.column_text(0); }));
        if (!newest || *newest != *text) {
            auto latest = TRY(connection.query_row("SELECT COALESCE(MAX(created_at), 0) FROM clip_item",
                [](Statement& row) { return row.column_int64(0); }));
            auto next = latest == std::numeric_limits<std::int64_t>::max() ? latest : latest + 1;
            auto created_at = std::max(now, next);
            TRY(connection.execute("INSERT INTO clip_item (body, created_at) VALUES (?1, ?2) "
                                   "ON CONFLICT(body) DO UPDATE SET created_at = excluded.created_at",
                *text, created_at));
            TRY(connection.execute("DELETE FROM clip_item WHERE id NOT IN "
                                   "(SELECT id FROM clip_item ORDER BY created_at DESC, id DESC LIMIT ?1)",
                CLIP_KEEP));
            changed = true;
        }
    }
    auto status = TRY(clip_status_read(connection));
    return ClipPollResult { status.enabled, std::move(status.items), changed };
}

void register_clip_commands(CommandRegistry& registry)
{
    registry.add_async("clip_status", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "读取剪贴板历史失败：" },
            [](Connection& connection) { return clip_status_read(connection); });
    });
    registry.add_async("clip_set_enabled", { "enabled" }, [](bool enabled, AppDb db) {
        return db.run(
            { .failure_prefix = "保存剪贴板开关失败：" }, [&](Connection& connection) -> DbResult<ClipStatus> {
                TRY(pref_set_value(connection, ENABLED_KEY, enabled ? "1" : "0"));
                return clip_status_read(connection);
            });
    });
    registry.add_async("clip_poll", { "clipboard" }, [](State<Platform::Clipboard> clipboard, AppDb db) {
        return db.run({ .failure_prefix = "读取剪贴板失败：" },
            [&](Connection& connection) { return poll_clipboard(connection, *clipboard, now_ms()); });
    });
    registry.add_async("clip_clear", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "清空剪贴板历史失败：" }, [](Connection& connection) -> DbResult<ClipStatus> {
            TRY(connection.execute("DELETE FROM clip_item"));
            return clip_status_read(connection);
        });
    });
    registry.add_async(
        "clipboard_copy_text", { "text", "clipboard" }, [](std::string text, State<Platform::Clipboard> clipboard) {
            auto outcome = Runtime::shared().block_on([&]() -> ErrorOr<Json> {
                auto set = clipboard->set_text(text);
                if (!set)
                    return std::unexpected(Error::message("写剪贴板失败：" + set.error()));
                return Json(nullptr);
            });
            if (!outcome)
                return ErrorOr<Json>(std::unexpected(Error::message("复制失败：" + outcome.error())));
            return std::move(*outcome);
        });
}

} // namespace Quill
