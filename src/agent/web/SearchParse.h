#pragma once

// Results cut out of the four search engines' ordinary result pages with fixed text markers (no HTML parser: the
// pages change often and a marker either matches or not). Every routine works on the page text as read and never
// fails; what it cannot find it leaves out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

struct SearchResult {
    std::string title;
    std::string url;
    // May be empty.
    std::string snippet;

    bool operator==(SearchResult const&) const = default;
};

// The query as the value of a form pair: letters, digits and "*-._" kept, a blank as "+", every other byte as
// "%XX".
std::string encode_search_query(std::string_view query);

// The block that starts at the first `marker` at or after `from` and runs to the next marker (searched after the
// end of the first one) or to the end of the page: [begin, end).
std::optional<std::pair<std::size_t, std::size_t>> find_marker_block(
    std::string_view page, std::string_view marker, std::size_t from);

// The inner HTML of the first element whose opening text begins with "<" + tag, up to the first "</tag>".
std::optional<std::string_view> tag_inner_html(std::string_view fragment, std::string_view tag);

// The value of a double-quoted attribute: the text after the first `name="` up to the next quote.
std::optional<std::string> html_attr_value(std::string_view tag, std::string_view name);

struct Anchor {
    std::string href;
    // The anchor's inner HTML as plain text.
    std::string text;
};
// The first "<a " of the fragment with a double-quoted href and a closing "</a>".
std::optional<Anchor> first_anchor(std::string_view fragment);

// The inner HTML of the element whose class attribute begins with `name` (the first `class="name`), up to the
// first closing tag of that element's name.
std::optional<std::string_view> class_element_inner(std::string_view block, std::string_view name);

// An engine link made absolute: absolute links stay, "//…" gets "https:", "/…" and other relative links are
// resolved against the engine's origin.
std::string absolutize_result_url(std::string_view origin, std::string_view href);

// The address a Bing click-tracking link carries after "u=a1" as unpadded base64url, when it decodes to UTF-8
// text beginning with "http".
std::optional<std::string> decode_bing_link(std::string_view href);

inline constexpr std::size_t SNIPPET_LIMIT = 160;
// More than 160 characters: the first 160 and "…".
std::string clip_snippet(std::string_view snippet);

std::vector<SearchResult> parse_sogou_results(std::string_view page, std::string_view origin, std::size_t limit);
std::vector<SearchResult> parse_360_results(std::string_view page, std::string_view origin, std::size_t limit);
std::vector<SearchResult> parse_bing_results(std::string_view page, std::size_t limit);
std::vector<SearchResult> parse_duckduckgo_results(std::string_view page, std::size_t limit);

} // namespace Quill
