#include "workflow/Cron.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

struct FieldBounds {
    std::uint32_t lowest;
    std::uint32_t highest;
    char const* name;
};

constexpr std::array<FieldBounds, 5> FIELDS { {
    { 0, 59, "分钟" },
    { 0, 23, "小时" },
    { 1, 31, "日" },
    { 1, 12, "月" },
    { 0, 7, "星期" },
} };

} // namespace

namespace {

Result<void> check_length(std::string_view text)
{
    if (text.size() > CRON_MAX_BYTES)
        return fail(fmt::format("cron 表达式太长：最多 {} 个字符，收到 {} 个", CRON_MAX_BYTES, text.size()));
    return {};
}

// Reads one field and hands each of its parts to `visit` as a start, an end and a step, all within the field's
// bounds; nothing is expanded here.
template<typename Visit>
Result<void> parse_field_parts(
    std::string_view text, std::uint32_t lowest, std::uint32_t highest, std::string_view name, Visit const& visit)
{
    std::size_t part_start = 0;
    while (true) {
        auto const comma = text.find(',', part_start);
        auto const raw_part
            = text.substr(part_start, comma == std::string_view::npos ? std::string_view::npos : comma - part_start);
        auto const part = trim_white_space(raw_part);
        if (part.empty())
            return fail(fmt::format("{} 字段里有空的取值（是不是多写了一个逗号？）", name));

        auto range = part;
        std::uint32_t step = 1;
        if (auto const slash = part.find('/'); slash != std::string_view::npos) {
            range = part.substr(0, slash);
            auto const step_text = part.substr(slash + 1);
            auto const parsed = parse_decimal_u32(step_text);
            if (!parsed)
                return fail(fmt::format("{} 字段的步长 `{}` 不是数字", name, step_text));
            if (*parsed == 0)
                return fail(fmt::format("{} 字段的步长不能是 0", name));
            step = *parsed;
        }

        std::uint32_t start;
        std::uint32_t end;
        if (range == "*") {
            start = lowest;
            end = highest;
        } else if (auto const dash = range.find('-'); dash != std::string_view::npos) {
            auto const start_text = range.substr(0, dash);
            auto const end_text = range.substr(dash + 1);
            auto const parsed_start = parse_decimal_u32(start_text);
            if (!parsed_start)
                return fail(fmt::format("{} 字段的起点 `{}` 不是数字", name, start_text));
            auto const parsed_end = parse_decimal_u32(end_text);
            if (!parsed_end)
                return fail(fmt::format("{} 字段的终点 `{}` 不是数字", name, end_text));
            if (*parsed_start > *parsed_end)
                return fail(fmt::format("{} 字段的区间 `{}` 起点大于终点", name, range));
            start = *parsed_start;
            end = *parsed_end;
        } else {
            auto const parsed = parse_decimal_u32(range);
            if (!parsed)
                return fail(fmt::format("{} 字段的取值 `{}` 不是数字", name, range));
            start = *parsed;
            // "5/15" means every 15th value from 5 to the field's end.
            end = step == 1 ? *parsed : highest;
        }

        // A single start above the field's end (such as "70/15" for minutes) is out of range too, rather than a
        // field that silently allows nothing.
        if (start < lowest || end > highest || start > highest)
            return fail(fmt::format("{} 字段的取值超出范围：允许 {}-{}，收到 `{}`", name, lowest, highest, part));
        visit(start, end, step);

        if (comma == std::string_view::npos)
            break;
        part_start = comma + 1;
    }
    return {};
}

// Calls `each` with every value from start to end in steps; 64-bit arithmetic, so a step near the 32-bit maximum
// ends the sequence instead of wrapping around. The values lie within a field's bounds, so there are at most 60.
template<typename Each>
void for_each_value(std::uint32_t start, std::uint32_t end, std::uint32_t step, Each const& each)
{
    for (std::uint64_t value = start; value <= end; value += step)
        each(static_cast<std::uint32_t>(value));
}

template<std::size_t N>
Result<void> parse_field_flags(std::string_view text, FieldBounds const& field, std::array<bool, N>& flags)
{
    return parse_field_parts(text, field.lowest, field.highest, field.name,
        [&](std::uint32_t start, std::uint32_t end, std::uint32_t step) {
            // Weekday 7 is Sunday as well.
            for_each_value(start, end, step, [&](std::uint32_t value) { flags[value % N] = true; });
        });
}

} // namespace

Result<std::vector<std::uint32_t>> parse_cron_field(
    std::string_view text, std::uint32_t lowest, std::uint32_t highest, std::string_view name)
{
    TRY(check_length(text));
    std::vector<std::uint32_t> values;
    TRY(parse_field_parts(text, lowest, highest, name, [&](std::uint32_t start, std::uint32_t end, std::uint32_t step) {
        for_each_value(start, end, step, [&](std::uint32_t value) { values.push_back(value); });
    }));
    return values;
}

Result<CronSpec> parse_cron(std::string_view text)
{
    // Before anything else: a stored expression of megabytes is read every 30 seconds by the scheduler.
    TRY(check_length(text));
    auto const pieces = split_white_space(text);
    if (pieces.size() != FIELDS.size())
        return fail(fmt::format("cron 表达式要有 5 段（分 时 日 月 周），收到 {} 段：`{}`", pieces.size(), text));

    CronSpec spec;
    TRY(parse_field_flags(pieces[0], FIELDS[0], spec.minutes));
    TRY(parse_field_flags(pieces[1], FIELDS[1], spec.hours));
    TRY(parse_field_flags(pieces[2], FIELDS[2], spec.days));
    TRY(parse_field_flags(pieces[3], FIELDS[3], spec.months));
    TRY(parse_field_flags(pieces[4], FIELDS[4], spec.weekdays));
    spec.day_star = pieces[2].find('*') != std::string_view::npos;
    spec.weekday_star = pieces[4].find('*') != std::string_view::npos;
    return spec;
}

bool cron_matches(CronSpec const& spec, std::chrono::year_month_day date, int minute_of_day)
{
    if (!date.ok() || minute_of_day < 0 || minute_of_day >= 24 * 60)
        return false;
    auto const minute = minute_of_day % 60;
    auto const hour = minute_of_day / 60;
    auto const month = static_cast<unsigned>(date.month());
    if (!spec.minutes[minute] || !spec.hours[hour] || !spec.months[month])
        return false;
    bool const day_match = spec.days[static_cast<unsigned>(date.day())];
    bool const weekday_match = spec.weekdays[std::chrono::weekday(std::chrono::sys_days(date)).c_encoding()];
    // Classic cron: two restricted day fields mean "either"; a starred one leaves only the other to decide.
    if (spec.day_star || spec.weekday_star)
        return day_match && weekday_match;
    return day_match || weekday_match;
}

} // namespace Quill
