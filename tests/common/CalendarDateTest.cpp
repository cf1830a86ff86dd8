#include "common/CalendarDate.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace std::chrono;

TEST(CalendarDate, ReadsDaysAndNamesWhatIsWrong)
{
    struct Case {
        std::string_view text;
        std::optional<year_month_day> day;
        std::string_view reason;
    };
    Case const cases[] = {
        { "2024-03-05", 2024y / March / 5, "" },
        { "2024-3-1", 2024y / March / 1, "" },
        { " 2024- 3-\t01", 2024y / March / 1, "" }, // white space before each number
        { "\u30002024-03-01", 2024y / March / 1, "" },
        { "24-03-01", year(24) / March / 1, "" },
        { "+02024-02-29", 2024y / February / 29, "" },
        { "-1-01-01", year(-1) / January / 1, "" },
        { "2024-03-01-01", std::nullopt, "trailing input" },
        { "2024-03-05 ", std::nullopt, "trailing input" },
        { "2024-03", std::nullopt, "premature end of input" },
        { "2024-03-", std::nullopt, "premature end of input" },
        { "-01", std::nullopt, "premature end of input" }, // an empty month: "-01" is the year -1
        { "", std::nullopt, "premature end of input" },
        { "  ", std::nullopt, "premature end of input" },
        { "-", std::nullopt, "premature end of input" },
        { "2024/03-01", std::nullopt, "input contains invalid characters" },
        { "20245-01-01", std::nullopt, "input contains invalid characters" }, // four digits without a sign
        { "2024-003-01", std::nullopt, "input is out of range" }, // month "00"
        { "2024-03-011", std::nullopt, "trailing input" },
        { "2024-03-01x", std::nullopt, "trailing input" },
        { "2024-02-1x", std::nullopt, "trailing input" },
        { "abc", std::nullopt, "input contains invalid characters" },
        { "2024-13-01", std::nullopt, "input is out of range" },
        { "2024-00-01", std::nullopt, "input is out of range" },
        { "2023-02-29", std::nullopt, "input is out of range" },
        { "2024-04-31", std::nullopt, "input is out of range" },
        { "+32768-01-01", std::nullopt, "input is out of range" },
        { "-32768-01-01", std::nullopt, "input is out of range" },
        { "+99999999999999999999-01-01", std::nullopt, "input is out of range" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_calendar_day(c.text);
        if (c.day) {
            ASSERT_TRUE(parsed) << c.text << ": " << date_parse_failure_text(parsed.error());
            EXPECT_EQ(*parsed, *c.day) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(date_parse_failure_text(parsed.error()), c.reason) << c.text;
        }
    }
}

TEST(CalendarDate, WritesTheYearWithAtLeastFourDigits)
{
    EXPECT_EQ(format_calendar_day(2024y / March / 5), "2024-03-05");
    EXPECT_EQ(format_calendar_day(year(99) / December / 31), "0099-12-31");
    EXPECT_EQ(format_calendar_day(year(-1) / January / 1), "-0001-01-01");
    EXPECT_EQ(format_calendar_day(year(12345) / June / 7), "12345-06-07");
    EXPECT_EQ(format_calendar_month(2023y / December), "2023-12");
    EXPECT_EQ(format_calendar_year(year(7)), "0007");
    // What is written reads back as the same day (a year of five digits needs its sign to read).
    for (auto day : { 2024y / February / 29, year(-32767) / January / 1, year(9999) / December / 31 })
        EXPECT_EQ(parse_calendar_day(format_calendar_day(day)), day);
}
