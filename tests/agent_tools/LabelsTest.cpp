#include "agent/tools/Labels.h"
#include "agent/tools/DocTools.h"
#include "agent/tools/DueDate.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <limits>

namespace Quill::Testing {
namespace {

TEST(ToolLabels, SizesTimesAndPlaces)
{
    for (auto const& [bytes, label] : std::vector<std::pair<std::uint64_t, char const*>> {
             { 0, "0 B" },
             { 1023, "1023 B" },
             { 1024, "1 KB" },
             { 1536 + 512, "2 KB" },
             { 1'048'575, "1024 KB" },
             { 5'242'880, "5.0 MB" },
             { 1'073'741'823, "1024.0 MB" },
             { 1'342'177'280, "1.25 GB" },
             { std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB" },
         })
        EXPECT_EQ(size_label(bytes), label) << bytes;
    // Halfway values follow the formatter; either neighbour is a whole number of kilobytes.
    EXPECT_TRUE(size_label(1536) == "2 KB" || size_label(1536) == "1 KB") << size_label(1536);

    ScopedTimeZone zone("Asia/Shanghai");
    EXPECT_EQ(time_label(1'740'826'800'000), "2025-03-01 19:00");
    EXPECT_EQ(date_label(1'740'826'800'000), "2025-03-01");
    EXPECT_EQ(time_label(-1), "1970-01-01 07:59");
    EXPECT_EQ(time_label(std::numeric_limits<std::int64_t>::max()), "时间无效");
    EXPECT_EQ(date_label(std::numeric_limits<std::int64_t>::min()), "日期无效");

    for (auto const& [key, label] : std::vector<std::pair<char const*, char const*>> { { "home", "家目录" },
             { "desktop", "桌面" }, { "downloads", "下载" }, { "documents", "文稿" }, { "pictures", "图片" },
             { "music", "音乐" }, { "movies", "影片" }, { "applications", "应用程序" }, { "volume", "磁盘" },
             { "root", "其它位置" }, { "Desktop", "其它位置" }, { "", "其它位置" } })
        EXPECT_EQ(place_label(key), label) << key;

    EXPECT_EQ(body_preview("  " + std::string(161, 'x') + "\n"), std::string(160, 'x') + "…");
    EXPECT_EQ(body_preview(" 便签 "), "便签");
}

std::string due(std::string_view text)
{
    auto parsed = parse_due_date(text);
    if (parsed)
        return std::to_string(*parsed);
    return parsed.error() == DueDateError::Format ? "format" : "no-noon";
}

TEST(DueDates, OnlyRealDaysInTheFixedFormat)
{
    ScopedTimeZone zone("Europe/Berlin");
    // Noon in Berlin: CET in winter (11:00 UTC), CEST in summer (10:00 UTC).
    EXPECT_EQ(due("2025-03-01"), "1740826800000");
    EXPECT_EQ(due("2025-07-01"), "1751364000000");
    EXPECT_EQ(due("2024-02-29"), "1709204400000");
    for (auto const* text : { "2025-02-30", "2023-02-29", "2025-13-01", "2025-00-10", "2025-01-00", "2025-3-1",
             "25-03-01", " 2025-03-01", "2025-03-01 ", "2025/03/01", "２０２５-０３-０１", "下周五", "next Friday", "",
             "2025-03-01T12:00", "+025-03-01", "2025-0x-01" })
        EXPECT_EQ(due(text), "format") << text;
}

TEST(DueDates, ASkippedOrDoubledNoonIsRefused)
{
    {
        // Samoa skipped the whole of 30 December 2011.
        ScopedTimeZone zone("Pacific/Apia");
        EXPECT_EQ(due("2011-12-30"), "no-noon");
        EXPECT_EQ(due("2011-12-29"), "1325196000000");
        EXPECT_EQ(due("2011-12-31"), "1325282400000");
    }
    {
        // A zone that springs forward at noon on the last Sunday of March and falls back from 13:00 to 12:00 on
        // the last Sunday of October: noon is missing on the one day and happens twice on the other.
        ScopedTimeZone zone("XST-1XDT,M3.5.0/12,M10.5.0/13");
        EXPECT_EQ(due("2025-03-30"), "no-noon");
        EXPECT_EQ(due("2025-10-26"), "no-noon");
        EXPECT_EQ(due("2025-10-27"), "1761562800000");
    }
}

TEST(DocSections, AlwaysAfterOneEmptyLine)
{
    for (auto const& [old_body, joined] : std::vector<std::pair<char const*, char const*>> {
             { "", "S" },
             { "一行", "一行\n\nS" },
             { "一行\n", "一行\n\nS" },
             { "一行\n\n", "一行\n\nS" },
             { "一行\n\n\n", "一行\n\n\nS" },
             { "\n", "\n\nS" },
         })
        EXPECT_EQ(join_doc_section(old_body, "S"), joined) << old_body;
}

} // namespace
} // namespace Quill::Testing
