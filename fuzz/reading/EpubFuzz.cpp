// EPUB files and their pages, and text books, come from anywhere. The input is tried as an archive and as markup.
#include "common/Unicode.h"
#include "common/Zip.h"
#include "reading/Epub.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    Quill::ZipLimits const limits { .max_entry_size = 1 << 20, .max_total_size = 4 << 20 };
    if (auto archive = Quill::ZipReader::from_bytes(std::string(bytes), limits)) {
        if (auto book = Quill::read_epub_archive(*archive, "fuzz.epub")) {
            if (book->chapters.empty() || book->title.empty())
                std::abort();
            for (auto const& chapter : book->chapters) {
                if (!Quill::is_valid_utf8(chapter.text) || Quill::trim_white_space(chapter.text).empty())
                    std::abort();
            }
        }
    }

    std::string text = Quill::decode_book_bytes(bytes);
    if (!Quill::is_valid_utf8(text))
        std::abort();
    // The body is a piece of the page itself.
    auto body = Quill::epub_page_body(text);
    if (body.data() < text.data() || body.data() + body.size() > text.data() + text.size())
        std::abort();
    (void)Quill::epub_html_to_text(text);
    if (!Quill::is_valid_utf8(Quill::epub_svg_to_text(text)))
        std::abort();
    (void)Quill::epub_heading_title(text);
    (void)Quill::epub_decode_entities(bytes);
    (void)Quill::xml_attr_value(text, "full-path");
    (void)Quill::xml_element_text(text, "dc:title");
    (void)Quill::xml_find_tags(text, "item");
    (void)Quill::find_book_author(text);
    auto chapters = Quill::split_text_chapters(text);
    if (chapters.empty())
        std::abort();
    // No chapter outgrows the cutting bound, whatever the lines.
    for (auto const& chapter : chapters) {
        if (Quill::scalar_count(chapter.text) > Quill::LONG_CHAPTER_CHARS)
            std::abort();
    }
    return 0;
}
