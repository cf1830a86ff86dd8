#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Small text helpers beside those of Unicode.h. All counts are Unicode scalar values, never bytes.

// The first `count` scalar values of the text (all of it when shorter), without any ellipsis.
std::string_view first_scalars(std::string_view text, std::size_t count);

// Splits at runs of White_Space characters; empty pieces are dropped, so leading and trailing white space and
// repeated separators do not matter.
std::vector<std::string_view> split_white_space(std::string_view text);

// True for the empty text and for text of White_Space characters only.
bool is_blank(std::string_view text);
// True for no text at all and for blank text.
bool is_missing_or_blank(std::optional<std::string> const& text);

// The text without the "/" characters that end it ("https://h/v1//" gives "https://h/v1"; "///" gives "").
std::string_view without_trailing_slashes(std::string_view text);

// A piece of text set before a sentence's own full stop, without the full stops ("。", "．", ".") and white space
// that end it: an error text "已被删除。" placed in "…：{}。先用…" then reads "已被删除。先用…", not
// "已被删除。。先用…".
std::string_view without_final_full_stops(std::string_view text);

// A decimal number written with ASCII digits only, optionally preceded by one "+", from 0 to 4,294,967,295.
// No sign other than "+", no blanks, no empty text, no overflow: anything else is nullopt.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
// An optional "+" or "-", then ASCII digits only, within the signed 64-bit range; anything else is nullopt.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

} // namespace Quill
