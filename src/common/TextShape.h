#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Text shaping shared by mail, feeds and the assistant's summaries. All of these take and give UTF-8 and never fail:
// ill-formed input reads as U+FFFD.

// Runs of Unicode white space become one blank; leading and trailing white space disappear.
std::string collapse_whitespace(std::string_view text);

// collapse_whitespace, then at most `max_chars` scalar values; a cut text gets "…" appended (N + 1 characters).
std::string truncate_chars_ellipsis(std::string_view text, std::size_t max_chars);

// The characters (UTF-8) an HTML named character reference stands for, by its name without "&" and ";" (exact,
// case-sensitive: "Aacute" and "aacute" differ); nothing for a name HTML does not define. The no-break and fixed
// width spaces (nbsp, ensp, emsp, thinsp) read as a plain space, as readable text wants them.
std::optional<std::string_view> html_named_reference(std::string_view name);

// Readable plain text of an HTML fragment or page: block elements become line breaks, table cells are separated by
// a blank, head, style and script vanish, character references are resolved, white space collapses
// outside pre, and at most one blank line survives in a row.
std::string html_to_text(std::string_view html);

// Where the HTML comment that opens at `open` ("<!--") ends: just past its "-->", or past the "<!-->" or "<!--->"
// that close an empty comment at once; the end of the text when the comment is never closed. Markup inside a
// comment ("<!-- <p>old</p> -->") does not end it.
std::size_t html_comment_end(std::string_view text, std::size_t open);

// One line without its leading Markdown line markers: leading white space goes, then runs of "#", ">", "-" and "*"
// and an ordered-list number directly followed by "." or ")" are removed, with the white space after them, until
// nothing more changes; trailing white space goes too. Only the start is touched: "**bold** text" gives
// "bold** text", "2024 plan" stays. The result may be empty.
std::string strip_markdown_marks(std::string_view line);

// A one-line excerpt of a Markdown text: its lines (split at line feeds) cleaned by strip_markdown_marks, the
// non-empty ones joined with one blank, reading stopping once `limit` scalar values are gathered. A longer result is
// cut to `limit`, loses its trailing white space and ends in "…"; otherwise it only loses its trailing white space.
std::string make_excerpt(std::string_view text, std::size_t limit);

inline constexpr std::size_t FIRST_LINE_TITLE_CHARS = 80;
inline constexpr char const* UNTITLED_TITLE = "无标题文档";

// The title a record shows: its title trimmed of white space; when that is empty, the first line of `text` that
// keeps something after strip_markdown_marks, cut to 80 scalar values; else "无标题文档". Always valid UTF-8
// (ill-formed bytes read as U+FFFD).
std::string title_or_first_line(std::string_view title, std::string_view text);

} // namespace Quill
