#include "common/TextShape.h"

#include "common/Unicode.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace Quill {

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        char32_t code_point = next_scalar(text, offset);
        if (is_white_space(code_point)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty())
            out += ' ';
        pending_space = false;
        if (code_point == U'\uFFFD')
            append_utf8(out, code_point); // an ill-formed byte, or a real U+FFFD: either way one replacement
        else
            out.append(text.substr(start, offset - start));
    }
    return out;
}

std::string truncate_chars_ellipsis(std::string_view text, std::size_t max_chars)
{
    return truncate_with_ellipsis(collapse_whitespace(text), max_chars, "…");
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
std::optional<char32_t> resolve_numeric_reference(std::u32string_view name)
{
    auto digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits.front() == U'x' || digits.front() == U'X')) {
        digits.remove_prefix(1);
        base = 16;
    }
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char32_t c : digits) {
        int digit = base == 16 ? hex_digit_value(c) : (c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1);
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

std::optional<std::string_view> named_reference(std::u32string_view name)
{
    if (name.size() > HTML_REFERENCE_LONGEST_NAME)
        return std::nullopt;
    std::string ascii;
    for (char32_t c : name) {
        if (c >= 0x80)
            return std::nullopt;
        ascii += static_cast<char>(c);
    }
    return html_named_reference(ascii);
}

bool names_block_element(std::u32string_view name)
{
    static constexpr std::u32string_view block_names[] = {
        U"p",
        U"br",
        U"li",
        U"ul",
        U"ol",
        U"dl",
        U"dt",
        U"dd",
        U"h1",
        U"h2",
        U"h3",
        U"h4",
        U"h5",
        U"h6",
        U"hr",
        U"div",
        U"nav",
        U"main",
        U"table",
        U"thead",
        U"tbody",
        U"tfoot",
        U"aside",
        U"header",
        U"footer",
        U"figure",
        U"section",
        U"article",
        U"address",
        U"blockquote",
        U"figcaption",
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

char32_t ascii_lower_char(char32_t c)
{
    return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
}

class HtmlTextWriter {
public:
    explicit HtmlTextWriter(std::u32string_view input)
        : m_input(input)
    {
        m_output.reserve(input.size());
    }

    std::vector<char32_t> run()
    {
        while (m_position < m_input.size()) {
            char32_t c = m_input[m_position];
            if (c == U'&')
                read_reference();
            else if (c == U'<')
                read_tag();
            else {
                push_char(c);
                ++m_position;
            }
        }
        return std::move(m_output);
    }

private:
    void push_char(char32_t c)
    {
        if (m_pre_depth > 0) {
            m_output.push_back(c);
            return;
        }
        if (is_space(c)) {
            if (!m_output.empty() && !is_space(m_output.back()))
                m_output.push_back(U' ');
            return;
        }
        m_output.push_back(c);
    }

    void read_reference()
    {
        std::size_t limit = std::min(m_input.size(), m_position + 2 + HTML_REFERENCE_LONGEST_NAME);
        for (std::size_t end = m_position + 1; end < limit; ++end) {
            if (m_input[end] != U';')
                continue;
            auto name = m_input.substr(m_position + 1, end - m_position - 1);
            if (name.starts_with(U'#')) {
                if (auto character = resolve_numeric_reference(name)) {
                    push_char(*character);
                    m_position = end + 1;
                    return;
                }
            } else if (auto characters = named_reference(name)) {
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
        char32_t first = m_input[start];
        if (first != U'!' && first != U'/' && first != U'?' && !is_ascii_letter(first)) {
            push_char(U'<');
            ++m_position;
            return;
        }
        // The tag ends at the first ">" outside quotes, or with the input.
        std::size_t end = start;
        char32_t quote = 0;
        while (end < m_input.size()) {
            char32_t c = m_input[end];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == U'"' || c == U'\'') {
                quote = c;
            } else if (c == U'>') {
                break;
            }
            ++end;
        }
        auto tag = m_input.substr(start, end - start);
        m_position = end < m_input.size() ? end + 1 : end;
        if (first == U'!' || first == U'?')
            return;

        bool closing = first == U'/';
        std::size_t name_start = 0;
        while (name_start < tag.size() && tag[name_start] == U'/')
            ++name_start;
        std::size_t name_end = name_start;
        while (name_end < tag.size() && tag[name_end] != U'/' && !is_space(tag[name_end]))
            ++name_end;
        std::u32string name;
        name.reserve(name_end - name_start);
        for (std::size_t i = name_start; i < name_end; ++i)
            name += ascii_lower_char(tag[i]);

        if (closing)
            close_element(name);
        else
            open_element(name);
    }

    void open_element(std::u32string_view name)
    {
        if (names_block_element(name)) {
            m_output.push_back(U'\n');
        } else if (name == U"pre") {
            ++m_pre_depth;
            m_output.push_back(U'\n');
        } else if (name == U"td" || name == U"th") {
            if (m_cell_count > 0)
                m_output.push_back(U' ');
            ++m_cell_count;
        } else if (name == U"tr") {
            m_cell_count = 0;
        } else if (name == U"head" || name == U"style" || name == U"script") {
            skip_raw_text(name);
        }
    }

    void close_element(std::u32string_view name)
    {
        if (names_block_element(name)) {
            m_output.push_back(U'\n');
        } else if (name == U"tr") {
            m_output.push_back(U'\n');
            m_cell_count = 0;
        } else if (name == U"pre") {
            if (m_pre_depth > 0)
                --m_pre_depth;
            m_output.push_back(U'\n');
        }
    }

    // Drops everything up to and including the element's end tag (matched without regard to ASCII case).
    void skip_raw_text(std::u32string_view name)
    {
        std::size_t needle_size = name.size() + 2;
        for (std::size_t i = m_position; i + needle_size <= m_input.size(); ++i) {
            if (m_input[i] != U'<' || m_input[i + 1] != U'/')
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
            auto close = m_input.find(U'>', i + needle_size);
            m_position = close == std::u32string_view::npos ? m_input.size() : close + 1;
            return;
        }
        m_position = m_input.size();
    }

    std::u32string_view m_input;
    std::vector<char32_t> m_output;
    std::size_t m_position { 0 };
    std::size_t m_pre_depth { 0 };
    std::size_t m_cell_count { 0 };
};

} // namespace

std::optional<std::string_view> html_named_reference(std::string_view name)
{
    if (name == "nbsp" || name == "ensp" || name == "emsp" || name == "thinsp")
        return " ";
    auto const* end = std::end(HTML_NAMED_REFERENCES);
    auto const* found = std::lower_bound(std::begin(HTML_NAMED_REFERENCES), end, name,
        [](HtmlNamedReference const& reference, std::string_view key) { return reference.name < key; });
    if (found == end || found->name != name)
        return std::nullopt;
    return found->characters;
}

std::string html_to_text(std::string_view html)
{
    std::vector<char32_t> characters;
    characters.reserve(html.size());
    std::size_t offset = 0;
    while (offset < html.size())
        characters.push_back(next_scalar(html, offset));

    auto output = HtmlTextWriter(std::u32string_view(characters.data(), characters.size())).run();

    // Trailing white space goes from every line, and at most one blank line survives in a row.
    std::string text;
    text.reserve(output.size());
    std::size_t blank_run = 0;
    auto line_start = output.begin();
    while (true) {
        auto line_end = std::find(line_start, output.end(), U'\n');
        auto kept_end = line_end;
        while (kept_end != line_start && is_space(*(kept_end - 1)))
            --kept_end;
        if (kept_end != line_start) {
            for (auto it = line_start; it != kept_end; ++it)
                append_utf8(text, *it);
            text += '\n';
            blank_run = 0;
        } else {
            if (blank_run == 0)
                text += '\n';
            ++blank_run;
        }
        if (line_end == output.end())
            break;
        line_start = line_end + 1;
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
