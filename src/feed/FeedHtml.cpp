/*
 * Turns a piece of HTML into plain text in two passes, both in Converter::run. The first walks the
 * input once, decoding references and acting on tags, and appends to m_out; m_pre_depth and
 * m_cells carry what earlier tags mean for the text after them. Text goes through push or
 * push_ascii, which collapse white space by looking at the last byte written, while tags append
 * their line breaks directly. The second pass cuts m_out into lines, trims their ends and squeezes
 * runs of blank lines. Broken markup is no error: a stray < or & comes out as text.
 */
#include "feed/FeedHtml.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <optional>

namespace Quill {

namespace {

struct NamedReference {
    std::string_view name;
    char32_t code_point;
};

// Names stand without the & and the ; and are compared with case, so &LT; stays as written. A name
// of more than 10 characters would not be found here, since run looks for the semicolon within 11
// bytes of the ampersand.
constexpr NamedReference NAMED_REFERENCES[] = {
    { "lt", '<' },
    { "amp", '&' },
    { "gt", '>' },
    { "quot", '"' },
    { "apos", '\'' },
    { "nbsp", ' ' },
    { "ensp", ' ' },
    { "emsp", ' ' },
    { "thinsp", ' ' },
    { "shy", 0x00AD },
    { "zwj", 0x200D },
    { "zwnj", 0x200C },
    { "reg", 0x00AE },
    { "deg", 0x00B0 },
    { "yen", 0x00A5 },
    { "copy", 0x00A9 },
    { "bull", 0x2022 },
    { "sup2", 0x00B2 },
    { "sup3", 0x00B3 },
    { "sect", 0x00A7 },
    { "para", 0x00B6 },
    { "euro", 0x20AC },
    { "cent", 0x00A2 },
    { "trade", 0x2122 },
    { "mdash", 0x2014 },
    { "ndash", 0x2013 },
    { "lsquo", 0x2018 },
    { "rsquo", 0x2019 },
    { "ldquo", 0x201C },
    { "rdquo", 0x201D },
    { "laquo", 0x00AB },
    { "raquo", 0x00BB },
    { "times", 0x00D7 },
    { "pound", 0x00A3 },
    { "hellip", 0x2026 },
    { "middot", 0x00B7 },
    { "divide", 0x00F7 },
    { "plusmn", 0x00B1 },
    { "frac12", 0x00BD },
    { "dagger", 0x2020 },
};

// Lower case, because run lowers a tag's name before the lookup. pre, tr, td and th are left out:
// run handles them with state of their own.
constexpr std::string_view BLOCK_ELEMENTS[] = { "p", "br", "li", "ul", "ol", "dl", "dt", "dd", "h1", "h2", "h3", "h4",
    "h5", "h6", "hr", "div", "nav", "main", "table", "thead", "tbody", "tfoot", "aside", "header", "footer", "figure",
    "section", "article", "address", "blockquote", "figcaption" };

bool is_block(std::string_view name)
{
    return std::find(std::begin(BLOCK_ELEMENTS), std::end(BLOCK_ELEMENTS), name) != std::end(BLOCK_ELEMENTS);
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The first "</name" at or after `from`, letters compared without regard to ASCII case.
std::size_t find_closing_tag(std::string_view html, std::size_t from, std::string_view name)
{
    // Searching on from at + 2 steps over closing tags of other names, such as a "</b" inside a
    // script's string.
    for (auto at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        if (equals_ignoring_ascii_case(html.substr(at + 2, name.size()), name))
            return at;
    }
    return std::string_view::npos;
}

// Takes what stands between & and ;. "#65" and "#x41" both give 'A'; with no value, run prints the
// ampersand as text and goes on behind it.
std::optional<char32_t> reference_value(std::string_view name)
{
    if (name.starts_with('#')) {
        auto digits = name.substr(1);
        int base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty())
            return std::nullopt;
        std::uint32_t value = 0;
        for (char c : digits) {
            int digit = c >= '0' && c <= '9'         ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return std::nullopt;
            value = value * base + digit;
            // Checked after every digit, so value is at most 0x10FFFF before the next
            // multiplication and cannot overflow 32 bits, however long the number is.
            if (value > 0x10FFFF)
                return std::nullopt;
        }
        // Surrogates are not characters of their own and have no UTF-8 form.
        if (value >= 0xD800 && value <= 0xDFFF)
            return std::nullopt;
        return static_cast<char32_t>(value);
    }
    for (auto const& reference : NAMED_REFERENCES) {
        if (reference.name == name)
            return reference.code_point;
    }
    return std::nullopt;
}

class Converter {
public:
    std::string run(std::string_view html);

private:
    // Outside <pre>, white space becomes one space, and none at all at the start of the output or
    // after a space or line break. "a \n b" gives "a b", and indentation after a block's line
    // break disappears.
    void push_ascii(char c)
    {
        if (m_pre_depth > 0 || (!is_space_byte(c) && c != '\v')) {
            m_out += c;
        } else if (!m_out.empty() && !is_space_byte(m_out.back())) {
            m_out += ' ';
        }
    }

    void push(char32_t code_point)
    {
        if (code_point < 0x80) {
            push_ascii(static_cast<char>(code_point));
        } else if (m_pre_depth > 0) {
            append_utf8(m_out, code_point);
        } else if (is_white_space(code_point)) {
            // Wide spaces collapse by the same rule as ASCII ones, so a mixed run of both still
            // leaves a single space.
            if (!m_out.empty() && !is_space_byte(m_out.back()))
                m_out += ' ';
        } else {
            append_utf8(m_out, code_point);
        }
    }

    std::string m_out;
    int m_pre_depth { 0 };
    int m_cells { 0 };
};

std::string Converter::run(std::string_view html)
{
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '&') {
            // Eleven bytes hold the longest usual numeric form, "#x10FFFF;" or "#1114111;", and
            // keep a lone ampersand from searching the whole document for a semicolon.
            auto window = html.substr(i + 1, 11);
            auto semicolon = window.find(';');
            std::optional<char32_t> value;
            if (semicolon != std::string_view::npos)
                value = reference_value(window.substr(0, semicolon));
            if (!value) {
                push('&');
                ++i;
                continue;
            }
            push(*value);
            // Skips the ampersand, the name and the semicolon: for "&amp;" semicolon is 3, so i
            // moves on by 5.
            i += semicolon + 2;
            continue;
        }
        if (c == '<') {
            char next = i + 1 < html.size() ? html[i + 1] : '\0';
            // A < starts a tag when a letter, !, / or ? follows directly, so "a < b" and "1 <2"
            // keep theirs.
            if (i + 1 >= html.size() || !(next == '!' || next == '/' || next == '?' || is_ascii_letter(next))) {
                push('<');
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            char quote = 0;
            // A > inside a quoted attribute value does not end the tag, as in <a title="a>b">. A
            // tag that is never closed takes the rest of the input with it.
            while (end < html.size() && (quote || html[end] != '>')) {
                if (quote && html[end] == quote)
                    quote = 0;
                else if (!quote && (html[end] == '"' || html[end] == '\''))
                    quote = html[end];
                ++end;
            }
            auto tag = html.substr(i + 1, end - i - 1);
            i = end < html.size() ? end + 1 : html.size();
            if (tag.starts_with('!') || tag.starts_with('?'))
                continue;
            bool closing = tag.starts_with('/');
            auto name_text = tag.substr(closing ? 1 : 0);
            std::size_t name_end = 0;
            while (name_end < name_text.size() && !is_space_byte(name_text[name_end]) && name_text[name_end] != '/')
                ++name_end;
            // Every name that matters is short; a longer one is kept as it is and matches nothing.
            char lowered[16];
            auto name = name_text.substr(0, name_end);
            if (name.size() <= sizeof lowered) {
                for (std::size_t k = 0; k < name.size(); ++k)
                    lowered[k] = static_cast<char>(name[k] >= 'A' && name[k] <= 'Z' ? name[k] + 32 : name[k]);
                name = std::string_view(lowered, name.size());
            }
            if (closing) {
                if (is_block(name)) {
                    m_out += '\n';
                } else if (name == "tr") {
                    m_out += '\n';
                    m_cells = 0;
                } else if (name == "pre") {
                    // Held at zero, or a stray </pre> would cancel the next <pre>.
                    m_pre_depth = std::max(0, m_pre_depth - 1);
                    m_out += '\n';
                }
                continue;
            }
            if (is_block(name)) {
                m_out += '\n';
            } else if (name == "pre") {
                ++m_pre_depth;
                m_out += '\n';
            } else if (name == "td" || name == "th") {
                // The space goes before the second and later cells of a row, so the first one
                // starts its line without it.
                if (m_cells > 0)
                    m_out += ' ';
                ++m_cells;
            } else if (name == "tr") {
                // Starts the count again even where the row before was not closed with </tr>.
                m_cells = 0;
            } else if (name == "head" || name == "style" || name == "script") {
                // Skipped as raw bytes, since scripts and styles may contain < and & that are not
                // markup. i already stands behind the opening tag; with no closing tag the rest of
                // the input is dropped.
                auto found = find_closing_tag(html, i, name);
                if (found == std::string_view::npos) {
                    i = html.size();
                } else {
                    auto close = html.find('>', found);
                    i = close == std::string_view::npos ? html.size() : close + 1;
                }
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            push_ascii(c);
            ++i;
            continue;
        }
        std::size_t offset = i;
        char32_t code_point = next_scalar(html, offset);
        push(code_point);
        i = offset;
    }

    std::string result;
    result.reserve(m_out.size());
    int blank_lines = 0;
    std::size_t start = 0;
    // With <= an empty m_out, or the empty piece after a final line break, still gets its turn;
    // the loop ends at the break below.
    while (start <= m_out.size()) {
        auto newline = m_out.find('\n', start);
        auto line
            = std::string_view(m_out).substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        auto trimmed_end = line.size();
        while (trimmed_end > 0) {
            std::size_t back = trimmed_end - 1;
            // Steps back over UTF-8 continuation bytes to the start of the last character, so
            // white space of several bytes is recognised and removed whole.
            while (back > 0 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80)
                --back;
            std::size_t probe = back;
            if (!is_white_space(next_scalar(line, probe)))
                break;
            trimmed_end = back;
        }
        line = line.substr(0, trimmed_end);
        if (!line.empty()) {
            result += line;
            result += '\n';
            blank_lines = 0;
        } else {
            // The first blank line of a run is kept. <p>a</p><p>b</p> leaves two line breaks
            // between a and b, hence one blank line, while a<br>b has none.
            if (blank_lines == 0)
                result += '\n';
            ++blank_lines;
        }
        if (newline == std::string::npos)
            break;
        start = newline + 1;
    }
    return std::string(trim_white_space(result));
}

} // namespace

std::string feed_html_to_text(std::string_view html)
{
    // A new Converter for each call, because run does not reset the output, the <pre> depth or the
    // cell count.
    return Converter().run(html);
}

} // namespace Quill
