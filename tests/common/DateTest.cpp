// The one date reader: what each option changes, the calendar bounds, and the pattern fields.
#include "common/Date.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Quill;

namespace {

// The moment most cases spell in their own way: 10:00 at +0800 and 22:00 EDT on the day before are
// both this one. Midnight UTC of the same date is two hours less, which is why date-only cases
// expect july1 - 2 * hour.
std::int64_t const july1 = 1719799200000; // 2024-07-01T02:00:00Z
std::int64_t const hour = 3600000;
std::int64_t const day = 24 * hour;

using Weekday = Rfc2822Options::Weekday;
using UnknownZone = Rfc2822Options::UnknownZone;

// By default a day name has to be a known one but may disagree with the date, while unknown zone
// words and comments make the whole text fail.
Rfc2822Options const lenient {};
// The values go by position, so they depend on the order of the members in Rfc2822Options; the
// last one turns on the reading of comments in parentheses.
Rfc2822Options const strict { Weekday::MustMatchDate, UnknownZone::ReadAsUtc, true };

} // namespace

TEST(DateReader, Rfc2822Options)
{
    struct Case {
        char const* text;
        std::optional<std::int64_t> lenient; // default options
        std::optional<std::int64_t> strict; // day name checked, unknown zones as UTC, comments read
    };
    // 1 July 2024 is a Monday, so "Tue" passes only where the day name goes unchecked. The strict
    // reader also refuses the full name "Monday". Short years are widened: 24 becomes 2024, and
    // 124 has 1900 added, giving 2024 too. Seconds may be left out, but minutes need two digits,
    // and zone minutes stop at 59. Comments may nest, and a backslash keeps a parenthesis from
    // closing one; one left open fails the text.
    Case const cases[] = {
        { "Mon, 1 Jul 2024 10:00:00 +0800", july1, july1 },
        // The day of week.
        { "Tue, 1 Jul 2024 10:00:00 +0800", july1, std::nullopt },
        { "Monday, 1 Jul 2024 10:00:00 +0800", july1, std::nullopt },
        { "Mo, 1 Jul 2024 10:00:00 +0800", std::nullopt, std::nullopt },
        { "Mon 1 Jul 2024 10:00:00 +0800", std::nullopt, std::nullopt },
        // Zone words.
        { "1 Jul 2024 02:00:00 XYZ", std::nullopt, july1 },
        { "1 Jul 2024 02:00:00 J", std::nullopt, july1 },
        { "1 Jul 2024 02:00:00 a", july1, july1 },
        { "1 Jul 2024 02:00:00 utc", july1, july1 },
        { "30 Jun 2024 22:00:00 EDT", july1, july1 },
        { "1 Jul 2024 02:00:00", std::nullopt, std::nullopt },
        { "1 Jul 2024 02:00:00 +2400", std::nullopt, std::nullopt },
        { "1 Jul 2024 02:00:00 +0060", std::nullopt, std::nullopt },
        // Comments after the zone.
        { "1 Jul 2024 02:00:00 +0000 (UTC)", std::nullopt, july1 },
        { "1 Jul 2024 02:00:00 +0000 (a (b) \\) c) (d)", std::nullopt, july1 },
        { "1 Jul 2024 02:00:00 +0000 (open", std::nullopt, std::nullopt },
        { "1 Jul 2024 02:00:00 +0000 words", std::nullopt, std::nullopt },
        // Comments before the zone and between the other parts.
        { "1 Jul 2024 02:00:00 (UTC) +0000", std::nullopt, july1 },
        { "1(a)Jul (b (c)) 2024 02:00:00 +0000", std::nullopt, july1 },
        { "1 Jul 2024 02:00:00 (UTC +0000", std::nullopt, std::nullopt },
        // Shapes both read.
        { "\u00A01 jul 2024 2:00 gmt\u3000", july1, july1 },
        { "1Jul2024 02 : 00 : 00 +0000", july1, july1 },
        { "01 Jul 24 02:00 +0000", july1, july1 },
        { "1 Jul 124 02:00 +0000", july1, july1 },
        { "1 July 2024 02:00 +0000", std::nullopt, std::nullopt },
        { "1 Jul 2024 02:0 +0000", std::nullopt, std::nullopt },
        { "", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parse_rfc2822_date(c.text, lenient), c.lenient) << c.text;
        EXPECT_EQ(parse_rfc2822_date(c.text, strict), c.strict) << c.text;
    }
}

TEST(DateReader, CalendarBounds)
{
    struct Case {
        CivilDateTime time;
        std::optional<std::int64_t> ms;
    };
    // The last field is the zone offset in minutes, taken off the local time: 10:00 with 8 * 60 is
    // 02:00 UTC. Second 60 is accepted and runs into the next minute, so 23:59:60 on 30 June
    // equals midnight of 1 July; 61 is refused. 2000 is a leap year and 1900 is not, since a
    // century counts only when 400 divides it. Times before 1970 are negative.
    Case const cases[] = {
        { { 1970, 1, 1, 0, 0, 0, 0, 0 }, 0 },
        { { 2024, 7, 1, 10, 0, 0, 0, 8 * 60 }, july1 },
        { { 2024, 6, 30, 23, 59, 60, 0, 0 }, july1 - 2 * hour },
        { { 2000, 2, 29, 0, 0, 0, 0, 0 }, 951782400000 },
        { { 1900, 2, 29, 0, 0, 0, 0, 0 }, std::nullopt },
        { { 2023, 2, 29, 0, 0, 0, 0, 0 }, std::nullopt },
        { { 2024, 4, 31, 0, 0, 0, 0, 0 }, std::nullopt },
        { { 2024, 13, 1, 0, 0, 0, 0, 0 }, std::nullopt },
        { { 2024, 7, 0, 0, 0, 0, 0, 0 }, std::nullopt },
        { { 2024, 7, 1, 24, 0, 0, 0, 0 }, std::nullopt },
        { { 2024, 7, 1, 0, 60, 0, 0, 0 }, std::nullopt },
        { { 2024, 7, 1, 0, 0, 61, 0, 0 }, std::nullopt },
        { { 1969, 12, 31, 0, 0, 0, 0, 0 }, -day },
        { { 262144, 1, 1, 0, 0, 0, 0, 0 }, std::nullopt },
        { { -262144, 1, 1, 0, 0, 0, 0, 0 }, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(civil_to_unix_ms(c.time), c.ms) << c.time.year << "-" << c.time.month << "-" << c.time.day;

    // Years past the range of a 16-bit year still count whole years: 400 Gregorian years are 146097 days.
    auto far = civil_to_unix_ms({ 262000, 7, 1, 2, 0, 0, 0, 0 });
    auto earlier = civil_to_unix_ms({ 261600, 7, 1, 2, 0, 0, 0, 0 });
    // Both results are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(far && earlier);
    EXPECT_EQ(*far - *earlier, 146097 * day);
    // 67624 - 2024 is 65600 years, or 164 spans of 400, so the expected distance is exact. A year
    // cut to 16 bits would come out as 2088 instead.
    EXPECT_EQ(parse_rfc2822_date("1 Jul 67624 02:00 GMT").value_or(0) - july1, 164 * 146097 * day);
}

TEST(DateReader, Patterns)
{
    struct Case {
        char const* text;
        char const* pattern;
        bool fixed_widths;
        std::optional<std::int64_t> ms;
    };
    // Without fixed widths a two-digit %Y is taken as written: "24" is the year 24, 2000 years
    // before 2024, which is 2000 * 365 days plus 485 leap days. With them, short years, months and
    // hours are refused, though a day padded with a blank passes. A blank in the pattern may match
    // nothing, as in "0102:00:00", where %d stops after two digits. Absent fields fall back to the
    // epoch and UTC, so "100%" gives 0, while an unknown field such as %q fails.
    Case const cases[] = {
        { "01-Jul-2024 10:00:00 +0800", "%d-%b-%Y %H:%M:%S %z", true, july1 },
        { " 1-jul-2024 02:00:00 -0000 ", "%d-%b-%Y %H:%M:%S %z", true, july1 },
        { "01-Jul-24 10:00:00 +0800", "%d-%b-%Y %H:%M:%S %z", true, std::nullopt },
        { "01-Jul-24 10:00:00 +0800", "%d-%b-%Y %H:%M:%S %z", false, july1 - 2000 * 365 * day - 485 * day },
        { "01-Jul-2024 2:00:00 +0000", "%d-%b-%Y %H:%M:%S %z", true, std::nullopt },
        { "01-Jul-2024 2:00:00 +0000", "%d-%b-%Y %H:%M:%S %z", false, july1 },
        { "01-Jul-2024 10:00:00 +0860", "%d-%b-%Y %H:%M:%S %z", true, std::nullopt },
        { "2024-7-1", "%Y-%m-%d", false, july1 - 2 * hour },
        { "2024-7-1", "%Y-%m-%d", true, std::nullopt },
        { "2024-07-0102:00:00", "%Y-%m-%d %H:%M:%S", false, july1 },
        { "2024年07月01日", "%Y年%m月%d日", false, july1 - 2 * hour },
        { "2024-07-01 extra", "%Y-%m-%d", false, std::nullopt },
        { "100%", "100%", false, 0 },
        { "2024", "%Y %q", false, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_date_with_pattern(c.text, c.pattern, { .fixed_widths = c.fixed_widths }), c.ms)
            << c.text << " / " << c.pattern;
}

TEST(DateWriter, Rfc3339Milliseconds)
{
    struct Case {
        std::int64_t unix_ms;
        std::string_view expected;
    };
    // For -1 the division has to round down, to the last second of 1969 with 999 milliseconds left
    // over. Values that cannot be written give the same text as 0, so a caller cannot tell the two
    // apart from the result.
    Case const cases[] = {
        { 1772352309042, "2026-03-01T08:05:09.042Z" },
        { 0, "1970-01-01T00:00:00.000Z" },
        { -1, "1969-12-31T23:59:59.999Z" },
        { 253402300799999, "9999-12-31T23:59:59.999Z" },
        // Beyond four-digit years, and values the C library cannot convert at all.
        { 253402300800000, "1970-01-01T00:00:00.000Z" },
        { std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z" },
        { std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(format_rfc3339_utc_ms(item.unix_ms), item.expected) << item.unix_ms;
}
