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

Result<std::vector<std::uint32_t>> parse_cron_field(
    std::string_view text, std::uint32_t lowest, std::uint32_t highest, std::string_view name)
{
    std::vector<std::uint32_t> values;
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

        // 64-bit arithmetic: a step near the 32-bit maximum must end the sequence, not wrap around.
        for (std::uint64_t value = start; value <= end && value <= std::numeric_limits<std::uint32_t>::max();
             value += step)
            values.push_back(static_cast<std::uint32_t>(value));

        if (comma == std::string_view::npos)
            break;
        part_start = comma + 1;
    }
    return values;
}

Result<CronSpec> parse_cron(std::string_view text)
{
    auto const pieces = split_white_space(text);
    if (pieces.size() != FIELDS.size())
        return fail(fmt::format("cron 表达式要有 5 段（分 时 日 月 周），收到 {} 段：`{}`", pieces.size(), text));

    CronSpec spec;
    std::array<std::vector<std::uint32_t>, 5> values;
    for (std::size_t i = 0; i < FIELDS.size(); ++i)
        values[i] = TRY(parse_cron_field(pieces[i], FIELDS[i].lowest, FIELDS[i].highest, FIELDS[i].name));

    for (auto value : values[0])
        spec.minutes[value] = true;
    for (auto value : values[1])
        spec.hours[value] = true;
    for (auto value : values[2])
        spec.days[value] = true;
    for (auto value : values[3])
        spec.months[value] = true;
    for (auto value : values[4])
        spec.weekdays[value % 7] = true; // 7 is Sunday as well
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
