/*
 * Checks how cron text is parsed and matched: the values a field allows, the exact wording of
 * refusals, and whether a date and minute of the day fit an expression. parse_cron_field turns one
 * field into a list of numbers or an error text. parse_cron handles a whole five-field expression
 * and yields a spec of flags, which cron_matches then tests against a date. Most tests are tables
 * of cases run through one loop, with the input streamed into the failure message.
 */
#include "workflow/Cron.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace std::chrono;

namespace {

// Parses with the minute range 0-59. A failed parse is recorded without stopping the test, and the
// empty list returned then fails the caller's comparison too.
std::vector<std::uint32_t> minute_values(char const* text)
{
    auto values = parse_cron_field(text, 0, 59, "分钟");
    EXPECT_TRUE(values) << text << ": " << (values ? "" : values.error());
    return values ? *values : std::vector<std::uint32_t> {};
}

// Gives the minute of the day that cron_matches takes: at(13, 45) is 13 * 60 + 45 = 825.
int at(int hour, int minute)
{
    return hour * 60 + minute;
}

} // namespace

TEST(CronField, AllowedValues)
{
    struct Case {
        char const* text;
        std::vector<std::uint32_t> values;
    };
    // A lone start with a step runs to the end of the field, so 5/15 gives 5, 20, 35, 50, yet 5/1
    // means just 5, as if no step were written. The step 4294967295 is the largest 32-bit value:
    // adding it to 1 in 32 bits would wrap to 0, and the list must still stop after 1. Lists keep
    // their order and duplicates, as 1,3,1 shows.
    Case const cases[] = {
        { "*/15", { 0, 15, 30, 45 } },
        { "5/15", { 5, 20, 35, 50 } },
        { "5/1", { 5 } },
        { "5", { 5 } },
        { "+5", { 5 } },
        { "1-59/4294967295", { 1 } },
        { "50-59/4", { 50, 54, 58 } },
        { "58-59", { 58, 59 } },
        { "1,3,1", { 1, 3, 1 } },
        { " 7 , 2-3 ", { 7, 2, 3 } },
        { "0/30", { 0, 30 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(minute_values(c.text), c.values) << c.text;
}

TEST(CronField, RefusalsNameTheFieldAndTheOffendingText)
{
    struct Case {
        char const* text;
        char const* message;
    };
    // A range is split at its first dash, so -5 has an empty start and 1-2-3 has the end 2-3.
    // Range errors quote the whole item, step included, while number errors quote just the bad
    // part. 4294967296 is one more than 32 bits can hold and is reported as not a number.
    Case const cases[] = {
        { "60", "分钟 字段的取值超出范围：允许 0-59，收到 `60`" },
        { "50-60/5", "分钟 字段的取值超出范围：允许 0-59，收到 `50-60/5`" },
        // A lone start past the field's end would otherwise allow nothing at all.
        { "70/15", "分钟 字段的取值超出范围：允许 0-59，收到 `70/15`" },
        { "1,,2", "分钟 字段里有空的取值（是不是多写了一个逗号？）" },
        { "1,", "分钟 字段里有空的取值（是不是多写了一个逗号？）" },
        { "*/0", "分钟 字段的步长不能是 0" },
        { "*/x", "分钟 字段的步长 `x` 不是数字" },
        { "*/", "分钟 字段的步长 `` 不是数字" },
        { "*/-1", "分钟 字段的步长 `-1` 不是数字" },
        { "*/4294967296", "分钟 字段的步长 `4294967296` 不是数字" },
        { "x/0", "分钟 字段的步长不能是 0" }, // the step is read before the range
        { "5-1", "分钟 字段的区间 `5-1` 起点大于终点" },
        { "-5", "分钟 字段的起点 `` 不是数字" },
        { "a-b", "分钟 字段的起点 `a` 不是数字" },
        { "5-", "分钟 字段的终点 `` 不是数字" },
        { "1-2-3", "分钟 字段的终点 `2-3` 不是数字" },
        { "**", "分钟 字段的取值 `**` 不是数字" },
        { "++5", "分钟 字段的取值 `++5` 不是数字" },
        { "4294967296", "分钟 字段的取值 `4294967296` 不是数字" },
    };
    for (auto const& c : cases) {
        auto values = parse_cron_field(c.text, 0, 59, "分钟");
        ASSERT_FALSE(values) << c.text;
        EXPECT_EQ(values.error(), c.message) << c.text;
    }
    // Weekday names are not understood; a weekday has to be written as a number from 0 to 7.
    auto weekday = parse_cron_field("MON", 0, 7, "星期");
    ASSERT_FALSE(weekday);
    EXPECT_EQ(weekday.error(), "星期 字段的取值 `MON` 不是数字");
    auto day = parse_cron_field("0", 1, 31, "日");
    ASSERT_FALSE(day);
    EXPECT_EQ(day.error(), "日 字段的取值超出范围：允许 1-31，收到 `0`");
}

TEST(Cron, WrongFieldCountShowsTheCountAndTheTextAsPassed)
{
    struct Case {
        char const* text;
        char const* message;
    };
    // Blank text counts as 0 fields, and the message repeats the expression with its spaces
    // untouched.
    Case const cases[] = {
        { "0 8 * *", "cron 表达式要有 5 段（分 时 日 月 周），收到 4 段：`0 8 * *`" },
        { "hourly", "cron 表达式要有 5 段（分 时 日 月 周），收到 1 段：`hourly`" },
        { "  ", "cron 表达式要有 5 段（分 时 日 月 周），收到 0 段：`  `" },
        { "0 8 * * * *", "cron 表达式要有 5 段（分 时 日 月 周），收到 6 段：`0 8 * * * *`" },
    };
    for (auto const& c : cases) {
        auto spec = parse_cron(c.text);
        ASSERT_FALSE(spec) << c.text;
        EXPECT_EQ(spec.error(), c.message);
    }
    // The first failing field decides.
    EXPECT_EQ(parse_cron("0 24 32 * *").error(), "小时 字段的取值超出范围：允许 0-23，收到 `24`");
    EXPECT_EQ(parse_cron("0 0 * 13 *").error(), "月 字段的取值超出范围：允许 1-12，收到 `13`");
    // 7 is accepted as a second way to write Sunday, so 8 is the first weekday refused.
    EXPECT_EQ(parse_cron("0 0 * * 8").error(), "星期 字段的取值超出范围：允许 0-7，收到 `8`");
}

TEST(Cron, WhiteSpaceAroundAndBetweenFieldsDoesNotMatter)
{
    // Tab, newline and the full-width space U+3000 separate fields just as a plain space does,
    // leaving 0 8 * * *.
    auto spec = parse_cron(" \t0\u3000 8  *\n* * ");
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_TRUE(cron_matches(*spec, 2026y / 12 / 16, at(8, 0)));
}

TEST(Cron, Matching)
{
    struct Case {
        char const* expression;
        year_month_day date;
        int minute_of_day;
        bool matches;
    };
    auto const monday = 2026y / 12 / 14;
    auto const wednesday = 2026y / 12 / 16;
    auto const saturday = 2026y / 12 / 19;
    auto const sunday = 2026y / 12 / 20;
    Case const cases[] = {
        { "0 8 * * *", wednesday, at(8, 0), true },
        { "0 8 * * *", wednesday, at(8, 1), false },
        { "0 8 * * *", wednesday, at(20, 0), false },
        { "*/15 * * * *", wednesday, at(13, 45), true },
        { "*/15 * * * *", wednesday, at(13, 46), false },
        { "0 9 * * 1-5", monday, at(9, 0), true },
        { "0 9 * * 1-5", saturday, at(9, 0), false },
        { "0 9 * * 7", sunday, at(9, 0), true },
        { "0 9 * * 0", sunday, at(9, 0), true },
        { "0 9 * * 7", monday, at(9, 0), false },
        // Neither day field starred: either one is enough.
        { "0 0 1 * 1", 2027y / 1 / 1, at(0, 0), true }, // a Friday, the 1st
        { "0 0 1 * 1", monday, at(0, 0), true },
        { "0 0 1 * 1", 2026y / 12 / 15, at(0, 0), false },
        // A starred day field: both must hold.
        { "0 0 */2 * 1", 2026y / 12 / 21, at(0, 0), true }, // odd Monday
        { "0 0 */2 * 1", monday, at(0, 0), false }, // even Monday
        { "0 0 */2 * 1", 2026y / 12 / 23, at(0, 0), false }, // odd Wednesday
        { "0 0 1 * */1", 2027y / 2 / 1, at(0, 0), true },
        { "0 0 1 * */1", 2027y / 1 / 2, at(0, 0), false },
        { "0 0 * 2 *", 2027y / 2 / 10, at(0, 0), true },
        { "0 0 * 2 *", 2027y / 3 / 10, at(0, 0), false },
        { "59 23 * * *", wednesday, at(23, 59), true },
        // Out of the day's range never matches.
        { "* * * * *", wednesday, -1, false },
        { "* * * * *", wednesday, 24 * 60, false },
    };
    for (auto const& c : cases) {
        auto spec = parse_cron(c.expression);
        ASSERT_TRUE(spec) << c.expression;
        EXPECT_EQ(cron_matches(*spec, c.date, c.minute_of_day), c.matches)
            << c.expression << " at " << static_cast<int>(c.date.year()) << "-" << static_cast<unsigned>(c.date.month())
            << "-" << static_cast<unsigned>(c.date.day()) << " minute " << c.minute_of_day;
    }
}

TEST(Cron, StarFlagsComeFromTheRawFieldText)
{
    auto spec = parse_cron("0 0 */2 * 1");
    ASSERT_TRUE(spec);
    EXPECT_TRUE(spec->day_star);
    EXPECT_FALSE(spec->weekday_star);
    EXPECT_TRUE(spec->weekdays[1]);
    auto sunday = parse_cron("0 0 1 * 7");
    ASSERT_TRUE(sunday);
    // Sunday written as 7 is stored at index 0, so 0 and 7 lead to the same flag.
    EXPECT_TRUE(sunday->weekdays[0]);
}

TEST(Cron, TheThirtyFirstOfFebruaryNeverMatches)
{
    auto spec = parse_cron("0 0 31 2 *");
    ASSERT_TRUE(spec);
    // Walks real calendar days from 2024 to the end of 2028, taking in the leap years 2024 and
    // 2028. The expression fixes minute 0, so checking on the hour misses no candidate.
    for (auto day = sys_days(2024y / 1 / 1); day < sys_days(2029y / 1 / 1); day += days(1)) {
        for (int minute = 0; minute < 24 * 60; minute += 60)
            ASSERT_FALSE(cron_matches(*spec, year_month_day(day), minute));
    }
}

TEST(Cron, AnExpressionOfAnySizeIsRefusedBeforeItIsRead)
{
    // Every minute and every hour listed one by one fits; the scheduler then reads the same flags as from "* *".
    std::string minutes;
    for (int minute = 0; minute < 60; ++minute)
        minutes += fmt::format("{}{}", minute ? "," : "", minute);
    std::string hours;
    for (int hour = 0; hour < 24; ++hour)
        hours += fmt::format("{}{}", hour ? "," : "", hour);
    // The minute list takes 169 characters and the hour list 61; with the separators and three
    // stars that makes 237, which must stay within CRON_MAX_BYTES.
    auto listed = parse_cron(minutes + " " + hours + " * * *");
    ASSERT_TRUE(listed) << listed.error();
    auto starred = parse_cron("* * * * *");
    EXPECT_EQ(listed->minutes, starred->minutes);
    EXPECT_EQ(listed->hours, starred->hours);

    struct Case {
        // Names the case in failure messages, so that megabytes of text are not printed.
        char const* what;
        std::string text;
    };
    // In the first row the 8 bytes of " * * * *" bring the text to exactly the limit and the comma
    // takes it one past. These texts are malformed as well, so getting the length message shows
    // that the size is checked before the fields.
    Case const cases[] = {
        { "one byte over", std::string(CRON_MAX_BYTES - 8, '1') + " * * * *" + "," },
        { "10 MiB of list", "0 0 * * " + std::string(10 << 20, ',') },
        { "10 MiB of ranges", std::string(10 << 20, '*') },
    };
    for (auto const& each : cases) {
        auto spec = parse_cron(each.text);
        ASSERT_FALSE(spec) << each.what;
        EXPECT_EQ(
            spec.error(), fmt::format("cron 表达式太长：最多 {} 个字符，收到 {} 个", CRON_MAX_BYTES, each.text.size()))
            << each.what;
        // The field parser can be called on its own, so it has to refuse these texts without
        // relying on parse_cron.
        EXPECT_FALSE(parse_cron_field(each.text, 0, 59, "分钟")) << each.what;
    }
}
