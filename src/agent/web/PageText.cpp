#include "agent/web/PageText.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <vector>

namespace Quill {

namespace {

// Removes every `open`…`close` block (ASCII case ignored), each replaced by one blank; an open without a close
// cuts the text there. A removed block leaves a blank, which no later match can span, so the scan goes on after
// it and equals removing the first block again and again.
std::string remove_blocks(std::string_view text, std::string_view open, std::string_view close)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (true) {
        auto start = find_ignoring_ascii_case(text, open, position);
        if (start == std::string_view::npos) {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, start - position));
        auto end = find_ignoring_ascii_case(text, close, start);
        if (end == std::string_view::npos)
            return out;
        out.push_back(' ');
        position = end + close.size();
    }
}

// Comments: while the first "<!--" comes before the first "-->", that span becomes one blank; a "-->" ahead of
// every "<!--" ends the removal.
std::string remove_comments(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (true) {
        auto open = text.find("<!--", position);
        auto close = text.find("-->", position);
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, open - position));
        out.push_back(' ');
        position = close + 3;
    }
}

constexpr std::array<std::string_view, 9> LINE_ENDS
    = { "</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</tr>", "<br", "</section>" };

// The nine line ends become line breaks and tags are dropped, in one walk. No two of the texts can overlap and a
// line break matches none of them, so replacing them all at once equals replacing them one after the other; a
// replaced text inside a tag is dropped with the tag (its "<" and ">" are gone, so it neither opens nor closes).
std::string line_breaks_without_tags(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    std::size_t position = 0;
    while (position < text.size()) {
        char c = text[position];
        if (c == '<') {
            bool replaced = false;
            for (auto end : LINE_ENDS) {
                if (text.substr(position, end.size()) == end) {
                    if (!in_tag)
                        out.push_back('\n');
                    position += end.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced)
                continue;
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            // Copy the run up to the next tag character at once.
            auto next = text.find_first_of("<>", position);
            if (next == std::string_view::npos)
                next = text.size();
            out.append(text.substr(position, next - position));
            position = next;
            continue;
        }
        ++position;
    }
    return out;
}

struct Entity {
    std::string_view text;
    std::string_view replacement;
};
constexpr std::array<Entity, 6> ENTITIES = { {
    { "&nbsp;", " " },
    { "&lt;", "<" },
    { "&gt;", ">" },
    { "&quot;", "\"" },
    { "&#39;", "'" },
    { "&amp;", "&" },
} };

// The six entities, each decoded once. Every entity runs from "&" to the next ";" with neither inside, so no two
// occurrences overlap, and no replacement produces a character of any entity: one walk equals the six passes.
std::string decode_entities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (true) {
        auto amp = text.find('&', position);
        if (amp == std::string_view::npos) {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, amp - position));
        bool decoded = false;
        for (auto const& entity : ENTITIES) {
            if (text.substr(amp, entity.text.size()) == entity.text) {
                out.append(entity.replacement);
                position = amp + entity.text.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            out.push_back('&');
            position = amp + 1;
        }
    }
}

std::optional<std::string> script_target(std::string_view page, std::string_view pattern)
{
    auto at = page.find(pattern);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto start = at + pattern.size();
    auto end = page.find(pattern.back(), start);
    if (end == std::string_view::npos)
        return std::nullopt;
    auto target = trim_white_space(page.substr(start, end - start));
    if (target.size() < 4 || !target.starts_with("http"))
        return std::nullopt;
    return std::string(target);
}

} // namespace

std::string url_host(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    auto rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (rest.starts_with('[')) {
        auto close = rest.find(']', 1);
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool is_private_host(std::string_view host)
{
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    auto lower = ascii_lower(host);
    if (lower == "localhost" || lower.ends_with(".localhost"))
        return true;
    if (lower == "0.0.0.0" || lower == "::1")
        return true;
    std::vector<unsigned> numbers;
    std::string_view rest = lower;
    while (true) {
        auto dot = rest.find('.');
        auto piece = rest.substr(0, dot);
        auto digits = piece.starts_with('+') ? piece.substr(1) : piece;
        bool numeric
            = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            // Leading zeros read as a decimal number does ("010" is 10).
            auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
            unsigned value = 0;
            for (char c : significant.substr(0, 4))
                value = value * 10 + static_cast<unsigned>(c - '0');
            if (significant.size() <= 3 && value <= 255)
                numbers.push_back(value);
        }
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers.size() != 4)
        return false;
    auto a = numbers[0];
    auto b = numbers[1];
    return a == 10 || a == 127 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || (a == 169 && b == 254);
}

std::optional<std::string> find_page_redirect(std::string_view page)
{
    for (auto pattern : { "location.replace(\"", "location.replace('", "location.href=\"", "location.href='" }) {
        if (auto target = script_target(page, pattern))
            return target;
    }
    bool refresh = find_ignoring_ascii_case(page, "http-equiv=\"refresh\"", 0) != std::string_view::npos
        || find_ignoring_ascii_case(page, "http-equiv='refresh'", 0) != std::string_view::npos;
    if (!refresh)
        return std::nullopt;
    auto at = find_ignoring_ascii_case(page, "url=", 0);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = page.substr(at + 4);
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\''))
        rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("\"'>"));
    auto target = trim_white_space(rest);
    if (target.size() < 4 || !target.starts_with("http"))
        return std::nullopt;
    return std::string(target);
}

std::string page_html_to_text(std::string_view html)
{
    auto without_scripts = remove_blocks(html, "<script", "</script>");
    auto without_styles = remove_blocks(without_scripts, "<style", "</style>");
    auto without_comments = remove_comments(without_styles);
    auto text = decode_entities(line_breaks_without_tags(without_comments));

    std::string out;
    out.reserve(text.size());
    bool taken_any = false;
    bool last_empty = false;
    std::string_view rest = text;
    while (true) {
        auto end = rest.find('\n');
        auto line = trim_white_space(rest.substr(0, end));
        if (!line.empty() || (taken_any && !last_empty)) {
            if (taken_any)
                out.push_back('\n');
            out.append(line);
            taken_any = true;
            last_empty = line.empty();
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::string(trim_white_space(out));
}

std::size_t without_cut_sequence(std::string_view body)
{
    auto size = body.size();
    // Walk back over at most three continuation bytes to the lead byte of the last sequence.
    std::size_t back = 0;
    while (back < 3 && back < size && (static_cast<unsigned char>(body[size - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back == size)
        return size;
    auto lead = static_cast<unsigned char>(body[size - 1 - back]);
    std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && back + 1 < needed)
        return size - back - 1;
    return size;
}

} // namespace Quill
