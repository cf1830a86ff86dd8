#pragma once

#include "common/Result.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// One WordprocessingML paragraph of the given style holding one run of `text`. The five XML specials become
// entities and the characters XML 1.0 forbids (C0 controls other than tab, line feed and carriage return; U+FFFE;
// U+FFFF) are dropped, so pasted vertical tabs and form feeds cannot make the document unreadable.
std::string docx_paragraph(std::string_view style_id, std::string_view text);

// A minimal Word document of five parts, each Deflate-compressed: content types, package relationships, document
// relationships, styles and the document, whose paragraphs are the title (when not empty) and the blocks of the
// Markdown body. Entries carry `time_stamp` (now by default). Fails only when the ZIP writer does.
Result<std::string> build_docx_package(
    std::string_view trimmed_title, std::string_view body, std::optional<std::time_t> time_stamp = std::nullopt);

} // namespace Quill
