#include "agent/data/ToolText.h"

#include "agent/Tools.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

void remove_all(std::string& text, std::string_view marker)
{
    for (auto found = text.find(marker); found != std::string::npos; found = text.find(marker, found))
        text.erase(found, marker.size());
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
    remove_all(text, OUTSIDE_TEXT_BEGIN);
    remove_all(text, OUTSIDE_TEXT_END);
    auto const count = scalar_count(text);
    auto heading = count <= TOOL_BODY_CHARS
        ? fmt::format("\n\n正文（{} 字符）：\n\n", count)
        : fmt::format("\n\n正文（共 {} 字符，以下为前 {} 字符）：\n\n", count, TOOL_BODY_CHARS);
    return fmt::format(
        "{}{}\n{}\n{}", heading, OUTSIDE_TEXT_BEGIN, first_scalars(text, TOOL_BODY_CHARS), OUTSIDE_TEXT_END);
}

} // namespace Quill
