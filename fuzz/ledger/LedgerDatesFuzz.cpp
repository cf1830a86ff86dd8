// The day parser and the board's three anchor readings on arbitrary bytes: none may crash, a parsed day must print
// back to the same numbers, and every reading must be a real calendar day (today when nothing reads).

#include "common/CalendarDate.h"
#include "ledger/Daily.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Quill;
using namespace std::chrono;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A year beyond four digits is written without a sign; reading it back needs one.
year_month_day reread(year_month_day day)
{
    auto text = format_calendar_day(day);
    if (static_cast<int>(day.year()) > 9999)
        text.insert(0, "+");
    auto parsed = parse_calendar_day(text);
    check(parsed.has_value());
    return *parsed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto day = parse_calendar_day(text)) {
        check(day->ok());
        check(reread(*day) == *day);
    } else {
        check(!date_parse_failure_text(day.error()).empty());
    }

    constexpr year_month_day today { year(2026), May, day(17) };
    auto anchored_year = daily_anchor_year(text, today);
    check(anchored_year == today.year() || (anchored_year >= year(1900) && anchored_year <= year(9999)));
    auto anchored_month = daily_anchor_month(text, today);
    check(anchored_month.ok());
    check(anchored_month == today.year() / today.month()
        || (anchored_month.year() >= year(1900) && anchored_month.year() <= year(9999)));
    auto anchored_day = daily_anchor_day(text, today);
    check(anchored_day.ok());
    check(reread(anchored_day) == anchored_day);
    return 0;
}
