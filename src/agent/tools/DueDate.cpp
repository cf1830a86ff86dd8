#include "agent/tools/DueDate.h"

#include "common/Date.h"

#include <ctime>
#include <optional>

namespace Quill {

namespace {

std::optional<int> digits(std::string_view text)
{
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// mktime of noon on the day with the given daylight-saving reading; none unless the result reads back as exactly
// that day at 12:00.
std::optional<std::time_t> noon_with(int year, int month, int day, int is_dst)
{
    std::tm wanted {};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = 12;
    wanted.tm_isdst = is_dst;
    std::tm probe = wanted;
    // A failed mktime answers -1, which never reads back as noon below.
    auto time = std::mktime(&probe);
    std::tm back {};
    if (!localtime_r(&time, &back))
        return std::nullopt;
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon || back.tm_mday != wanted.tm_mday
        || back.tm_hour != 12 || back.tm_min != 0 || back.tm_sec != 0)
        return std::nullopt;
    if (is_dst >= 0 && back.tm_isdst != is_dst)
        return std::nullopt;
    return time;
}

} // namespace

std::expected<std::int64_t, DueDateError> parse_due_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::unexpected(DueDateError::Format);
    auto year = digits(text.substr(0, 4));
    auto month = digits(text.substr(5, 2));
    auto day = digits(text.substr(8, 2));
    if (!year || !month || !day)
        return std::unexpected(DueDateError::Format);
    // The shared calendar check refuses months outside 1–12 and days the month does not have.
    if (!civil_to_unix_ms(CivilDateTime { .year = *year, .month = *month, .day = *day }))
        return std::unexpected(DueDateError::Format);

    // The ordinary reading first; then both daylight-saving readings, to tell a skipped noon (neither reads back)
    // from a doubled one (both read back, an hour apart).
    auto plain = noon_with(*year, *month, *day, -1);
    auto standard = noon_with(*year, *month, *day, 0);
    auto summer = noon_with(*year, *month, *day, 1);
    if (!plain)
        return std::unexpected(DueDateError::NoLocalNoon);
    if (standard && summer && *standard != *summer)
        return std::unexpected(DueDateError::NoLocalNoon);
    return static_cast<std::int64_t>(*plain) * 1000;
}

} // namespace Quill
