#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Every text in the core is UTF-8. These helpers count and cut by Unicode scalar values, never by bytes.

bool is_valid_utf8(std::string_view text);

// Replaces each ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of scalar values in valid UTF-8 (ill-formed bytes count one each).
std::size_t scalar_count(std::string_view text);

// Byte offset of the scalar value at index `scalars` (text.size() when the text is shorter).
std::size_t byte_offset_of_scalar(std::string_view text, std::size_t scalars);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary (a scalar value is never
// split; ill-formed bytes count as one character each).
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// Removes trailing White_Space characters only.
std::string_view trim_end_white_space(std::string_view text);
bool is_white_space(char32_t code_point);
// A letter or a digit in the Unicode sense: the Alphabetic property, or any numeric type.
bool is_alphanumeric(char32_t code_point);

// Full Unicode lower case (ICU, root locale), e.g. "ẞ" becomes "ß" and "İ" becomes "i̇".
std::string to_lower_full(std::string_view text);
// Full Unicode upper case (ICU, root locale), e.g. "ß" becomes "SS".
std::string to_upper_full(std::string_view text);

// ASCII-only helpers for protocol tokens.
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// The first occurrence of `needle` at or after `from`, ASCII letters compared without case; npos when there is none
// (an empty needle is never found). Linear in the text's length whatever the text holds: each case of the needle's
// first character is searched for once and its next occurrence kept until the scan passes it.
std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle, std::size_t from = 0);

// Keeps the first `max_scalars` scalar values; when the text was longer, appends the ellipsis (which does not
// count towards the limit).
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_scalars, std::string_view ellipsis = "…");

// The scalar value of a numeric character reference's digits (what follows "&#": decimal, or "x"/"X" and
// hexadecimal, an optional "+" first); nothing for a surrogate, a value above U+10FFFF or a stray character.
std::optional<char32_t> parse_numeric_character_reference(std::string_view digits);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Decodes the scalar value at `offset`, advancing it; ill-formed input yields U+FFFD and advances one byte.
char32_t next_scalar(std::string_view text, std::size_t& offset);

} // namespace Quill
