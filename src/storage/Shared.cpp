#include "storage/Shared.h"

#include <fmt/format.h>

namespace Quill {

std::optional<std::tm> local_date_from_ms(std::int64_t ms)
{
    // Floor division: -1 ms is one millisecond before the epoch, in second -1.
    std::int64_t seconds = ms / 1000;
    if (ms % 1000 < 0)
        --seconds;
    // Stay inside the years a calendar library can represent (about ±262,000 years).
    constexpr std::int64_t limit = 8'210'298'412'799LL;
    if (seconds > limit || seconds < -limit)
        return std::nullopt;
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local {};
    if (!localtime_r(&time, &local))
        return std::nullopt;
    return local;
}

std::string local_day_text(std::int64_t ms)
{
    auto date = local_date_from_ms(ms);
    if (!date)
        return "<invalid>";
    long year = static_cast<long>(date->tm_year) + 1900;
    if (year >= 0 && year <= 9999)
        return fmt::format("{:04}-{:02}-{:02}", year, date->tm_mon + 1, date->tm_mday);
    return fmt::format("{:+05}-{:02}-{:02}", year, date->tm_mon + 1, date->tm_mday);
}

bool same_local_day(std::optional<std::int64_t> first, std::int64_t second)
{
    if (!first)
        return false;
    // No local calendar day lasts two days, whatever the zone's transitions: instants that far apart never share
    // one, and lists of plans skip the time-zone lookup for them.
    constexpr std::int64_t two_days_ms = 2 * 86'400'000LL;
    if (*first > second + two_days_ms || *first < second - two_days_ms)
        return false;
    return local_day_text(*first) == local_day_text(second);
}
}
