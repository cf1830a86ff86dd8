#include "common/CalendarDate.h"

#include "common/Unicode.h"

#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace Quill {

namespace {

using Failure = DateParseFailure;

std::string_view skip_white_space(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t next = offset;
        if (!is_white_space(next_scalar(text, next)))
            break;
        offset = next;
    }
    return text.substr(offset);
}

// At least one and at most `max_digits` ASCII digits. An empty text is too short, a stray first character is
// invalid, and a value beyond 64 bits is out of range.
std::expected<std::int64_t, Failure> take_number(std::string_view& text, std::size_t max_digits)
{
    if (text.empty())
        return std::unexpected(Failure::TooShort);
    std::int64_t value = 0;
    std::size_t used = 0;
    while (used < text.size() && used < max_digits && text[used] >= '0' && text[used] <= '9') {
        int digit = text[used] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::unexpected(Failure::OutOfRange);
        value = value * 10 + digit;
        ++used;
    }
    if (used == 0)
        return std::unexpected(Failure::Invalid);
    text.remove_prefix(used);
    return value;
}

std::expected<std::int64_t, Failure> take_year(std::string_view& text)
{
    text = skip_white_space(text);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        bool negative = text.front() == '-';
        text.remove_prefix(1);
        auto magnitude = take_number(text, std::numeric_limits<std::size_t>::max());
        if (!magnitude)
            return magnitude;
        return negative ? -*magnitude : *magnitude;
    }
    return take_number(text, 4);
}

std::expected<void, Failure> take_separator(std::string_view& text)
{
    if (text.empty())
        return std::unexpected(Failure::TooShort);
    if (text.front() != '-')
        return std::unexpected(Failure::Invalid);
    text.remove_prefix(1);
    return {};
}

std::expected<std::int64_t, Failure> take_field(std::string_view& text, std::int64_t low, std::int64_t high)
{
    text = skip_white_space(text);
    auto value = take_number(text, 2);
    if (value && (*value < low || *value > high))
        return std::unexpected(Failure::OutOfRange);
    return value;
}

} // namespace

std::string_view date_parse_failure_text(DateParseFailure failure)
{
    switch (failure) {
    case Failure::OutOfRange:
        return "input is out of range";
    case Failure::Invalid:
        return "input contains invalid characters";
    case Failure::TooShort:
        return "premature end of input";
    case Failure::TooLong:
        return "trailing input";
    }
    return "input contains invalid characters";
}

std::expected<std::chrono::year_month_day, DateParseFailure> parse_calendar_day(std::string_view text)
{
    auto year = take_year(text);
    if (!year)
        return std::unexpected(year.error());
    if (*year < static_cast<int>(std::chrono::year::min()) || *year > static_cast<int>(std::chrono::year::max()))
        return std::unexpected(Failure::OutOfRange);
    if (auto separator = take_separator(text); !separator)
        return std::unexpected(separator.error());
    auto month = take_field(text, 1, 12);
    if (!month)
        return std::unexpected(month.error());
    if (auto separator = take_separator(text); !separator)
        return std::unexpected(separator.error());
    auto day = take_field(text, 1, 31);
    if (!day)
        return std::unexpected(day.error());
    if (!text.empty())
        return std::unexpected(Failure::TooLong);
    std::chrono::year_month_day date { std::chrono::year(static_cast<int>(*year)),
        std::chrono::month(static_cast<unsigned>(*month)), std::chrono::day(static_cast<unsigned>(*day)) };
    if (!date.ok())
        return std::unexpected(Failure::OutOfRange);
    return date;
}

std::string format_calendar_year(std::chrono::year year)
{
    int value = static_cast<int>(year);
    if (value < 0)
        return fmt::format("-{:04}", -static_cast<std::int64_t>(value));
    return fmt::format("{:04}", value);
}

std::string format_calendar_month(std::chrono::year_month const& month)
{
    return fmt::format("{}-{:02}", format_calendar_year(month.year()), static_cast<unsigned>(month.month()));
}

std::string format_calendar_day(std::chrono::year_month_day day)
{
    return fmt::format("{}-{:02}-{:02}", format_calendar_year(day.year()), static_cast<unsigned>(day.month()),
        static_cast<unsigned>(day.day()));
}

} // namespace Quill
