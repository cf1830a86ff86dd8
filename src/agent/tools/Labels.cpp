#include "agent/tools/Labels.h"

#include "agent/Tools.h"
#include "storage/Shared.h"

#include <array>
#include <ctime>
#include <fmt/format.h>
#include <utility>

namespace Quill {

namespace {

std::string local_label(std::int64_t unix_ms, char const* pattern, char const* invalid)
{
    auto local = local_date_from_ms(unix_ms);
    if (!local)
        return invalid;
    char text[64];
    auto written = std::strftime(text, sizeof text, pattern, &*local);
    if (written == 0)
        return invalid;
    return std::string(text, written);
}

} // namespace

std::string size_label(std::uint64_t bytes)
{
    constexpr std::uint64_t kilo = 1024;
    constexpr std::uint64_t mega = kilo * 1024;
    constexpr std::uint64_t giga = mega * 1024;
    auto value = static_cast<double>(bytes);
    if (bytes < kilo)
        return fmt::format("{} B", bytes);
    if (bytes < mega)
        return fmt::format("{:.0f} KB", value / static_cast<double>(kilo));
    if (bytes < giga)
        return fmt::format("{:.1f} MB", value / static_cast<double>(mega));
    return fmt::format("{:.2f} GB", value / static_cast<double>(giga));
}

std::string time_label(std::int64_t unix_ms)
{
    return local_label(unix_ms, "%Y-%m-%d %H:%M", "时间无效");
}

std::string date_label(std::int64_t unix_ms)
{
    return local_label(unix_ms, "%Y-%m-%d", "日期无效");
}

std::string_view place_label(std::string_view key)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> labels { {
        { "home", "家目录" },
        { "desktop", "桌面" },
        { "downloads", "下载" },
        { "documents", "文稿" },
        { "pictures", "图片" },
        { "music", "音乐" },
        { "movies", "影片" },
        { "applications", "应用程序" },
        { "volume", "磁盘" },
    } };
    for (auto const& [name, label] : labels) {
        if (name == key)
            return label;
    }
    return "其它位置";
}

std::string body_preview(std::string_view text)
{
    return args_preview(text);
}

} // namespace Quill
