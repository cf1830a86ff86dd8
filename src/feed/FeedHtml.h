#pragma once

#include <string>
#include <string_view>

namespace Quill {

// The plain text of an entry's HTML: script, style and head dropped, block elements and <br> as line breaks,
// table cells separated by spaces, white space collapsed outside <pre>, named and numeric references decoded,
// at most one blank line in a row.
std::string feed_html_to_text(std::string_view html);

} // namespace Quill
