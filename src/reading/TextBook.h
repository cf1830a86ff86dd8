#pragma once

#include "common/BuildBudget.h"
#include "common/Result.h"

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One chapter as the parser finds it; `title` is empty when the chapter has no heading.
struct ParsedChapter {
    std::string title;
    std::string text;
};

// What `import_book_file` answers: never without a title, and a text book always has at least one chapter.
struct ParsedBook {
    std::string title;
    std::string author;
    std::vector<ParsedChapter> chapters;
};

// A text book is held whole in memory, twice over while it is decoded and cut into chapters; larger files are
// refused as unreadable. 64 MiB is more than three times the text of the largest published books (about 17.5 MB).
inline constexpr std::uint64_t MAX_TEXT_BOOK_BYTES = 64ull << 20;

// A picked book file is read whole (for its digest and its shelf copy) up to this size when it is an EPUB, which
// carries its pictures; a text book stops at MAX_TEXT_BOOK_BYTES.
inline constexpr std::uint64_t MAX_BOOK_FILE_BYTES = 512ull << 20;
// The most a picked book file of this kind is read to: MAX_TEXT_BOOK_BYTES for a text or Markdown book (and for any
// file no reader takes), MAX_BOOK_FILE_BYTES for an EPUB.
std::uint64_t book_file_limit(std::filesystem::path const& path);

// Chapters of one long run of text are cut into parts of about this many code points.
inline constexpr std::size_t LONG_CHAPTER_PART_CHARS = 20'000;
// Where that cutting at line ends cannot reach: a line of more code points than this is cut every
// LONG_CHAPTER_PART_CHARS code points, and a chapter of more than LONG_CHAPTER_CHARS is cut into parts even when the
// book has other chapters (its title stays on the first part). No real book comes near either; without them one line
// of a hundred megabytes would be one chapter that every reading of it loads whole.
inline constexpr std::size_t LONG_LINE_CHARS = 100'000;
inline constexpr std::size_t LONG_CHAPTER_CHARS = 1'000'000;
// Heading lines that open a chapter, at most: past this many the lines are body text of the last chapter. The longest
// serial novels have about ten thousand chapters; 64 MiB of "第1章" lines would otherwise make millions of records.
inline constexpr BuildLimits TEXT_BOOK_BUILD_LIMITS { .text_bytes = 0, .items = 100'000 };

// Reads the file at `path` as a book; the extension chooses the reader. `naming_path` is the file the user
// picked: its stem titles the book when the content names no title.
Result<ParsedBook> import_book_file(std::filesystem::path const& path, std::filesystem::path const& naming_path);

// The same for a file whose bytes were read already (`path` names it and chooses the reader). A text book is
// parsed from these bytes; an EPUB is read again from its file, entry by entry.
Result<ParsedBook> import_book_bytes(
    std::string bytes, std::filesystem::path const& path, std::filesystem::path const& naming_path);

// Plain-text and Markdown books.
Result<ParsedBook> read_text_book(std::filesystem::path const& path, std::filesystem::path const& naming_path);

// Byte-order marks first, then UTF-8 when the bytes are valid UTF-8, else the legacy encoding that
// guess_legacy_encoding chooses (GB18030, Big5 or windows-1252). Never fails.
std::string decode_book_bytes(std::string_view bytes);

// Cuts a text into chapters at heading lines (at most TEXT_BOOK_BUILD_LIMITS.items of them). Never empty.
std::vector<ParsedChapter> split_text_chapters(std::string_view text);

// Appends the chapter, cut at line ends into parts as split_text_chapters cuts a long chapter when its text holds
// more than LONG_CHAPTER_CHARS code points (the title stays on the first part); as it is otherwise.
void append_chapter_cut_if_long(std::vector<ParsedChapter>& chapters, ParsedChapter chapter);

// The author named on one of the first 40 lines ("作者：…"), or empty.
std::string find_book_author(std::string_view text);

// The chapter title when the trimmed line is a heading.
std::optional<std::string> chapter_heading_title(std::string_view trimmed_line);

// The "reading.not_found" error for a book file that cannot be opened or read.
std::string book_read_error(std::filesystem::path const& path, std::string_view system_error);

// The lower-cased extension of the final file name ("" when it has none or it is not UTF-8).
std::string book_file_extension(std::filesystem::path const& path);

// The final file name without its extension, or "未命名" when there is none or it is not UTF-8.
std::string book_title_from_path(std::filesystem::path const& path);

// The lines of a text, found one at a time as they are walked: nothing is built for a text of millions of lines.
class BookTextLines {
public:
    class Iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit Iterator(std::string_view text)
            : m_text(text)
        {
            advance();
        }
        std::string_view operator*() const { return m_line; }
        Iterator& operator++()
        {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return m_done; }

    private:
        void advance();

        std::string_view m_text;
        std::size_t m_next { 0 };
        std::string_view m_line;
        bool m_done { false };
    };

    explicit BookTextLines(std::string_view text)
        : m_text(text)
    {
    }
    Iterator begin() const { return Iterator(m_text); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view m_text;
};

// Splits at "\n"; a "\r" before the "\n" is dropped and a final "\n" starts no empty line. The lines are views
// into `text`.
BookTextLines book_text_lines(std::string_view text);

} // namespace Quill
