#include "workflow/Paths.h"

#include "common/ControlCharacter.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "platform/ProductFolder.h"

#include <fmt/format.h>

namespace Quill {

static bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Result<std::vector<std::string>> check_relative_path(std::string_view path)
{
    auto const trimmed = trim_white_space(path);
    if (trimmed.empty())
        return fail("文件路径不能为空。");
    for (std::size_t offset = 0; offset < trimmed.size();) {
        if (is_control_character(next_scalar(trimmed, offset)))
            return fail("文件路径里不能有控制字符。");
    }

    std::string slashed(trimmed);
    for (auto& c : slashed) {
        if (c == '\\')
            c = '/';
    }
    if (slashed.starts_with('/') || (slashed.size() >= 2 && is_ascii_letter(slashed[0]) && slashed[1] == ':'))
        return fail(fmt::format("文件路径必须是相对路径（相对于工作流目录），不能是 `{}`。", trimmed));

    std::vector<std::string> segments;
    std::string_view rest = slashed;
    while (true) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            if (segment == "..")
                return fail("文件路径里不能用 `..`。要写子目录请直接写 `子目录/文件名`。");
            if (scalar_count(segment) > MAX_PATH_SEGMENT_CHARACTERS)
                return fail(fmt::format(
                    "路径里有一段超过 {} 个字：`{}`。", MAX_PATH_SEGMENT_CHARACTERS, first_scalars(segment, 20)));
            segments.emplace_back(segment);
        }
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.empty())
        return fail("文件路径里没有文件名。");
    if (segments.size() > MAX_PATH_SEGMENTS)
        return fail(fmt::format("路径太深了（{} 层，最多 {} 层）。", segments.size(), MAX_PATH_SEGMENTS));
    return segments;
}

std::optional<std::filesystem::path> workflows_dir()
{
    auto documents = Platform::product_documents_dir();
    if (!documents)
        return std::nullopt;
    return *documents / "workflows";
}

} // namespace Quill
