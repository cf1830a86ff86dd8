#include "agent/data/ToolText.h"

#include "agent/Tools.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

// Takes the markers out of outside text in one pass: each byte is kept once, and a marker is dropped as soon as it
// ends what is kept, so one joined up by taking another out goes too. Erasing each in place moved the rest of the
// text every time, which a body made of markers turned into hours.
void remove_markers(std::string& text)
{
    static_assert(OUTSIDE_TEXT_BEGIN.back() == OUTSIDE_TEXT_END.back());
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        kept += c;
        if (c != OUTSIDE_TEXT_END.back())
            continue;
        for (auto marker : { OUTSIDE_TEXT_BEGIN, OUTSIDE_TEXT_END }) {
            if (kept.ends_with(marker)) {
                kept.resize(kept.size() - marker.size());
                break;
            }
        }
    }
    text = std::move(kept);
}

} // namespace

DbResult<Connection> open_tool_reader(DbHandle const& handle)
{
    return open_db(handle, OPEN_READ_ONLY, false);
}

DbResult<Connection> open_tool_writer(DbHandle const& handle)
{
    return open_db(handle, OPEN_READ_WRITE, true);
}

AgentToolBody reading_tool(ReadingWork work)
{
    return [work](DbHandle const& handle, std::string_view arguments) {
        return with_tool_connection(
            open_tool_reader(handle), [&](Connection const& connection) { return work(connection, arguments); });
    };
}

std::int64_t clamped_limit(std::string_view arguments, std::string_view key, std::int64_t fallback, std::int64_t max)
{
    return std::clamp<std::int64_t>(arg_int(arguments, key).value_or(fallback), 1, max);
}

std::string outside_body_section(std::string_view body)
{
    std::string text(trim_white_space(body));
    remove_markers(text);
    auto const count = scalar_count(text);
    auto heading = count <= TOOL_BODY_CHARS
        ? fmt::format("\n\n正文（{} 字符）：\n\n", count)
        : fmt::format("\n\n正文（共 {} 字符，以下为前 {} 字符）：\n\n", count, TOOL_BODY_CHARS);
    return fmt::format(
        "{}{}\n{}\n{}", heading, OUTSIDE_TEXT_BEGIN, first_scalars(text, TOOL_BODY_CHARS), OUTSIDE_TEXT_END);
}

} // namespace Quill
