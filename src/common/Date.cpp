/*
 * Turns date texts in three shapes (RFC 2822, RFC 3339 and a caller's pattern) into Unix
 * milliseconds, and writes milliseconds back as text. A scanner walks the text once from left to
 * right, and a reader asks it for one part after another, giving up at the first that does not
 * fit. The parts land in a CivilDateTime whose date and time ranges are checked in one place,
 * civil_to_unix_ms, so the readers themselves only count digits. A reader also requires that the
 * scanner has reached the end, so left-over text refuses the whole value.
 */
#include "common/Date.h"

#include "common/Unicode.h"

#include <array>
#include <ctime>
#include <fmt/format.h>

namespace Quill {

namespace {

// Checked before any day arithmetic. 262143 years are about 8.3e15 milliseconds, well inside 64
// bits, whereas a nine-digit year such as 999999999 would need about 3.2e19 and overflow.
constexpr std::int64_t YEAR_LIMIT = 262143;

constexpr std::array<std::string_view, 12> month_names { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep",
    "oct", "nov", "dec" };
// Monday first, so that an index here compares directly with the result of weekday_of.
constexpr std::array<std::string_view, 7> day_names { "mon", "tue", "wed", "thu", "fri", "sat", "sun" };

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // January and February count as the last two months of the year before, in step with the
    // March-first numbering below.
    year -= month <= 2;
    // Integer division truncates toward zero, so a negative year is lowered first: year -1 gives
    // era -1 and year_of_era 399, which keeps the unsigned values below from wrapping.
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto year_of_era = static_cast<unsigned>(year - era * 400);
    unsigned shifted_month = month > 2 ? month - 3 : month + 9; // March first, so the leap day ends the year
    // The fraction yields the days before a month counted from March: 0, 31, 61 and 92 for March
    // to June.
    unsigned day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2024-03-01 the era is 5, year_of_era 24 and day_of_era 8766, so the result is 730485 + 8766
    // - 719468 = 19783.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to be 1 to 12, since it indexes the table unchecked.
int days_in_month(std::int64_t year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Monday is 0.
unsigned weekday_of(std::int64_t days_since_epoch)
{
    // 1970-01-01 was a Thursday.
    return static_cast<unsigned>(((days_since_epoch % 7) + 7 + 3) % 7);
}

template<std::size_t N>
std::optional<int> index_of_name(std::string_view word, std::array<std::string_view, N> const& names)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (equals_ignoring_ascii_case(word, names[i]))
            return static_cast<int>(i);
    }
    return std::nullopt;
}

// A cursor over the trimmed text. A part that fails may leave the cursor moved (numeric_zone and
// comment do), so a caller either gives up or restores the offset itself, as skip_space does.
class DateScanner {
public:
    // With `comments`, a comment "(…)" counts as white space.
    explicit DateScanner(std::string_view text, bool comments = false)
        : m_text(trim_white_space(text))
        , m_comments(comments)
    {
    }

    bool at_end() const { return m_offset >= m_text.size(); }
    // The '\0' given at the end is no digit, letter or sign, so loops and tests on peek() stop
    // there without a check of their own.
    char peek() const { return at_end() ? '\0' : m_text[m_offset]; }

    // Alternates between white space and comments until neither advances, so a run such as " (a)
    // (b) " goes in one call. next_scalar moves `next` and not the cursor, which is committed only
    // once the character proves to be white space.
    void skip_space()
    {
        while (m_offset < m_text.size()) {
            std::size_t next = m_offset;
            if (is_white_space(next_scalar(m_text, next))) {
                m_offset = next;
                continue;
            }
            std::size_t start = m_offset;
            if (!m_comments || !comment()) {
                m_offset = start; // a comment left open is not skipped
                break;
            }
        }
    }

    bool take(char c)
    {
        if (at_end() || m_text[m_offset] != c)
            return false;
        ++m_offset;
        return true;
    }

    // Between `min_digits` and `max_digits` decimal digits; `digits` receives how many were read.
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits, std::size_t* digits = nullptr)
    {
        // Stops at `max_digits` and leaves further digits for the next part: "123" read as a day
        // gives 12, and the month name then fails on "3". Callers pass at most 9 digits, so
        // `value` cannot overflow. With too few digits the cursor returns to where it was.
        std::size_t start = m_offset;
        std::int64_t value = 0;
        while (!at_end() && m_offset - start < max_digits && is_ascii_digit(peek()))
            value = value * 10 + (m_text[m_offset++] - '0');
        std::size_t count = m_offset - start;
        if (count < min_digits) {
            m_offset = start;
            return std::nullopt;
        }
        if (digits)
            *digits = count;
        return value;
    }

    // Takes the whole run of letters, so "July" is compared as one word instead of being read as
    // "Jul" with a "y" left over. The result is empty when no letter follows.
    std::string_view letters()
    {
        std::size_t start = m_offset;
        while (!at_end() && is_ascii_letter(peek()))
            ++m_offset;
        return m_text.substr(start, m_offset - start);
    }

    std::optional<int> month_name()
    {
        return index_of_name(letters(), month_names).transform([](int i) { return i + 1; });
    }

    // "(" … ")" with nesting and backslash escapes.
    bool comment()
    {
        if (!take('('))
            return false;
        std::size_t depth = 1;
        while (!at_end() && depth > 0) {
            char c = m_text[m_offset++];
            // The escaped byte is stepped over uncounted, so "(a \) b)" closes at its last
            // parenthesis.
            if (c == '\\' && !at_end())
                ++m_offset;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
        }
        return depth == 0;
    }

    // "+hhmm" / "-hhmm" (with `colon`: "+hh:mm"); minutes east of UTC.
    std::optional<int> numeric_zone(bool colon = false)
    {
        // The sign is noted before take() consumes it. "-0530" gives 5 * 60 + 30 = 330, returned
        // as -330.
        bool negative = peek() == '-';
        if (!take('+') && !take('-'))
            return std::nullopt;
        auto hours = number(2, 2);
        if (!hours || (colon && !take(':')))
            return std::nullopt;
        auto minutes = number(2, 2);
        if (!minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        int offset = static_cast<int>(*hours * 60 + *minutes);
        return negative ? -offset : offset;
    }

private:
    std::string_view m_text;
    std::size_t m_offset { 0 };
    bool m_comments { false };
};

// The zone names RFC 2822 keeps as obsolete syntax, and the military letters, which it advises to read as -0000.
std::optional<int> zone_word_minutes(std::string_view word, Rfc2822Options::UnknownZone unknown)
{
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr Zone zones[] = { { "ut", 0 }, { "gmt", 0 }, { "utc", 0 }, { "est", -5 }, { "edt", -4 },
        { "cst", -6 }, { "cdt", -5 }, { "mst", -7 }, { "mdt", -6 }, { "pst", -8 }, { "pdt", -7 } };
    // A missing zone is refused even under ReadAsUtc, which forgives only a word that is present.
    if (word.empty())
        return std::nullopt;
    for (auto const& zone : zones) {
        if (equals_ignoring_ascii_case(word, zone.name))
            return zone.hours * 60;
    }
    // J is no military zone, so it counts as an unknown word and `unknown` decides.
    bool military = word.size() == 1 && word[0] != 'j' && word[0] != 'J';
    if (military || unknown == Rfc2822Options::UnknownZone::ReadAsUtc)
        return 0;
    return std::nullopt;
}

// Goes by the digits written, not by the value: "49" is 2049, "50" is 1950 and "103" is 2003,
// while "0049" stays 49.
std::int64_t widen_year(std::int64_t year, std::size_t digits)
{
    if (digits == 2)
        return year < 50 ? 2000 + year : 1900 + year;
    if (digits == 3)
        return 1900 + year;
    return year;
}

} // namespace

std::optional<std::int64_t> civil_to_unix_ms(CivilDateTime const& time)
{
    // The month is tested before days_in_month runs, because the short-circuit is what protects
    // its table lookup.
    if (time.year < -YEAR_LIMIT || time.year > YEAR_LIMIT || time.month < 1 || time.month > 12 || time.day < 1
        || time.day > days_in_month(time.year, time.month))
        return std::nullopt;
    if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60
        || time.millisecond < 0 || time.millisecond > 999)
        return std::nullopt;
    std::int64_t days = days_from_civil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
    // An offset east of UTC is ahead of it, hence the subtraction: 2024-07-01 10:00 at +480
    // minutes is 19905 * 86400 + 36000 - 28800 = 1719799200 seconds, which is 02:00 UTC.
    std::int64_t seconds = days * 86400 + time.hour * 3600 + time.minute * 60 + time.second
        - static_cast<std::int64_t>(time.offset_minutes) * 60;
    return seconds * 1000 + time.millisecond;
}

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text, Rfc2822Options const& options)
{
    DateScanner scan(text, options.comments);
    CivilDateTime time;
    std::optional<int> weekday;
    scan.skip_space();
    if (is_ascii_letter(scan.peek())) {
        auto word = scan.letters();
        // In mail the word is kept for comparison once the date is known; otherwise only its
        // length matters.
        if (options.weekday == Rfc2822Options::Weekday::MustMatchDate) {
            weekday = index_of_name(word, day_names);
            if (!weekday)
                return std::nullopt;
        } else if (word.size() < 3) {
            return std::nullopt;
        }
        scan.skip_space();
        if (!scan.take(','))
            return std::nullopt;
        scan.skip_space();
    }
    auto day = scan.number(1, 2);
    if (!day)
        return std::nullopt;
    scan.skip_space();
    auto month = scan.month_name();
    if (!month)
        return std::nullopt;
    scan.skip_space();
    std::size_t year_digits = 0;
    auto year = scan.number(2, 9, &year_digits);
    if (!year)
        return std::nullopt;
    scan.skip_space();
    auto hour = scan.number(1, 2);
    scan.skip_space();
    if (!hour || !scan.take(':'))
        return std::nullopt;
    scan.skip_space();
    auto minute = scan.number(2, 2);
    if (!minute)
        return std::nullopt;
    scan.skip_space();
    if (scan.take(':')) {
        scan.skip_space();
        auto second = scan.number(2, 2);
        if (!second)
            return std::nullopt;
        time.second = static_cast<int>(*second);
        scan.skip_space();
    }
    // A sign commits to the numeric form. Anything else is read as a word, which is empty, and so
    // refused, when no letter follows.
    auto zone = scan.peek() == '+' || scan.peek() == '-' ? scan.numeric_zone()
                                                         : zone_word_minutes(scan.letters(), options.unknown_zone);
    if (!zone)
        return std::nullopt;
    scan.skip_space();
    if (!scan.at_end())
        return std::nullopt;
    time.year = widen_year(*year, year_digits);
    time.month = *month;
    time.day = static_cast<int>(*day);
    time.hour = static_cast<int>(*hour);
    time.minute = static_cast<int>(*minute);
    time.offset_minutes = *zone;
    auto ms = civil_to_unix_ms(time);
    // The weekday is checked against the date as written, not the UTC instant: "Mon, 1 Jul 2024
    // 00:30 +0800" passes although it is still Sunday in UTC.
    if (ms && weekday) {
        auto days = days_from_civil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
        if (weekday_of(days) != static_cast<unsigned>(*weekday))
            return std::nullopt;
    }
    return ms;
}

// Never skips space between parts, so a blank is accepted only in place of the "T".
std::optional<std::int64_t> parse_rfc3339_date(std::string_view text)
{
    DateScanner scan(text);
    CivilDateTime time;
    auto year = scan.number(4, 4);
    if (!year || !scan.take('-'))
        return std::nullopt;
    auto month = scan.number(2, 2);
    if (!month || !scan.take('-'))
        return std::nullopt;
    auto day = scan.number(2, 2);
    if (!day || !(scan.take('T') || scan.take('t') || scan.take(' ')))
        return std::nullopt;
    auto hour = scan.number(2, 2);
    if (!hour || !scan.take(':'))
        return std::nullopt;
    auto minute = scan.number(2, 2);
    if (!minute || !scan.take(':'))
        return std::nullopt;
    auto second = scan.number(2, 2);
    if (!second)
        return std::nullopt;
    if (scan.take('.')) {
        std::size_t digits = 0;
        int millisecond = 0;
        // Digits after the third are consumed but not added, so a long fraction cannot overflow.
        // The padding below scales short ones: ".5" goes 5, 50, 500.
        while (is_ascii_digit(scan.peek())) {
            if (digits < 3)
                millisecond = millisecond * 10 + (scan.peek() - '0');
            ++digits;
            scan.take(scan.peek());
        }
        if (digits == 0)
            return std::nullopt;
        for (std::size_t i = digits; i < 3; ++i)
            millisecond *= 10;
        time.millisecond = millisecond;
    }
    if (scan.take('Z') || scan.take('z')) {
        time.offset_minutes = 0;
    } else if (auto offset = scan.numeric_zone(true)) {
        time.offset_minutes = *offset;
    } else {
        return std::nullopt;
    }
    if (!scan.at_end())
        return std::nullopt;
    time.year = *year;
    time.month = static_cast<int>(*month);
    time.day = static_cast<int>(*day);
    time.hour = static_cast<int>(*hour);
    time.minute = static_cast<int>(*minute);
    time.second = static_cast<int>(*second);
    return civil_to_unix_ms(time);
}

// Walks the pattern and the text together. A field named twice keeps its last value.
std::optional<std::int64_t> parse_date_with_pattern(
    std::string_view text, std::string_view pattern, DatePatternOptions const& options)
{
    DateScanner scan(text);
    CivilDateTime time;
    // Without fixed widths, digits are taken greedily: "%Y%m%d" on "20240701" gives the whole run
    // to %Y and fails at %m. With them it reads 2024, 07 and 01.
    std::size_t const two = options.fixed_widths ? 2 : 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char p = pattern[i];
        if (p == ' ') {
            scan.skip_space();
            continue;
        }
        // A "%" that ends the pattern has no field letter and matches itself.
        if (p != '%' || i + 1 == pattern.size()) {
            if (!scan.take(p))
                return std::nullopt;
            continue;
        }
        char field = pattern[++i];
        if (field == 'b') {
            auto month = scan.month_name();
            if (!month)
                return std::nullopt;
            time.month = *month;
            continue;
        }
        if (field == 'z') {
            auto zone = scan.numeric_zone();
            if (!zone)
                return std::nullopt;
            time.offset_minutes = *zone;
            continue;
        }
        auto value = field == 'Y' ? (options.fixed_widths ? scan.number(4, 4) : scan.number(1, 9))
                                  : scan.number(field == 'd' ? 1 : two, 2);
        if (!value)
            return std::nullopt;
        switch (field) {
        case 'Y':
            time.year = *value;
            break;
        case 'm':
            time.month = static_cast<int>(*value);
            break;
        case 'd':
            time.day = static_cast<int>(*value);
            break;
        case 'H':
            time.hour = static_cast<int>(*value);
            break;
        case 'M':
            time.minute = static_cast<int>(*value);
            break;
        case 'S':
            time.second = static_cast<int>(*value);
            break;
        // An unknown field letter refuses the value, "%%" included.
        default:
            return std::nullopt;
        }
    }
    if (!scan.at_end())
        return std::nullopt;
    return civil_to_unix_ms(time);
}

std::string format_rfc3339_utc_ms(std::int64_t unix_ms)
{
    constexpr char const* EPOCH_TEXT = "1970-01-01T00:00:00.000Z";
    // Floor division keeps times before 1970 on the right second.
    std::int64_t seconds = unix_ms / 1000;
    std::int64_t millis = unix_ms % 1000;
    // For -1 the division gives 0 seconds and -1 ms, which becomes second -1 and 999 ms:
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts {};
    // gmtime_r gives null when the year does not fit tm_year.
    if (!gmtime_r(&whole, &parts))
        return EPOCH_TEXT;
    auto year = static_cast<std::int64_t>(parts.tm_year) + 1900;
    if (year < 0 || year > 9999)
        return EPOCH_TEXT;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, parts.tm_mon + 1, parts.tm_mday,
        parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

} // namespace Quill
