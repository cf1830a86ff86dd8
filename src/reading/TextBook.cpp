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

std::vector<std::string_view> book_text_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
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

std::vector<ParsedChapter> split_text_chapters(std::string_view text)
{
    std::vector<ParsedChapter> chapters;
    std::string pending_title;
    std::string body;
    auto close_chapter = [&] {
        auto trimmed = trim_white_space(body);
        if (!trimmed.empty())
            chapters.push_back({ std::move(pending_title), std::string(trimmed) });
        pending_title.clear();
        body.clear();
    };
    for (auto line : book_text_lines(text)) {
        if (auto title = chapter_heading_title(trim_white_space(line))) {
            close_chapter();
            pending_title = std::move(*title);
            continue;
        }
        body.append(line);
        body.push_back('\n');
    }
    close_chapter();

    if (chapters.empty())
        return { { {}, std::string(trim_white_space(text)) } };
    if (chapters.size() > 1 || scalar_count(chapters.front().text) <= LONG_CHAPTER_PART_CHARS)
        return chapters;

    // One long run of text reads badly as a single chapter: cut it at line ends into parts of about the same
    // size, keeping every character.
    std::string_view whole = chapters.front().text;
    std::vector<ParsedChapter> parts;
    std::size_t part_start = 0;
    std::size_t part_chars = 0;
    std::size_t at = 0;
    while (at < whole.size()) {
        auto end = whole.find('\n', at);
        end = end == std::string_view::npos ? whole.size() : end + 1;
        part_chars += scalar_count(whole.substr(at, end - at));
        at = end;
        if (part_chars >= LONG_CHAPTER_PART_CHARS) {
            parts.push_back({ {}, std::string(whole.substr(part_start, at - part_start)) });
            part_start = at;
            part_chars = 0;
        }
    }
    auto rest = whole.substr(part_start);
    if (!is_blank(rest))
        parts.push_back({ {}, std::string(rest) });
    return parts;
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
