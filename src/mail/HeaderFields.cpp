#include "mail/HeaderFields.h"

#include "common/Unicode.h"

#include <vector>

namespace Quill {

std::optional<std::string> sender_address(std::string_view value)
{
    auto text = trim_white_space(value);
    if (text.empty())
        return std::nullopt;
    auto open = text.rfind('<');
    auto close = text.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
        return std::string(trim_white_space(text.substr(open + 1, close - open - 1)));

    // The last white-space separated word that holds an address, so that a trailing "(display name)" comment does
    // not hide the address before it.
    std::vector<std::string_view> words;
    std::size_t offset = 0;
    std::size_t word_start = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        if (is_white_space(next_scalar(text, offset))) {
            if (start > word_start)
                words.push_back(text.substr(word_start, start - word_start));
            word_start = offset;
        }
    }
    if (text.size() > word_start)
        words.push_back(text.substr(word_start));
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        auto word = *it;
        while (!word.empty() && (word.front() == '(' || word.front() == ')'))
            word.remove_prefix(1);
        while (!word.empty() && (word.back() == '(' || word.back() == ')'))
            word.remove_suffix(1);
        if (word.find('@') != std::string_view::npos)
            return std::string(word);
    }
    return std::nullopt;
}

std::optional<std::string> normalize_message_id(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    auto text = trim_white_space(*value);
    if (text.starts_with('<'))
        text.remove_prefix(1);
    if (text.ends_with('>'))
        text.remove_suffix(1);
    auto normalized = to_lower_full(trim_white_space(text));
    if (normalized.empty())
        return std::nullopt;
    return normalized;
}

namespace {

constexpr std::string_view month_names[]
    = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
constexpr std::string_view day_names[] = { "mon", "tue", "wed", "thu", "fri", "sat", "sun" };

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    auto year_of_era = static_cast<unsigned>(year - era * 400);
    unsigned shifted_month = month > 2 ? month - 3 : month + 9; // March first, so the leap day ends the year
    unsigned day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr unsigned days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

class DateReader {
public:
    explicit DateReader(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_offset >= m_text.size(); }
    std::size_t last_digits() const { return m_last_digits; }

    // Skips Unicode white space; true when there was any.
    bool skip_space()
    {
        std::size_t start = m_offset;
        while (m_offset < m_text.size()) {
            std::size_t next = m_offset;
            if (!is_white_space(next_scalar(m_text, next)))
                break;
            m_offset = next;
        }
        return m_offset > start;
    }

    bool take(char c)
    {
        if (m_offset < m_text.size() && m_text[m_offset] == c) {
            ++m_offset;
            return true;
        }
        return false;
    }

    // Between min and max decimal digits.
    std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits)
    {
        std::size_t start = m_offset;
        std::int64_t value = 0;
        while (m_offset < m_text.size() && m_offset - start < max_digits && m_text[m_offset] >= '0'
            && m_text[m_offset] <= '9')
            value = value * 10 + (m_text[m_offset++] - '0');
        m_last_digits = m_offset - start;
        if (m_last_digits < min_digits) {
            m_offset = start;
            return std::nullopt;
        }
        return value;
    }

    // One of `names` (three letters, any case); its index.
    template<std::size_t N>
    std::optional<unsigned> name(std::string_view const (&names)[N])
    {
        if (m_offset + 3 > m_text.size())
            return std::nullopt;
        auto word = m_text.substr(m_offset, 3);
        for (std::size_t i = 0; i < N; ++i) {
            if (equals_ignoring_ascii_case(word, names[i])) {
                m_offset += 3;
                return static_cast<unsigned>(i);
            }
        }
        return std::nullopt;
    }

    std::string_view letters()
    {
        std::size_t start = m_offset;
        while (m_offset < m_text.size()
            && ((m_text[m_offset] >= 'a' && m_text[m_offset] <= 'z')
                || (m_text[m_offset] >= 'A' && m_text[m_offset] <= 'Z')))
            ++m_offset;
        return m_text.substr(start, m_offset - start);
    }

    // "(" … ")" with nesting and backslash escapes.
    bool comment()
    {
        if (!take('('))
            return false;
        std::size_t depth = 1;
        while (m_offset < m_text.size() && depth > 0) {
            char c = m_text[m_offset++];
            if (c == '\\' && m_offset < m_text.size())
                ++m_offset;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
        }
        return depth == 0;
    }

    // "+hhmm" / "-hhmm"; seconds east of UTC.
    std::optional<std::int64_t> numeric_zone()
    {
        if (m_offset >= m_text.size() || (m_text[m_offset] != '+' && m_text[m_offset] != '-'))
            return std::nullopt;
        bool negative = m_text[m_offset++] == '-';
        auto digits = number(4, 4);
        if (!digits)
            return std::nullopt;
        std::int64_t hours = *digits / 100;
        std::int64_t minutes = *digits % 100;
        if (minutes > 59 || hours > 23)
            return std::nullopt;
        std::int64_t seconds = hours * 3600 + minutes * 60;
        return negative ? -seconds : seconds;
    }

    // A numeric zone or a zone name; seconds east of UTC.
    std::optional<std::int64_t> zone()
    {
        if (m_offset < m_text.size() && (m_text[m_offset] == '+' || m_text[m_offset] == '-'))
            return numeric_zone();
        auto word = letters();
        if (word.empty())
            return std::nullopt;
        struct Named {
            std::string_view name;
            std::int64_t hours;
        };
        static constexpr Named named[] = { { "ut", 0 }, { "gmt", 0 }, { "est", -5 }, { "edt", -4 }, { "cst", -6 },
            { "cdt", -5 }, { "mst", -7 }, { "mdt", -6 }, { "pst", -8 }, { "pdt", -7 } };
        for (auto const& zone : named) {
            if (equals_ignoring_ascii_case(word, zone.name))
                return zone.hours * 3600;
        }
        return 0; // military and other letters: an unknown local time, read as UTC
    }

private:
    std::string_view m_text;
    std::size_t m_offset { 0 };
    std::size_t m_last_digits { 0 };
};

std::optional<std::int64_t> to_unix_ms(std::int64_t year, unsigned month, unsigned day, std::int64_t hour,
    std::int64_t minute, std::int64_t second, std::int64_t zone_seconds)
{
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::int64_t seconds
        = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - zone_seconds;
    return seconds * 1000;
}

} // namespace

std::optional<std::int64_t> parse_rfc2822_date_ms(std::string_view text)
{
    DateReader reader(trim_white_space(text));
    reader.skip_space();
    auto weekday = reader.name(day_names);
    if (weekday) {
        reader.skip_space();
        if (!reader.take(','))
            return std::nullopt;
    }
    reader.skip_space();
    auto day = reader.number(1, 2);
    if (!day || !reader.skip_space())
        return std::nullopt;
    auto month = reader.name(month_names);
    if (!month || !reader.skip_space())
        return std::nullopt;
    auto year = reader.number(2, 6);
    if (!year)
        return std::nullopt;
    if (reader.last_digits() == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (reader.last_digits() == 3)
        *year += 1900;
    if (!reader.skip_space())
        return std::nullopt;
    auto hour = reader.number(2, 2);
    reader.skip_space();
    if (!hour || !reader.take(':'))
        return std::nullopt;
    reader.skip_space();
    auto minute = reader.number(2, 2);
    if (!minute)
        return std::nullopt;
    reader.skip_space();
    std::int64_t second = 0;
    if (reader.take(':')) {
        reader.skip_space();
        auto seconds = reader.number(2, 2);
        if (!seconds)
            return std::nullopt;
        second = *seconds;
    }
    reader.skip_space();
    auto zone = reader.zone();
    if (!zone)
        return std::nullopt;
    reader.skip_space();
    while (!reader.at_end()) {
        if (!reader.comment())
            return std::nullopt;
        reader.skip_space();
    }
    auto ms = to_unix_ms(*year, *month + 1, static_cast<unsigned>(*day), *hour, *minute, second, *zone);
    if (!ms)
        return std::nullopt;
    if (weekday) {
        // 1970-01-01 was a Thursday (index 3, counting from Monday).
        auto days = days_from_civil(*year, *month + 1, static_cast<unsigned>(*day));
        auto actual = ((days % 7) + 7 + 3) % 7;
        if (actual != *weekday)
            return std::nullopt;
    }
    return ms;
}

std::optional<std::int64_t> parse_internal_date_ms(std::string_view text)
{
    DateReader reader(text);
    reader.skip_space();
    auto day = reader.number(1, 2);
    if (!day || !reader.take('-'))
        return std::nullopt;
    auto month = reader.name(month_names);
    if (!month || !reader.take('-'))
        return std::nullopt;
    auto year = reader.number(4, 4);
    if (!year || !reader.skip_space())
        return std::nullopt;
    auto hour = reader.number(2, 2);
    if (!hour || !reader.take(':'))
        return std::nullopt;
    auto minute = reader.number(2, 2);
    if (!minute || !reader.take(':'))
        return std::nullopt;
    auto second = reader.number(2, 2);
    if (!second || !reader.skip_space())
        return std::nullopt;
    auto zone = reader.numeric_zone();
    reader.skip_space();
    if (!zone || !reader.at_end())
        return std::nullopt;
    return to_unix_ms(*year, *month + 1, static_cast<unsigned>(*day), *hour, *minute, *second, *zone);
}

} // namespace Quill
