#include "reading/TextBook.h"

#include "common/Charset.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "reading/Epub.h"

#include <array>
#include <cstring>
#include <fmt/format.h>

namespace Quill {

namespace {

// The final file name split at its last "."; a name whose only "." leads has no extension.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};

std::optional<NameParts> split_file_name(std::filesystem::path const& path)
{
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return NameParts { name, std::nullopt };
    return NameParts { name.substr(0, dot), name.substr(dot + 1) };
}

bool starts_with_any_numeral(std::string_view text, std::size_t& offset)
{
    static constexpr std::u32string_view numerals = U"零〇一二三四五六七八九十百千两";
    std::size_t const start = offset;
    while (offset < text.size()) {
        std::size_t next = offset;
        char32_t code_point = next_scalar(text, next);
        bool numeral
            = (code_point >= U'0' && code_point <= U'9') || numerals.find(code_point) != std::u32string_view::npos;
        if (!numeral)
            break;
        offset = next;
    }
    return offset > start;
}

void skip_white_space(std::string_view text, std::size_t& offset)
{
    while (offset < text.size()) {
        std::size_t next = offset;
        if (!is_white_space(next_scalar(text, next)))
            return;
        offset = next;
    }
}

} // namespace

std::string book_read_error(std::filesystem::path const& path, std::string_view system_error)
{
    std::string shown = utf8_lossy(path.native());
    std::string error = utf8_lossy(system_error);
    auto text = fmt::format("读不到这个文件：{}（{}）", shown, error);
    return ui_error_string("reading.not_found", { shown, error }, std::move(text));
}

std::string book_file_extension(std::filesystem::path const& path)
{
    auto parts = split_file_name(path);
    if (!parts || !parts->extension || !is_valid_utf8(*parts->extension))
        return {};
    return to_lower_full(*parts->extension);
}

std::string book_title_from_path(std::filesystem::path const& path)
{
    auto parts = split_file_name(path);
    if (!parts || parts->stem.empty() || !is_valid_utf8(parts->stem))
        return "未命名";
    return parts->stem;
}

void BookTextLines::Iterator::advance()
{
    if (m_next >= m_text.size()) {
        m_done = true;
        return;
    }
    auto end = m_text.find('\n', m_next);
    auto line = m_text.substr(m_next, end == std::string_view::npos ? std::string_view::npos : end - m_next);
    if (end != std::string_view::npos && line.ends_with('\r'))
        line.remove_suffix(1);
    m_line = line;
    m_next = end == std::string_view::npos ? m_text.size() : end + 1;
}

BookTextLines book_text_lines(std::string_view text)
{
    return BookTextLines(text);
}

namespace {

// The decoded text of a book's bytes. `owned`, when given, holds those same bytes and is moved out instead of
// copied when they are UTF-8 already.
std::string decode_book(std::string_view bytes, std::string* owned)
{
    std::string text;
    if (bytes.starts_with("\xEF\xBB\xBF"))
        text = decode_bytes(bytes.substr(3), Encoding::Utf8);
    else if (bytes.starts_with("\xFF\xFE"))
        text = decode_bytes(bytes.substr(2), Encoding::Utf16Le);
    else if (bytes.starts_with("\xFE\xFF"))
        text = decode_bytes(bytes.substr(2), Encoding::Utf16Be);
    else if (is_valid_utf8(bytes))
        text = owned ? std::move(*owned) : std::string(bytes);
    else
        text = decode_bytes(bytes, guess_legacy_encoding(bytes));
    std::size_t marks = 0;
    while (std::string_view(text).substr(marks).starts_with("\uFEFF"))
        marks += 3;
    text.erase(0, marks);
    return text;
}

// "\r\n" becomes "\n" where the text lies, so a large book is not held twice over.
void join_line_ends(std::string& text)
{
    auto found = text.find("\r\n");
    if (found == std::string::npos)
        return;
    // Everything from `read` on is untouched, since `write` never passes it.
    char* data = text.data();
    std::size_t write = found;
    std::size_t read = found;
    while (found != std::string::npos) {
        std::memmove(data + write, data + read, found - read);
        write += found - read;
        data[write++] = '\n';
        read = found + 2;
        found = text.find("\r\n", read);
    }
    std::memmove(data + write, data + read, text.size() - read);
    text.resize(write + text.size() - read);
}

void release(std::string& bytes)
{
    std::string().swap(bytes);
}

} // namespace

std::string decode_book_bytes(std::string_view bytes)
{
    return decode_book(bytes, nullptr);
}

std::string find_book_author(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> prefixes { "作\u3000者：", "作者：", "作者:", "著者：",
        "著者:", "著：" };
    // Only the head of the book is searched; cut it before splitting so a large book is not split whole.
    std::size_t head_end = 0;
    for (int line = 0; line < 40 && head_end != std::string_view::npos; ++line) {
        head_end = text.find('\n', head_end);
        if (head_end != std::string_view::npos)
            ++head_end;
    }
    auto head = text.substr(0, head_end);
    for (auto line : book_text_lines(head)) {
        auto trimmed = trim_white_space(line);
        if (trimmed.empty())
            continue;
        for (auto prefix : prefixes) {
            if (!trimmed.starts_with(prefix))
                continue;
            std::string_view rest = trimmed.substr(prefix.size());
            std::size_t offset = 0;
            skip_white_space(rest, offset);
            rest.remove_prefix(offset);
            std::size_t cut = rest.size();
            for (std::string_view stop : { "|", "/", "\u3000", " ", "\t" })
                cut = std::min(cut, rest.find(stop));
            auto name = trim_white_space(rest.substr(0, cut));
            auto count = scalar_count(name);
            if (count >= 1 && count <= 20)
                return std::string(name);
            break;
        }
    }
    return {};
}

std::optional<std::string> chapter_heading_title(std::string_view line)
{
    auto count = scalar_count(line);
    if (count < 1 || count > 40)
        return std::nullopt;
    if (line.starts_with('#')) {
        auto rest = trim_white_space(line.substr(
            line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#')));
        if (rest.empty())
            return std::nullopt;
        return std::string(rest);
    }
    static constexpr std::array<std::string_view, 9> words { "序章", "楔子", "引子", "尾声", "后记", "番外", "序言",
        "前言", "尾章" };
    for (auto word : words) {
        if (line.starts_with(word))
            return std::string(line);
    }
    if (line.starts_with("第")) {
        std::size_t offset = std::string_view("第").size();
        skip_white_space(line, offset);
        if (!starts_with_any_numeral(line, offset))
            return std::nullopt;
        skip_white_space(line, offset);
        if (offset >= line.size())
            return std::nullopt;
        static constexpr std::u32string_view units = U"章节回卷篇集话折";
        if (units.find(next_scalar(line, offset)) != std::u32string_view::npos)
            return std::string(line);
    }
    return std::nullopt;
}

namespace {

// More than `limit` code points; the byte count answers most texts without counting.
bool more_chars_than(std::string_view text, std::size_t limit)
{
    return text.size() > limit && scalar_count(text) > limit;
}

// A chapter's body from the stretch of the text its lines cover: the lines as they are, "\r\n" turned into "\n".
std::string lines_of(std::string_view stretch)
{
    std::string out;
    out.reserve(stretch.size());
    std::size_t at = 0;
    for (auto found = stretch.find("\r\n"); found != std::string_view::npos; found = stretch.find("\r\n", at)) {
        out.append(stretch.substr(at, found - at));
        out.push_back('\n');
        at = found + 2;
    }
    out.append(stretch.substr(at));
    return out;
}

// Cuts a text at line ends into parts of about LONG_CHAPTER_PART_CHARS code points, keeping every character: each
// line goes with its "\n" into the current part, which is complete once it holds that many or more. A line longer
// than LONG_LINE_CHARS is cut every LONG_CHAPTER_PART_CHARS code points as well. `title` goes to the first part.
void append_parts(std::string_view whole, std::string title, std::vector<ParsedChapter>& parts)
{
    std::size_t part_start = 0;
    std::size_t part_chars = 0;
    auto complete = [&](std::size_t end) {
        parts.push_back({ std::exchange(title, {}), std::string(whole.substr(part_start, end - part_start)) });
        part_start = end;
        part_chars = 0;
    };
    std::size_t at = 0;
    while (at < whole.size()) {
        auto end = whole.find('\n', at);
        end = end == std::string_view::npos ? whole.size() : end + 1;
        auto line = whole.substr(at, end - at);
        if (!more_chars_than(line, LONG_LINE_CHARS)) {
            part_chars += scalar_count(line);
            at = end;
            if (part_chars >= LONG_CHAPTER_PART_CHARS)
                complete(at);
            continue;
        }
        while (at < end) {
            next_scalar(whole, at);
            if (++part_chars >= LONG_CHAPTER_PART_CHARS)
                complete(at);
        }
    }
    auto rest = whole.substr(part_start);
    if (!is_blank(rest))
        complete(whole.size());
}

} // namespace

void append_chapter_cut_if_long(std::vector<ParsedChapter>& chapters, ParsedChapter chapter)
{
    if (more_chars_than(chapter.text, LONG_CHAPTER_CHARS))
        append_parts(chapter.text, std::move(chapter.title), chapters);
    else
        chapters.push_back(std::move(chapter));
}

std::vector<ParsedChapter> split_text_chapters(std::string_view text)
{
    // Each chapter is first a stretch of the text, so the text is copied once, into the chapters.
    struct Stretch {
        std::string title;
        std::string_view body; // trimmed
    };
    std::vector<Stretch> stretches;
    std::string pending_title;
    constexpr auto none = std::string_view::npos;
    std::size_t body_start = none;
    std::size_t body_end = 0;
    auto close_chapter = [&] {
        if (body_start != none) {
            auto trimmed = trim_white_space(text.substr(body_start, body_end - body_start));
            if (!trimmed.empty())
                stretches.push_back({ std::move(pending_title), trimmed });
        }
        pending_title.clear();
        body_start = none;
    };
    // Only the heading count is charged: the text is bounded by the file's size.
    BuildBudget budget(TEXT_BOOK_BUILD_LIMITS);
    for (auto line : book_text_lines(text)) {
        if (auto title = chapter_heading_title(trim_white_space(line)); title && budget.charge_items()) {
            close_chapter();
            pending_title = std::move(*title);
            continue;
        }
        auto offset = static_cast<std::size_t>(line.data() - text.data());
        if (body_start == none)
            body_start = offset;
        body_end = offset + line.size();
    }
    close_chapter();

    std::vector<ParsedChapter> chapters;
    if (stretches.empty()) {
        auto whole = trim_white_space(text);
        if (more_chars_than(whole, LONG_CHAPTER_CHARS))
            append_parts(whole, {}, chapters);
        else
            chapters.push_back({ {}, std::string(whole) });
        return chapters;
    }
    // One long run of text reads badly as a single chapter: it is cut into parts, none of which keeps its title.
    // Any other chapter is cut only past LONG_CHAPTER_CHARS.
    bool const single = stretches.size() == 1;
    for (auto& stretch : stretches) {
        std::string converted;
        std::string_view body = stretch.body;
        if (body.find("\r\n") != none) {
            converted = lines_of(body);
            body = converted;
        }
        if (single && more_chars_than(body, LONG_CHAPTER_PART_CHARS))
            append_parts(body, {}, chapters);
        else if (more_chars_than(body, LONG_CHAPTER_CHARS))
            append_parts(body, std::move(stretch.title), chapters);
        else
            chapters.push_back(
                { std::move(stretch.title), converted.empty() ? std::string(body) : std::move(converted) });
    }
    return chapters;
}

// A plain-text or Markdown book from the file's whole content.
static ParsedBook read_text_book_bytes(std::string bytes, std::filesystem::path const& naming_path)
{
    std::string text = decode_book(bytes, &bytes);
    release(bytes);
    join_line_ends(text);

    ParsedBook book;
    book.title = book_title_from_path(naming_path);
    book.author = find_book_author(text);
    book.chapters = split_text_chapters(text);
    return book;
}

Result<ParsedBook> read_text_book(std::filesystem::path const& path, std::filesystem::path const& naming_path)
{
    auto bytes = read_file_bytes(path, MAX_TEXT_BOOK_BYTES);
    if (!bytes)
        return fail(book_read_error(path, bytes.error()));
    return read_text_book_bytes(std::move(*bytes), naming_path);
}

namespace {

enum class BookReader {
    Text,
    Epub,
};

Result<BookReader> book_reader_for(std::filesystem::path const& path)
{
    auto extension = book_file_extension(path);
    if (extension == "txt" || extension == "md" || extension == "markdown")
        return BookReader::Text;
    if (extension == "epub")
        return BookReader::Epub;
    auto text = fmt::format("暂不支持「.{}」格式：目前能导入 EPUB、Markdown 与纯文本。", extension);
    return fail(ui_error_string("reading.unsupported", { extension }, std::move(text)));
}

} // namespace

std::uint64_t book_file_limit(std::filesystem::path const& path)
{
    auto reader = book_reader_for(path);
    return reader && *reader == BookReader::Epub ? MAX_BOOK_FILE_BYTES : MAX_TEXT_BOOK_BYTES;
}

Result<ParsedBook> import_book_file(std::filesystem::path const& path, std::filesystem::path const& naming_path)
{
    if (TRY(book_reader_for(path)) == BookReader::Epub)
        return read_epub_book(path, naming_path);
    return read_text_book(path, naming_path);
}

Result<ParsedBook> import_book_bytes(
    std::string bytes, std::filesystem::path const& path, std::filesystem::path const& naming_path)
{
    if (TRY(book_reader_for(path)) == BookReader::Epub) {
        // An archive is read entry by entry from its file rather than held whole beside its chapters.
        release(bytes);
        return read_epub_book(path, naming_path);
    }
    return read_text_book_bytes(std::move(bytes), naming_path);
}

} // namespace Quill
