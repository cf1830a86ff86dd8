#pragma once

#include "common/BuildBudget.h"
#include "common/Result.h"
#include "common/Zip.h"
#include "reading/TextBook.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// What one book may make of its parts: tags of the package's manifest and spine, and chapters, as records; the
// chapters' text. A few kilobytes of package may list millions of spine entries that all read one page. 64 MiB of
// text is more than three times what the largest published books hold (about 17.5 MB), the same as a text book's
// file limit.
inline constexpr BuildLimits EPUB_BUILD_LIMITS { .text_bytes = 64ull << 20, .items = 1'000'000 };

// Reads an EPUB: container, package document, then one chapter per readable spine page. The markup is read with
// the plain substring searches below, never parsed into a tree, so no entity or external resource is resolved
// beyond the fixed table of `epub_decode_entities`.
Result<ParsedBook> read_epub_book(
    std::filesystem::path const& path, std::filesystem::path const& naming_path, ZipLimits limits = {});

// The same from an archive already open (steps after opening the file).
Result<ParsedBook> read_epub_archive(ZipReader& archive, std::filesystem::path const& naming_path);

// An entry's text, decoded like a text book; fails with "reading.missing_part" or "reading.read_failed".
Result<std::string> epub_read_part(ZipReader& archive, std::string_view name);

// The value of the first `name="…"` in the text, with character references decoded.
std::optional<std::string> xml_attr_value(std::string_view xml, std::string_view name);

// The trimmed plain text of the first `<name …>…</name>`, or nothing when it is missing or empty.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name);

// Every start tag of the elements whose local name is `name`, from "<" through ">", in order. The name compares
// exactly and case-sensitively after any namespace prefix: "item" meets `<item …>` and `<opf:item …>`, never
// `<itemref …>`.
// At most as many as EPUB_BUILD_LIMITS allows (the list stops there; the budget given tells whether it did).
std::vector<std::string> xml_find_tags(std::string_view xml, std::string_view name);
std::vector<std::string> xml_find_tags(std::string_view xml, std::string_view name, BuildBudget& budget);

// The part of a page that holds its text: the content of its body element, or for a page without one, what
// follows its head element; the whole text when it has neither. The head's title and metadata are no reading text.
std::string_view epub_page_body(std::string_view html);

// Plain paragraphs of a page's body (see epub_page_body), separated by blank lines; scripts, styles and tags
// removed.
std::string epub_html_to_text(std::string_view html);

// The prose of an SVG page: the character data of its `text` elements in document order, a paragraph each, white
// space collapsed; a `tspan` with its own y or dy starts a new paragraph; `title`, `desc` and `metadata` inside a
// text element are left out. A page that is not well-formed keeps what was read before the fault.
std::string epub_svg_to_text(std::string_view svg);

// The text of the page's first non-empty h1, else h2, else h3.
std::optional<std::string> epub_heading_title(std::string_view html);

// Replaces HTML's named character references (the XML five among them; the no-break spaces read as a plain
// space) and numeric character references; leaves anything else as written.
std::string epub_decode_entities(std::string_view text);

} // namespace Quill
