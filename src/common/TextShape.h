#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Quill {

// Text shaping shared by mail, feeds and the assistant's summaries. All of these take and give UTF-8 and never fail:
// ill-formed input reads as U+FFFD.

// Runs of Unicode white space become one blank; leading and trailing white space disappear.
std::string collapse_whitespace(std::string_view text);

// collapse_whitespace, then at most `max_chars` scalar values; a cut text gets "…" appended (N + 1 characters).
std::string truncate_chars_ellipsis(std::string_view text, std::size_t max_chars);

// Readable plain text of an HTML fragment or page: block elements become line breaks, table cells are separated by
// a blank, head, style and script vanish, a small set of character references is resolved, white space collapses
// outside pre, and at most one blank line survives in a row.
std::string html_to_text(std::string_view html);

} // namespace Quill
