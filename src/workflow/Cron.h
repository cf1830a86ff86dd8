#pragma once

#include "common/Result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Quill {

// A parsed five-field cron expression: one flag per allowed value of each field. Only plain numbers, "*", ranges,
// steps and lists are understood.
struct CronSpec {
    std::array<bool, 60> minutes {};
    std::array<bool, 24> hours {};
    std::array<bool, 32> days {}; // index 1..31; index 0 is never set
    std::array<bool, 13> months {}; // index 1..12; index 0 is never set
    std::array<bool, 7> weekdays {}; // 0 = Sunday … 6 = Saturday
    // Whether the day-of-month or day-of-week field text holds a "*" anywhere; this decides between the AND and
    // the OR of the two day fields when matching.
    bool day_star { false };
    bool weekday_star { false };
};

// The longest cron expression taken, in bytes: a list of every minute and every hour fits well within it.
inline constexpr std::size_t CRON_MAX_BYTES = 512;

// Parses the text; white space around and between the fields does not matter. The error is a readable sentence;
// a text longer than CRON_MAX_BYTES is refused before it is read ("cron 表达式太长：最多 512 个字符，收到 {} 个").
Result<CronSpec> parse_cron(std::string_view text);

// The values one field allows, in the order written (duplicates possible); `name` names the field in errors. A
// text longer than CRON_MAX_BYTES is refused as parse_cron refuses it.
Result<std::vector<std::uint32_t>> parse_cron_field(
    std::string_view text, std::uint32_t lowest, std::uint32_t highest, std::string_view name);

// Whether the local date and the local minute of that day (0 to 1439) match. Seconds play no part; a minute
// outside the day never matches.
bool cron_matches(CronSpec const& spec, std::chrono::year_month_day date, int minute_of_day);

} // namespace Quill
