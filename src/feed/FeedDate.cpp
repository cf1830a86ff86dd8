// The date formats feeds are written with. RFC 2822 (RSS), RFC 3339 (Atom), and the ISO-like and Chinese forms
// that hand-made feeds use, which carry no zone and are taken as UTC.
#include "common/Date.h"
#include "common/Unicode.h"
#include "feed/FeedParse.h"

namespace Quill {

namespace {

bool starts_like_iso_date(std::string_view text)
{
    if (text.size() < 10)
        return false;
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::int64_t> parse_feed_date(std::string_view text)
{
    text = trim_white_space(text);
    if (text.empty())
        return std::nullopt;
    // Feeds pass over the day name and know only the obsolete zone names and military letters.
    auto result = parse_rfc2822_date(text, Rfc2822Options {});
    if (!result && text.size() > 18 && starts_like_iso_date(text))
        result = parse_rfc3339_date(text);
    static constexpr std::string_view patterns[]
        = { "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y-%m-%d", "%Y/%m/%d", "%Y年%m月%d日" };
    for (auto pattern : patterns) {
        if (result)
            break;
        result = parse_date_with_pattern(text, pattern);
    }
    if (!result || *result == 0)
        return std::nullopt;
    return result;
}

} // namespace Quill
