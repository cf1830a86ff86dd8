#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Quill::Net {

// The standard reason phrase of an HTTP status ("Not Found" for 404), empty for a code without one.
std::string_view http_reason_phrase(std::uint16_t status);

// The status as people read it: "404 Not Found", or the number alone when it has no standard phrase.
std::string http_status_text(std::uint16_t status);

} // namespace Quill::Net
