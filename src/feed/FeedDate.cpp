// The date formats feeds are written with. RFC 2822 (RSS), RFC 3339 (Atom), and the ISO-like and Chinese forms
// that hand-made feeds use, which carry no zone and are taken as UTC.
#include "common/Unicode.h"
#include "feed/FeedParse.h"

#include <array>
#include <chrono>

namespace Quill {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

struct DateTimeFields {
    std::int64_t year { 0 };
    int month { 0 };
    int day { 0 };
    int hour { 0 };
    int minute { 0 };
    int second { 0 };
    int millisecond { 0 };
    int offset_minutes { 0 };
};

std::optional<std::int64_t> to_epoch_ms(DateTimeFields const& fields)
{
    if (fields.year < -262143 || fields.year > 262143 || fields.month < 1 || fields.month > 12 || fields.hour > 23
        || fields.minute > 59 || fields.second > 60)
        return std::nullopt;
    std::chrono::year_month_day date { std::chrono::year(static_cast<int>(fields.year)),
        std::chrono::month(static_cast<unsigned>(fields.month)), std::chrono::day(static_cast<unsigned>(fields.day)) };
    if (fields.day < 1 || !date.ok())
        return std::nullopt;
    std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // A leap second (60) counts as the first second of the next minute.
    std::int64_t seconds = days * 86400 + fields.hour * 3600 + fields.minute * 60 + fields.second
        - static_cast<std::int64_t>(fields.offset_minutes) * 60;
    return seconds * 1000 + fields.millisecond;
}

class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    {
    }
    bool at_end() const { return m_position >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_position]; }
    void skip_spaces()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n'))
            ++m_position;
    }
    bool consume(char c)
    {
        if (peek() != c || at_end())
            return false;
        ++m_position;
        return true;
    }
    bool consume(std::string_view literal)
    {
        if (!m_text.substr(m_position).starts_with(literal))
            return false;
        m_position += literal.size();
        return true;
    }
    // Between `min` and `max` digits.
    std::optional<std::int64_t> number(std::size_t min, std::size_t max, std::size_t* count = nullptr)
    {
        std::size_t start = m_position;
        std::int64_t value = 0;
        while (!at_end() && is_digit(peek()) && m_position - start < max) {
            value = value * 10 + (peek() - '0');
            ++m_position;
        }
        std::size_t digits = m_position - start;
        if (digits < min) {
            m_position = start;
            return std::nullopt;
        }
        if (count)
            *count = digits;
        return value;
    }
    std::string_view word()
    {
        std::size_t start = m_position;
        while (!at_end() && ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z')))
            ++m_position;
        return m_text.substr(start, m_position - start);
    }

private:
    std::string_view m_text;
    std::size_t m_position { 0 };
};

std::optional<int> month_from_name(std::string_view name)
{
    static constexpr std::array<std::string_view, 12> names { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
        "sep", "oct", "nov", "dec" };
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (equals_ignoring_ascii_case(name, names[i]))
            return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

// The zone names RFC 2822 keeps as obsolete syntax; military letters count as -0000, as it advises.
std::optional<int> obsolete_zone_minutes(std::string_view name)
{
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr Zone zones[] = { { "ut", 0 }, { "gmt", 0 }, { "utc", 0 }, { "z", 0 }, { "est", -5 }, { "edt", -4 },
        { "cst", -6 }, { "cdt", -5 }, { "mst", -7 }, { "mdt", -6 }, { "pst", -8 }, { "pdt", -7 } };
    for (auto const& zone : zones) {
        if (equals_ignoring_ascii_case(name, zone.name))
            return zone.hours * 60;
    }
    if (name.size() == 1 && name[0] != 'j' && name[0] != 'J')
        return 0;
    return std::nullopt;
}

std::optional<std::int64_t> parse_rfc2822(std::string_view text)
{
    Scanner scan(text);
    DateTimeFields fields;
    scan.skip_spaces();
    // The day name is redundant; only its form is checked.
    if (scan.peek() >= 'A') {
        auto day_name = scan.word();
        if (day_name.size() < 3)
            return std::nullopt;
        scan.skip_spaces();
        if (!scan.consume(','))
            return std::nullopt;
        scan.skip_spaces();
    }
    auto day = scan.number(1, 2);
    if (!day)
        return std::nullopt;
    fields.day = static_cast<int>(*day);
    scan.skip_spaces();
    auto month = month_from_name(scan.word());
    if (!month)
        return std::nullopt;
    fields.month = *month;
    scan.skip_spaces();
    std::size_t year_digits = 0;
    auto year = scan.number(2, 9, &year_digits);
    if (!year)
        return std::nullopt;
    if (year_digits == 2)
        fields.year = *year < 50 ? 2000 + *year : 1900 + *year;
    else if (year_digits == 3)
        fields.year = 1900 + *year;
    else
        fields.year = *year;
    scan.skip_spaces();
    auto hour = scan.number(1, 2);
    if (!hour || !scan.consume(':'))
        return std::nullopt;
    auto minute = scan.number(2, 2);
    if (!minute)
        return std::nullopt;
    fields.hour = static_cast<int>(*hour);
    fields.minute = static_cast<int>(*minute);
    if (scan.consume(':')) {
        auto second = scan.number(2, 2);
        if (!second)
            return std::nullopt;
        fields.second = static_cast<int>(*second);
    }
    scan.skip_spaces();
    if (scan.peek() == '+' || scan.peek() == '-') {
        bool negative = scan.peek() == '-';
        scan.consume(scan.peek());
        auto zone = scan.number(4, 4);
        if (!zone || *zone % 100 > 59)
            return std::nullopt;
        int minutes = static_cast<int>(*zone / 100 * 60 + *zone % 100);
        fields.offset_minutes = negative ? -minutes : minutes;
    } else {
        auto zone = obsolete_zone_minutes(scan.word());
        if (!zone)
            return std::nullopt;
        fields.offset_minutes = *zone;
    }
    scan.skip_spaces();
    if (!scan.at_end())
        return std::nullopt;
    return to_epoch_ms(fields);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text)
{
    Scanner scan(text);
    DateTimeFields fields;
    auto year = scan.number(4, 4);
    if (!year || !scan.consume('-'))
        return std::nullopt;
    auto month = scan.number(2, 2);
    if (!month || !scan.consume('-'))
        return std::nullopt;
    auto day = scan.number(2, 2);
    if (!day)
        return std::nullopt;
    if (!scan.consume('T') && !scan.consume('t') && !scan.consume(' '))
        return std::nullopt;
    auto hour = scan.number(2, 2);
    if (!hour || !scan.consume(':'))
        return std::nullopt;
    auto minute = scan.number(2, 2);
    if (!minute || !scan.consume(':'))
        return std::nullopt;
    auto second = scan.number(2, 2);
    if (!second)
        return std::nullopt;
    fields.year = *year;
    fields.month = static_cast<int>(*month);
    fields.day = static_cast<int>(*day);
    fields.hour = static_cast<int>(*hour);
    fields.minute = static_cast<int>(*minute);
    fields.second = static_cast<int>(*second);
    if (scan.consume('.')) {
        std::size_t digits = 0;
        int millisecond = 0;
        while (is_digit(scan.peek())) {
            if (digits < 3)
                millisecond = millisecond * 10 + (scan.peek() - '0');
            ++digits;
            scan.consume(scan.peek());
        }
        if (digits == 0)
            return std::nullopt;
        for (std::size_t i = digits; i < 3; ++i)
            millisecond *= 10;
        fields.millisecond = millisecond;
    }
    if (scan.consume('Z') || scan.consume('z')) {
        fields.offset_minutes = 0;
    } else if (scan.peek() == '+' || scan.peek() == '-') {
        bool negative = scan.peek() == '-';
        scan.consume(scan.peek());
        auto hours = scan.number(2, 2);
        if (!hours || !scan.consume(':'))
            return std::nullopt;
        auto minutes = scan.number(2, 2);
        if (!minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        int offset = static_cast<int>(*hours * 60 + *minutes);
        fields.offset_minutes = negative ? -offset : offset;
    } else {
        return std::nullopt;
    }
    if (!scan.at_end())
        return std::nullopt;
    return to_epoch_ms(fields);
}

// A strftime-like pattern with %Y %m %d %H %M %S; a space matches any run of white space, even none, and the whole
// text must be used.
std::optional<std::int64_t> parse_with_pattern(std::string_view text, std::string_view pattern)
{
    Scanner scan(text);
    DateTimeFields fields;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char p = pattern[i];
        if (p == '%' && i + 1 < pattern.size()) {
            char field = pattern[++i];
            auto value = field == 'Y' ? scan.number(1, 9) : scan.number(1, 2);
            if (!value)
                return std::nullopt;
            switch (field) {
            case 'Y':
                fields.year = *value;
                break;
            case 'm':
                fields.month = static_cast<int>(*value);
                break;
            case 'd':
                fields.day = static_cast<int>(*value);
                break;
            case 'H':
                fields.hour = static_cast<int>(*value);
                break;
            case 'M':
                fields.minute = static_cast<int>(*value);
                break;
            case 'S':
                fields.second = static_cast<int>(*value);
                break;
            default:
                return std::nullopt;
            }
        } else if (p == ' ') {
            scan.skip_spaces();
        } else if (!scan.consume(p)) {
            return std::nullopt;
        }
    }
    if (!scan.at_end())
        return std::nullopt;
    return to_epoch_ms(fields);
}

bool starts_like_iso_date(std::string_view text)
{
    if (text.size() < 10)
        return false;
    for (std::size_t i = 0; i < 10; ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : !is_digit(text[i]))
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
    auto result = parse_rfc2822(text);
    if (!result && text.size() > 18 && starts_like_iso_date(text))
        result = parse_rfc3339(text);
    static constexpr std::string_view patterns[]
        = { "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y-%m-%d", "%Y/%m/%d", "%Y年%m月%d日" };
    for (auto pattern : patterns) {
        if (result)
            break;
        result = parse_with_pattern(text, pattern);
    }
    if (!result || *result == 0)
        return std::nullopt;
    return result;
}

} // namespace Quill
