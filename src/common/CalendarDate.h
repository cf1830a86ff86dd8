#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace Quill {

// Calendar days written as "YYYY-MM-DD", the form the ledgers file their entries under.

// Why a text is not a day, in the words the interface shows after its own sentence.
enum class DateParseFailure {
    // A number outside its field's range: month 13, day 30 of February, a year the calendar does not hold.
    OutOfRange,
    // A character where another one belongs: "2024/03".
    Invalid,
    // The text ends before the day does: "2024-03".
    TooShort,
    // Text is left after the day: "2024-03-05x".
    TooLong,
};

std::string_view date_parse_failure_text(DateParseFailure failure);

// Reads year "-" month "-" day. White space (the Unicode property) before each number is skipped. The year takes
// one to four digits, or any number of digits after "+" or "-"; month and day take one or two digits; each "-" must
// be there. Nothing may follow the day. The year must lie within std::chrono::year's range and the day must exist.
std::expected<std::chrono::year_month_day, DateParseFailure> parse_calendar_day(std::string_view text);

// The year zero-padded to at least four digits (a "-" before a negative one), "-", the month and the day
// zero-padded to two digits: "2024-03-05", "0099-12-31", "-0001-01-01".
std::string format_calendar_day(std::chrono::year_month_day day);
// The year and month in the same form: "2024-03".
std::string format_calendar_month(std::chrono::year_month const& month);
// The year alone in the same form: "2024".
std::string format_calendar_year(std::chrono::year year);

} // namespace Quill
