#include "common/TextShape.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace Quill {

namespace {

// collapse_whitespace, stopping once the output holds `max_scalars` scalar values.
std::string collapse_whitespace_up_to(std::string_view text, std::size_t max_scalars)
{
    std::string out;
    out.reserve(std::min(text.size(), max_scalars < text.size() / 4 ? max_scalars * 4 : text.size()));
    bool pending_space = false;
    std::size_t scalars = 0;
    std::size_t offset = 0;
    while (offset < text.size() && scalars < max_scalars) {
        std::size_t start = offset;
        char32_t code_point = next_scalar(text, offset);
        if (is_white_space(code_point)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) {
            out += ' ';
            if (++scalars == max_scalars)
                break;
        }
        pending_space = false;
        if (code_point == U'\uFFFD')
            append_utf8(out, code_point); // an ill-formed byte, or a real U+FFFD: either way one replacement
        else
            out.append(text.substr(start, offset - start));
        ++scalars;
    }
    return out;
}

} // namespace

std::string collapse_whitespace(std::string_view text)
{
    return collapse_whitespace_up_to(text, text.size());
}

std::string truncate_chars_ellipsis(std::string_view text, std::size_t max_chars)
{
    // One scalar past the limit tells whether anything was cut; the rest of a long body is never looked at.
    auto looked_at = max_chars == SIZE_MAX ? max_chars : max_chars + 1;
    return truncate_with_ellipsis(collapse_whitespace_up_to(text, looked_at), max_chars, "…");
}

namespace {

std::string_view without_leading_white_space(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        if (!is_white_space(next_scalar(text, offset)))
            return text.substr(start);
    }
    return {};
}

std::string_view without_trailing_white_space(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return {};
    // trim_white_space cut both ends; keep the original start.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

} // namespace

std::string strip_markdown_marks(std::string_view line)
{
    auto rest = without_leading_white_space(line);
    while (true) {
        auto previous = rest;
        while (!rest.empty() && (rest[0] == '#' || rest[0] == '>' || rest[0] == '-' || rest[0] == '*'))
            rest.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            ++digits;
        if (digits > 0 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')'))
            rest.remove_prefix(digits + 1);
        rest = without_leading_white_space(rest);
        if (rest.size() == previous.size())
            break;
    }
    auto result = without_trailing_white_space(rest);
    // Titles and file names are made from this line: ill-formed bytes must not travel on.
    return is_valid_utf8(result) ? std::string(result) : utf8_lossy(result);
}

std::string make_excerpt(std::string_view text, std::size_t limit)
{
    std::string result;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size() && count < limit) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto cleaned = strip_markdown_marks(text.substr(start, end - start));
        if (!cleaned.empty()) {
            if (!result.empty()) {
                result += ' ';
                ++count;
            }
            result += cleaned;
            count += scalar_count(cleaned);
        }
        start = end + 1;
    }
    if (count > limit) {
        auto cut = without_trailing_white_space(first_scalars(result, limit));
        return std::string(cut) + "…";
    }
    return std::string(without_trailing_white_space(result));
}

std::string title_or_first_line(std::string_view title, std::string_view text)
{
    auto trimmed = trim_white_space(title);
    if (!trimmed.empty())
        return utf8_lossy(trimmed);
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = strip_markdown_marks(text.substr(start, end - start));
        if (!line.empty())
            return line.substr(0, byte_offset_of_scalar(line, FIRST_LINE_TITLE_CHARS));
        start = end + 1;
    }
    return UNTITLED_TITLE;
}

namespace {

struct HtmlNamedReference {
    std::string_view name;
    std::string_view characters;
};

#include "common/HtmlReferences.inc"

bool is_ascii_letter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

int hex_digit_value(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

bool is_scalar_value(std::uint64_t value)
{
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// "#" and decimal digits, or "#x" and hexadecimal ones: the scalar value they name.
std::optional<char32_t> resolve_numeric_reference(std::string_view name)
{
    auto digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
        digits.remove_prefix(1);
        base = 16;
    }
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int digit = base == 16 ? hex_digit_value(static_cast<unsigned char>(c))
                               : (c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1);
        if (digit < 0)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0x10FFFF) // a name may hold thirty digits: stop before the value could overflow
            return std::nullopt;
    }
    if (!is_scalar_value(value))
        return std::nullopt;
    return static_cast<char32_t>(value);
}

bool names_block_element(std::string_view name)
{
    static constexpr std::string_view block_names[] = {
        "p",
        "br",
        "li",
        "ul",
        "ol",
        "dl",
        "dt",
        "dd",
        "h1",
        "h2",
        "h3",
        "h4",
        "h5",
        "h6",
        "hr",
        "div",
        "nav",
        "main",
        "table",
        "thead",
        "tbody",
        "tfoot",
        "aside",
        "header",
        "footer",
        "figure",
        "section",
        "article",
        "address",
        "blockquote",
        "figcaption",
    };
    for (auto block_name : block_names) {
        if (block_name == name)
            return true;
    }
    return false;
}

// Most characters of a page are ASCII; only the rest asks ICU.
bool is_space(char32_t c)
{
    if (c < 0x80)
        return c == U' ' || (c >= U'\t' && c <= U'\r');
    return is_white_space(c);
}

char ascii_lower_char(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Works on the UTF-8 text as it is: every character that starts markup or a reference is ASCII, and a byte of a
// multi-byte sequence is never ASCII, so only the white-space checks decode characters. The text is never widened
// to four bytes a character (a feed body can be megabytes).
class HtmlTextWriter {
public:
    explicit HtmlTextWriter(std::string_view input)
        : m_input(input)
    {
        m_output.reserve(input.size());
    }

    std::string run()
    {
        while (m_position < m_input.size()) {
            char c = m_input[m_position];
            if (c == '&') {
                read_reference();
            } else if (c == '<') {
                read_tag();
            } else if (is_plain_ascii(c)) {
                // Most of a page is runs of plain ASCII: copied at once.
                std::size_t end = m_position + 1;
                while (end < m_input.size() && is_plain_ascii(m_input[end]))
                    ++end;
                m_output.append(m_input.substr(m_position, end - m_position));
                m_last_is_space = false;
                m_position = end;
            } else {
                std::size_t start = m_position;
                char32_t character = next_scalar(m_input, m_position);
                push_char(
                    character, character == U'\uFFFD' ? std::string_view() : m_input.substr(start, m_position - start));
            }
        }
        return std::move(m_output);
    }

private:
    // An ASCII character that is neither white space nor the start of markup or a reference.
    static bool is_plain_ascii(char c)
    {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != '&' && byte != '<' && !is_space(byte);
    }

    // `bytes` is the character as written in the input, when it may be copied as it is.
    void push_char(char32_t c, std::string_view bytes = {})
    {
        if (m_pre_depth == 0 && is_space(c)) {
            if (!m_output.empty() && !m_last_is_space)
                push_raw(U' ');
            return;
        }
        if (bytes.empty())
            append_utf8(m_output, c);
        else
            m_output.append(bytes);
        m_last_is_space = is_space(c);
    }

    // A character written regardless of the white-space rule (line breaks and cell gaps).
    void push_raw(char c)
    {
        m_output += c;
        m_last_is_space = true;
    }

    void read_reference()
    {
        std::size_t limit = std::min(m_input.size(), m_position + 2 + HTML_REFERENCE_LONGEST_NAME);
        for (std::size_t end = m_position + 1; end < limit; ++end) {
            if (m_input[end] != ';')
                continue;
            auto name = m_input.substr(m_position + 1, end - m_position - 1);
            if (name.starts_with('#')) {
                if (auto character = resolve_numeric_reference(name)) {
                    push_char(*character);
                    m_position = end + 1;
                    return;
                }
            } else if (auto characters = html_named_reference(name)) {
                std::size_t offset = 0;
                while (offset < characters->size())
                    push_char(next_scalar(*characters, offset));
                m_position = end + 1;
                return;
            }
            break;
        }
        push_char(U'&');
        ++m_position;
    }

    void read_tag()
    {
        std::size_t start = m_position + 1;
        if (start >= m_input.size()) {
            push_char(U'<');
            ++m_position;
            return;
        }
        char first = m_input[start];
        if (first != '!' && first != '/' && first != '?' && !is_ascii_letter(static_cast<unsigned char>(first))) {
            push_char(U'<');
            ++m_position;
            return;
        }
        if (m_input.substr(m_position).starts_with("<!--")) {
            m_position = html_comment_end(m_input, m_position);
            return;
        }
        // The tag ends at the first ">" outside quotes, or with the input.
        std::size_t end = start;
        char quote = 0;
        while (end < m_input.size()) {
            char c = m_input[end];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++end;
        }
        auto tag = m_input.substr(start, end - start);
        m_position = end < m_input.size() ? end + 1 : end;
        if (first == '!' || first == '?')
            return;

        bool closing = first == '/';
        std::size_t name_start = 0;
        while (name_start < tag.size() && tag[name_start] == '/')
            ++name_start;
        std::string name;
        for (std::size_t offset = name_start; offset < tag.size();) {
            std::size_t character_start = offset;
            char32_t c = next_scalar(tag, offset);
            if (c == U'/' || is_space(c))
                break;
            for (std::size_t i = character_start; i < offset; ++i)
                name += ascii_lower_char(tag[i]);
        }

        if (closing)
            close_element(name);
        else
            open_element(name);
    }

    void open_element(std::string_view name)
    {
        if (names_block_element(name)) {
            push_raw('\n');
        } else if (name == "pre") {
            ++m_pre_depth;
            push_raw('\n');
        } else if (name == "td" || name == "th") {
            if (m_cell_count > 0)
                push_raw(' ');
            ++m_cell_count;
        } else if (name == "tr") {
            m_cell_count = 0;
        } else if (name == "head" || name == "style" || name == "script") {
            skip_raw_text(name);
        }
    }

    void close_element(std::string_view name)
    {
        if (names_block_element(name)) {
            push_raw('\n');
        } else if (name == "tr") {
            push_raw('\n');
            m_cell_count = 0;
        } else if (name == "pre") {
            if (m_pre_depth > 0)
                --m_pre_depth;
            push_raw('\n');
        }
    }

    // Drops everything up to and including the element's end tag (matched without regard to ASCII case).
    void skip_raw_text(std::string_view name)
    {
        std::size_t needle_size = name.size() + 2;
        for (std::size_t i = m_position; i + needle_size <= m_input.size(); ++i) {
            if (m_input[i] != '<' || m_input[i + 1] != '/')
                continue;
            bool matches = true;
            for (std::size_t j = 0; j < name.size(); ++j) {
                if (ascii_lower_char(m_input[i + 2 + j]) != name[j]) {
                    matches = false;
                    break;
                }
            }
            if (!matches)
                continue;
            auto close = m_input.find('>', i + needle_size);
            m_position = close == std::string_view::npos ? m_input.size() : close + 1;
            return;
        }
        m_position = m_input.size();
    }

    std::string_view m_input;
    std::string m_output;
    bool m_last_is_space { false };
    std::size_t m_position { 0 };
    std::size_t m_pre_depth { 0 };
    std::size_t m_cell_count { 0 };
};

// The end of `line` (well-formed UTF-8) without its trailing white space, read from the end.
std::size_t trimmed_line_end(std::string_view line)
{
    std::size_t end = line.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
            --start;
        std::size_t offset = start;
        if (!is_space(next_scalar(line, offset)))
            break;
        end = start;
    }
    return end;
}

} // namespace

std::optional<std::string_view> html_named_reference(std::string_view name)
{
    if (name.size() > HTML_REFERENCE_LONGEST_NAME)
        return std::nullopt;
    if (name == "nbsp" || name == "ensp" || name == "emsp" || name == "thinsp")
        return " ";
    auto const* end = std::end(HTML_NAMED_REFERENCES);
    auto const* found = std::lower_bound(std::begin(HTML_NAMED_REFERENCES), end, name,
        [](HtmlNamedReference const& reference, std::string_view key) { return reference.name < key; });
    if (found == end || found->name != name)
        return std::nullopt;
    return found->characters;
}

std::size_t html_comment_end(std::string_view text, std::size_t open)
{
    std::size_t const body = open + 4;
    if (text.substr(body).starts_with(">"))
        return body + 1;
    if (text.substr(body).starts_with("->"))
        return body + 2;
    auto close = text.find("-->", body);
    return close == std::string_view::npos ? text.size() : close + 3;
}

std::string html_to_text(std::string_view html)
{
    auto output = HtmlTextWriter(html).run();

    // Trailing white space goes from every line, and at most one blank line survives in a row. The output holds
    // well-formed UTF-8 only, so a line's characters can be copied as they are.
    std::string text;
    text.reserve(output.size());
    std::size_t blank_run = 0;
    std::string_view rest = output;
    while (true) {
        auto line_end = rest.find('\n');
        auto line = rest.substr(0, line_end);
        auto kept_end = trimmed_line_end(line);
        if (kept_end != 0) {
            text.append(line.substr(0, kept_end));
            text += '\n';
            blank_run = 0;
        } else {
            if (blank_run == 0)
                text += '\n';
            ++blank_run;
        }
        if (line_end == std::string_view::npos)
            break;
        rest.remove_prefix(line_end + 1);
    }
    // Trimmed in place: the text can be megabytes long.
    auto trimmed = trim_white_space(text);
    if (trimmed.size() == text.size())
        return text;
    auto start = static_cast<std::size_t>(trimmed.data() - text.data());
    auto length = trimmed.size();
    text.erase(0, start);
    text.resize(length);
    return text;
}

} // namespace Quill
