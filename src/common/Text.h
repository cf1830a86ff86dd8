#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Quill {

// Small text helpers beside those of Unicode.h. All counts are Unicode scalar values, never bytes.

// The first `count` scalar values of the text (all of it when shorter), without any ellipsis.
std::string_view first_scalars(std::string_view text, std::size_t count);

// Splits at runs of White_Space characters; empty pieces are dropped, so leading and trailing white space and
// repeated separators do not matter.
std::vector<std::string_view> split_white_space(std::string_view text);

// A decimal number written with ASCII digits only, optionally preceded by one "+", from 0 to 4,294,967,295.
// No sign other than "+", no blanks, no empty text, no overflow: anything else is nullopt.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

} // namespace Quill
