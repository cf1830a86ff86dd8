#pragma once

#include "common/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// A book body read as the exports see it: a flat run of headings, paragraphs, quotes, list items and separators.
enum class ExportBlockKind {
    Heading,
    Paragraph,
    Quote,
    ListItem,
    Blank,
};

struct ExportBlock {
    ExportBlockKind kind { ExportBlockKind::Paragraph };
    // 1 to 3 for a heading, 0 otherwise.
    int level { 0 };
    // Headings keep their inline marks, paragraphs are raw (each export cleans them), quotes and list items are
    // cleaned already.
    std::string text;

    bool operator==(ExportBlock const&) const = default;
};

// The blocks of a body in order. "\r\n" counts as "\n"; a marker needs its blank and must start the line.
std::vector<ExportBlock> markdown_blocks(std::string_view body);

// Closes the open paragraph: the pending lines joined with "\n" and trimmed become one paragraph unless empty; the
// pending list is emptied.
void flush_paragraph(std::vector<std::string_view>& pending, std::vector<ExportBlock>& blocks);

// Running text without its inline marks: images become "[图片：alt]" (or "[图片]"), links their text, and every
// "**", "__", "~~", "`", "*" and "_" goes; the result is trimmed. One pass over the text per kind of mark, so ten
// times the links cost about ten times the time.
std::string strip_inline_marks(std::string_view text);

enum class ExportFormat {
    Text,
    Markdown,
    Docx,
};

// "txt", "md"/"markdown" or "docx", after trimming and lower-casing ASCII letters.
std::optional<ExportFormat> parse_export_format(std::string_view format);
std::string_view export_extension(ExportFormat format);

// The plain-text form: the title, headings as bare lines, paragraphs cleaned and indented with two U+3000, quotes
// and list items without marks; one final line feed.
std::string plain_text_export(std::string_view title, std::string_view body);
// The Markdown form: "# title" when there is a title, then the body as stored without its trailing white space.
std::string markdown_export(std::string_view title, std::string_view body);

// The file name the save dialog offers: characters that file systems refuse become blanks, white-space runs one
// blank, at most 60 characters (or "未命名书"), then the extension.
std::string default_export_name(std::string_view title, ExportFormat format);

// The folder the save dialog opens in: the documents folder when it exists, else the home folder (HOME), else "/".
std::filesystem::path default_export_folder(Result<std::filesystem::path> const& documents);

// A chosen path whose name has no extension (no "." after its first character) gets the format's.
std::filesystem::path with_export_extension(std::filesystem::path path, ExportFormat format);

} // namespace Quill
