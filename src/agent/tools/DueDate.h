#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace Quill {

enum class DueDateError {
    // Not a calendar date written as YYYY-MM-DD with ASCII digits.
    Format,
    // Noon of that day does not exist in the local time zone (skipped by a transition) or happens twice.
    NoLocalNoon,
};

// The due time of a plan from the date the model wrote: 12:00 local time on that day, in Unix milliseconds. Only
// exactly "YYYY-MM-DD" (four, two and two ASCII digits, a real day of the proleptic Gregorian calendar) reads; the
// text is taken as it is, without trimming.
std::expected<std::int64_t, DueDateError> parse_due_date(std::string_view text);

} // namespace Quill
