#pragma once

#include "common/System.h"

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>

namespace Quill {

// Local calendar time of an instant in the computer's time zone, or nothing outside the representable range.
std::optional<std::tm> local_date_from_ms(std::int64_t ms);
// "%Y-%m-%d" of the local date, or "<invalid>".
std::string local_day_text(std::int64_t ms);
bool same_local_day(std::optional<std::int64_t> first, std::int64_t second);
}
