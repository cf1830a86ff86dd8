/*
 * Turns the result pages of four search engines into lists of title, link and snippet by plain
 * text search. Three engines share one block loop: their entry functions supply a rule set, and
 * the loop walks from marker to marker, narrowing each block to heading, anchor and snippet
 * element. DuckDuckGo has its own loop, which goes from one title link to the next. The helpers
 * that cut out HTML return views into the page text, so the page must outlive them, while the
 * finished results own their strings. There is no shared mutable state, so calls may come in any
 * order.
 */
#include "agent/web/SearchParse.h"

#include "agent/web/PageText.h"
#include "common/Crypto.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <cstring>
#include <fmt/format.h>

namespace Quill {

namespace {

// Finds a marker over a whole page with the C library's memmem, which skips ahead much faster than a search that
// stops at every "<".
std::size_t find_in_page(std::string_view page, std::string_view marker, std::size_t from)
{
    // Past the end, the subtraction below would wrap to a huge length and memmem would read
    // outside the page. A start equal to the size is fine: it searches zero bytes.
    if (from > page.size())
        return std::string_view::npos;
    auto const* hit = ::memmem(page.data() + from, page.size() - from, marker.data(), marker.size());
    return hit ? static_cast<std::size_t>(static_cast<char const*>(hit) - page.data()) : std::string_view::npos;
}

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What differs between the engines that share the block loop: the text that opens a block, the
// heading element that holds the title link, where the snippet sits and how the link is made
// usable.
struct BlockRules {
    std::string_view marker;
    std::string_view title_tag;
    // Classes tried in order; none: the first p element.
    std::vector<std::string_view> snippet_classes;
    // Absolutize completes a link with the engine's origin; Bing unpacks the target from a
    // tracking link and never reads the origin.
    enum class Link {
        Absolutize,
        Bing,
    } link { Link::Absolutize };
};

// Walks the page block by block until `limit` results are collected. A block without a heading,
// anchor or title text is skipped and does not count towards the limit; a missing snippet only
// leaves that field empty.
std::vector<SearchResult> parse_marker_blocks(
    std::string_view page, BlockRules const& rules, std::string_view origin, std::size_t limit)
{
    std::vector<SearchResult> results;
    std::size_t position = 0;
    while (results.size() < limit) {
        auto found = find_marker_block(page, rules.marker, position);
        if (!found)
            break;
        auto [begin, end] = *found;
        // Moved on before any of the checks below can `continue`, otherwise a skipped block would
        // be found again without end.
        position = end;
        auto block = page.substr(begin, end - begin);
        auto heading = tag_inner_html(block, rules.title_tag);
        if (!heading)
            continue;
        auto anchor = first_anchor(*heading);
        if (!anchor)
            continue;
        auto title = collapse_whitespace(anchor->text);
        if (title.empty())
            continue;
        std::optional<std::string_view> source;
        if (rules.snippet_classes.empty()) {
            source = tag_inner_html(block, "p");
        } else {
            for (auto name : rules.snippet_classes) {
                // The assignment is intended: the first class whose element is found wins, even
                // when that element is empty, because the test is on the optional and not on its
                // text.
                if ((source = class_element_inner(block, name)))
                    break;
            }
        }
        auto snippet = source ? collapse_whitespace(page_html_to_text(*source)) : std::string();
        std::string link;
        // A link that carries no decodable target is kept exactly as it stands in the page.
        if (rules.link == BlockRules::Link::Bing)
            link = decode_bing_link(anchor->href).value_or(anchor->href);
        else
            link = absolutize_result_url(origin, anchor->href);
        results.push_back(SearchResult { std::move(title), std::move(link), clip_snippet(snippet) });
    }
    return results;
}

} // namespace

std::string encode_search_query(std::string_view query)
{
    return form_urlencode(query);
}

std::optional<std::pair<std::size_t, std::size_t>> find_marker_block(
    std::string_view page, std::string_view marker, std::size_t from)
{
    // An empty marker would match at `from` itself and give a block of no length, so a caller that
    // continues at the block's end would never advance.
    if (marker.empty() || from > page.size())
        return std::nullopt;
    auto begin = find_in_page(page, marker, from);
    if (begin == std::string_view::npos)
        return std::nullopt;
    // Starting behind the first marker keeps it from matching itself. With the marker "ab" and the
    // page "xabcabd", the block is [1, 4), and the next call from 4 gives [4, 7).
    auto next = find_in_page(page, marker, begin + marker.size());
    return std::pair { begin, next == std::string_view::npos ? page.size() : next };
}

std::optional<std::string_view> tag_inner_html(std::string_view fragment, std::string_view tag)
{
    // The opening is matched without its ">", so a heading with attributes is found too.
    auto open = fragment.find(fmt::format("<{}", tag));
    if (open == std::string_view::npos)
        return std::nullopt;
    auto open_end = fragment.find('>', open);
    if (open_end == std::string_view::npos)
        return std::nullopt;
    auto close = fragment.find(fmt::format("</{}>", tag), open_end + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return fragment.substr(open_end + 1, close - open_end - 1);
}

std::optional<std::string> html_attr_value(std::string_view tag, std::string_view name)
{
    auto prefix = fmt::format("{}=\"", name);
    auto at = tag.find(prefix);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto start = at + prefix.size();
    auto end = tag.find('"', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(tag.substr(start, end - start));
}

std::optional<Anchor> first_anchor(std::string_view fragment)
{
    auto open = fragment.find("<a ");
    if (open == std::string_view::npos)
        return std::nullopt;
    auto open_end = fragment.find('>', open);
    if (open_end == std::string_view::npos)
        return std::nullopt;
    // Only the opening tag is passed on, so an href further into the anchor's content cannot be
    // taken for its own.
    auto href = html_attr_value(fragment.substr(open, open_end - open), "href");
    if (!href)
        return std::nullopt;
    auto close = fragment.find("</a>", open_end + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return Anchor { std::move(*href), page_html_to_text(fragment.substr(open_end + 1, close - open_end - 1)) };
}

std::optional<std::string_view> class_element_inner(std::string_view block, std::string_view name)
{
    // The closing quote is left out of the pattern so that further classes may follow: "fz-mid"
    // also finds class="fz-mid clearfix".
    auto at = block.find(fmt::format("class=\"{}", name));
    if (at == std::string_view::npos)
        return std::nullopt;
    // The class may stand behind other attributes, so the element's start is looked for backwards,
    // and its name is then read from there to know which closing tag ends it.
    auto open = block.rfind('<', at);
    if (open == std::string_view::npos)
        return std::nullopt;
    auto name_end = open + 1;
    while (name_end < block.size() && is_ascii_alphanumeric(block[name_end]))
        ++name_end;
    auto tag = block.substr(open + 1, name_end - open - 1);
    if (tag.empty())
        return std::nullopt;
    auto open_end = block.find('>', open);
    if (open_end == std::string_view::npos)
        return std::nullopt;
    auto close = block.find(fmt::format("</{}>", tag), open_end + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return block.substr(open_end + 1, close - open_end - 1);
}

std::string absolutize_result_url(std::string_view origin, std::string_view href)
{
    auto trimmed = trim_white_space(href);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    // Must be tested before the single slash, which would also match and put the origin in front
    // of a link that already names its host.
    if (trimmed.starts_with("//"))
        return fmt::format("https:{}", trimmed);
    if (trimmed.starts_with("/"))
        return fmt::format("{}{}", origin, trimmed);
    // Any other relative link is read as the browser would read it on the result page at the origin's root.
    if (auto base = Url::parse(fmt::format("{}/", origin))) {
        if (auto resolved = base->resolve(trimmed))
            return resolved->serialize();
    }
    // Reached only when the origin does not parse or the link does not resolve against it.
    return fmt::format("{}/{}", origin, trimmed);
}

std::optional<std::string> decode_bing_link(std::string_view href)
{
    auto at = href.find("u=a1");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto start = at + 4;
    auto end = start;
    // Stops at the first character outside the base64url alphabet, which is where the next
    // parameter begins. "u=a1aHR0cA&x=1" hands "aHR0cA" to the decoder and yields "http".
    while (end < href.size() && (is_ascii_alphanumeric(href[end]) || href[end] == '-' || href[end] == '_'))
        ++end;
    // Length, prefix and UTF-8 are checked because the marker can also turn up by chance in an
    // ordinary link; the caller then falls back to the raw href.
    auto decoded = base64url_decode(href.substr(start, end - start), false);
    if (!decoded || decoded->size() < 4 || !decoded->starts_with("http") || !is_valid_utf8(*decoded))
        return std::nullopt;
    return std::move(*decoded);
}

std::string clip_snippet(std::string_view snippet)
{
    return truncate_with_ellipsis(snippet, SNIPPET_LIMIT, "…");
}

std::vector<SearchResult> parse_sogou_results(std::string_view page, std::string_view origin, std::size_t limit)
{
    static BlockRules const rules { "<div class=\"vrwrap\"", "h3", { "fz-mid", "str-text-info" } };
    return parse_marker_blocks(page, rules, origin, limit);
}

std::vector<SearchResult> parse_360_results(std::string_view page, std::string_view origin, std::size_t limit)
{
    static BlockRules const rules { "<li class=\"res-list\"", "h3", { "res-list-summary", "res-desc" } };
    return parse_marker_blocks(page, rules, origin, limit);
}

std::vector<SearchResult> parse_bing_results(std::string_view page, std::size_t limit)
{
    // The empty class list selects the first p element as the snippet, and the Bing link kind is
    // why an empty origin can be passed below.
    static BlockRules const rules { "<li class=\"b_algo\"", "h2", {}, BlockRules::Link::Bing };
    return parse_marker_blocks(page, rules, {}, limit);
}

// Looks for the title link's class name instead of whole blocks. An unclosed title tag or anchor
// ends the scan and keeps what was collected so far, whereas an entry with an empty link or title
// is merely left out.
std::vector<SearchResult> parse_duckduckgo_results(std::string_view page, std::size_t limit)
{
    std::vector<SearchResult> results;
    std::size_t position = 0;
    while (results.size() < limit) {
        auto match = find_in_page(page, "result__a", position);
        if (match == std::string_view::npos)
            break;
        auto tag_end = page.find('>', match);
        if (tag_end == std::string_view::npos)
            break;
        // The href may come before the class attribute, so the whole tag is taken, from the "<" in
        // front of the match.
        auto tag_start = page.rfind('<', match);
        tag_start = tag_start == std::string_view::npos ? 0 : tag_start;
        auto href = html_attr_value(page.substr(tag_start, tag_end - tag_start), "href").value_or("");
        std::string link;
        // Tested first because a redirect link can itself begin with "//", and its real target is
        // the parameter.
        if (auto uddg = href.find("uddg="); uddg != std::string::npos) {
            auto value = std::string_view(href).substr(uddg + 5);
            // Cut at "&" before decoding, since the decoded target may contain an "&" of its own:
            // "a%26b&rut=1" gives "a&b".
            link = form_urldecode_value(value.substr(0, value.find('&')));
        } else if (href.starts_with("//")) {
            link = fmt::format("https:{}", href);
        } else {
            link = href;
        }
        auto title_end = page.find("</a>", tag_end + 1);
        if (title_end == std::string_view::npos)
            break;
        auto title = collapse_whitespace(page_html_to_text(page.substr(tag_end + 1, title_end - tag_end - 1)));
        std::string snippet;
        if (auto mark = page.find("result__snippet", tag_end + 1); mark != std::string_view::npos) {
            if (auto open_end = page.find('>', mark); open_end != std::string_view::npos) {
                if (auto close = page.find("</a>", open_end + 1); close != std::string_view::npos)
                    snippet = collapse_whitespace(page_html_to_text(page.substr(open_end + 1, close - open_end - 1)));
            }
        }
        if (!link.empty() && !title.empty())
            results.push_back(SearchResult { std::move(title), std::move(link), std::move(snippet) });
        // Continues behind the opening tag, so each pass moves forward whether or not a result was
        // added.
        position = tag_end + 1;
    }
    return results;
}

} // namespace Quill
