/*
 * Finds the icons a page declares and orders their addresses from best to worst. ranked_icon_urls
 * first settles the base address, then scans for link tags, reads their attributes, drops those
 * that declare no usable icon, scores the rest and removes duplicates. The scan is a plain pass
 * over the text, with no document tree, and its tags are views into the html, which has to outlive
 * them. A lower score is better. favicon_fallback stands apart and gives the conventional address
 * at the site's root.
 */
#include "sites/IconScan.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace Quill {

namespace {

char ascii_lower_char(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keeps a search for link from matching a longer name such as linker.
bool tag_name_ends(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// The byte length of the character at `at` (ill-formed bytes count one each).
std::size_t character_length(std::string_view text, std::size_t at)
{
    if (static_cast<unsigned char>(text[at]) < 0x80)
        return 1;
    auto next = at;
    (void)next_scalar(text, next);
    return next - at;
}

// The byte length of the white space character at `at`, 0 when the character there is none.
std::size_t white_space_length(std::string_view text, std::size_t at)
{
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
        return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
    auto next = at;
    return is_white_space(next_scalar(text, next)) ? next - at : 0;
}

void skip_white_space(std::string_view text, std::size_t& at)
{
    while (at < text.size()) {
        auto length = white_space_length(text, at);
        if (!length)
            return;
        at += length;
    }
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix_lower)
{
    if (text.size() < prefix_lower.size())
        return false;
    for (std::size_t index = 0; index < prefix_lower.size(); ++index) {
        if (ascii_lower_char(text[index]) != prefix_lower[index])
            return false;
    }
    return true;
}

bool is_web_scheme(Url const& url)
{
    return url.scheme() == "http" || url.scheme() == "https";
}

// The attributes one icon declaration is read by, each the last valued one of its name.
struct LinkAttributes {
    std::optional<std::string_view> rel;
    std::optional<std::string_view> href;
    std::optional<std::string_view> type;
    std::optional<std::string_view> sizes;
};

LinkAttributes link_attributes(std::string_view tag)
{
    LinkAttributes link;
    for (auto const& attribute : parse_tag_attributes(tag)) {
        // A bare rel after rel="icon" leaves the earlier value in place; an empty rel="" has a
        // value and replaces it.
        if (!attribute.value)
            continue;
        if (attribute.name == "rel")
            link.rel = attribute.value;
        else if (attribute.name == "href")
            link.href = attribute.value;
        else if (attribute.name == "type")
            link.type = attribute.value;
        else if (attribute.name == "sizes")
            link.sizes = attribute.value;
    }
    return link;
}

bool declares_icon(std::string_view rel_lower)
{
    // These two match as substrings, so apple-touch-icon-precomposed counts, while icon has to be
    // a whole word: "shortcut icon" passes, "iconic" does not.
    if (rel_lower.find("apple-touch-icon") != std::string_view::npos
        || rel_lower.find("mask-icon") != std::string_view::npos)
        return true;
    return std::ranges::any_of(split_white_space(rel_lower), [](std::string_view token) { return token == "icon"; });
}

struct IconCandidate {
    std::size_t ordinal { 0 };
    std::int32_t score { 0 };
    std::string url;
};

} // namespace

std::vector<std::string_view> html_find_tags(std::string_view html, std::string_view name)
{
    std::vector<std::string_view> tags;
    std::size_t at = 0;
    while (true) {
        at = html.find('<', at);
        if (at == std::string_view::npos)
            break;
        // If the name would reach the end of the text, a later "<" leaves it even less room, so
        // the search ends.
        auto after_name = at + 1 + name.size();
        if (after_name >= html.size())
            break;
        if (!starts_with_ignoring_ascii_case(html.substr(at + 1), name) || !tag_name_ends(html[after_name])) {
            // One step only, so that in "<<link" the second bracket is still tried.
            ++at;
            continue;
        }
        auto end = html.find('>', after_name);
        if (end == std::string_view::npos) {
            tags.push_back(html.substr(at));
            break;
        }
        tags.push_back(html.substr(at, end - at));
        at = end + 1;
    }
    return tags;
}

// Walks the tag once, with the position moving only forward. For example <link rel=icon
// href='/a.png' gives rel with icon and href with /a.png. Names are lowered, values are left as
// written.
std::vector<TagAttribute> parse_tag_attributes(std::string_view tag)
{
    std::vector<TagAttribute> attributes;
    std::size_t at = 0;
    while (at < tag.size() && !white_space_length(tag, at))
        at += character_length(tag, at);
    while (at < tag.size()) {
        while (at < tag.size()) {
            if (tag[at] == '/')
                ++at;
            else if (auto length = white_space_length(tag, at))
                at += length;
            else
                break;
        }
        if (at == tag.size())
            break;
        auto name_start = at;
        while (at < tag.size() && tag[at] != '/' && tag[at] != '=' && !white_space_length(tag, at))
            at += character_length(tag, at);
        // Only "=" can leave the name empty here; without the step past it the loop would not end.
        if (at == name_start) {
            // A lone "=": nothing can start here.
            ++at;
            continue;
        }
        TagAttribute attribute { ascii_lower(tag.substr(name_start, at - name_start)), std::nullopt };
        skip_white_space(tag, at);
        if (at < tag.size() && tag[at] == '=') {
            ++at;
            skip_white_space(tag, at);
            if (at < tag.size() && (tag[at] == '"' || tag[at] == '\'')) {
                auto quote = tag[at++];
                auto end = tag.find(quote, at);
                // An unclosed quote takes the rest of the tag, and the minimum below then keeps
                // the position at its end: in a tag of 20 bytes, 20 and not 21.
                if (end == std::string_view::npos)
                    end = tag.size();
                attribute.value = tag.substr(at, end - at);
                at = std::min(end + 1, tag.size());
            } else {
                auto value_start = at;
                // A slash does not end an unquoted value, or href=/a/b.png would break at its
                // first character.
                while (at < tag.size() && !white_space_length(tag, at))
                    at += character_length(tag, at);
                attribute.value = tag.substr(value_start, at - value_start);
            }
        }
        attributes.push_back(std::move(attribute));
    }
    return attributes;
}

// Takes the longer side: "16x32" gives 32. Only a small x separates the sides, so icon_score
// lowers the text first.
std::optional<std::int32_t> parse_icon_size(std::string_view token)
{
    auto cross = token.find('x');
    if (cross == std::string_view::npos)
        return std::nullopt;
    auto side = [](std::string_view text) -> std::optional<std::int32_t> {
        auto number = parse_decimal_i64(trim_white_space(text));
        // Checked before the cast, which would otherwise turn a number beyond 32 bits into a
        // different one.
        if (!number || *number < std::numeric_limits<std::int32_t>::min()
            || *number > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(*number);
    };
    auto width = side(token.substr(0, cross));
    auto height = side(token.substr(cross + 1));
    if (!width || !height)
        return std::nullopt;
    return std::max(*width, *height);
}

// Gives the distance from IDEAL_ICON_SIZE, the same above as below it, unless a fixed score
// applies. The mask test comes first, so an SVG mask icon gets MASK_ICON_SCORE.
std::int32_t icon_score(std::string_view rel_lower, std::string_view type, std::string_view sizes)
{
    if (rel_lower.find("mask-icon") != std::string_view::npos)
        return MASK_ICON_SCORE;
    if (ascii_lower(type).find("svg") != std::string::npos)
        return SCALABLE_ICON_SCORE;
    auto sizes_lower = ascii_lower(trim_white_space(sizes));
    if (sizes_lower == "any")
        return SCALABLE_ICON_SCORE;
    std::optional<std::int32_t> size;
    // The largest readable size counts: "16x16 48x48" is scored as 48, and unreadable words are
    // passed over.
    for (auto token : split_white_space(sizes_lower)) {
        if (auto each = parse_icon_size(token); each && (!size || *each > *size))
            size = each;
    }
    if (!size)
        size = rel_lower.find("apple-touch-icon") != std::string_view::npos ? 180 : 32;
    // A size far below zero would put the distance beyond the 32-bit range: it stays at the largest score.
    auto distance = std::abs(static_cast<std::int64_t>(*size) - IDEAL_ICON_SIZE);
    return static_cast<std::int32_t>(std::min<std::int64_t>(distance, std::numeric_limits<std::int32_t>::max()));
}

Url icon_base_url(std::string_view html, Url const& response_url)
{
    // The first base tag that yields a web address wins; one without a filled href, or with
    // another scheme, is passed over. Relative values work because they resolve against the
    // response's address.
    for (auto tag : html_find_tags(html, "base")) {
        auto attributes = parse_tag_attributes(tag);
        auto href = std::ranges::find(attributes, std::string("href"), &TagAttribute::name);
        if (href == attributes.end() || !href->value)
            continue;
        auto trimmed = trim_white_space(*href->value);
        if (trimmed.empty())
            continue;
        if (auto base = response_url.resolve(trimmed); base && is_web_scheme(*base))
            return std::move(*base);
    }
    return response_url;
}

std::vector<std::string> ranked_icon_urls(std::string_view html, Url const& response_url)
{
    auto base = icon_base_url(html, response_url);
    std::vector<IconCandidate> candidates;
    auto links = html_find_tags(html, "link");
    for (std::size_t ordinal = 0; ordinal < links.size(); ++ordinal) {
        auto link = link_attributes(links[ordinal]);
        if (!link.rel || !link.href)
            continue;
        auto rel = ascii_lower(*link.rel);
        if (!declares_icon(rel))
            continue;
        auto href = trim_white_space(*link.href);
        if (href.empty() || starts_with_ignoring_ascii_case(href, "data:"))
            continue;
        auto icon = base.resolve(href);
        if (!icon || !is_web_scheme(*icon))
            continue;
        candidates.push_back(
            { ordinal, icon_score(rel, link.type.value_or(""), link.sizes.value_or("")), icon->serialize() });
    }
    std::ranges::stable_sort(candidates, [](IconCandidate const& a, IconCandidate const& b) {
        // On equal scores the later tag goes first: two 32x32 icons at ordinals 0 and 2 come out
        // as 2, 0.
        return a.score != b.score ? a.score < b.score : a.ordinal > b.ordinal;
    });
    std::vector<std::string> urls;
    // Holds views of the candidates' strings, so it is filled after the sort, which moves them,
    // and the addresses are copied out rather than moved. The first of several equal addresses is
    // the best scored one.
    std::unordered_set<std::string_view> seen;
    for (auto const& candidate : candidates) {
        if (seen.insert(candidate.url).second)
            urls.push_back(candidate.url);
    }
    return urls;
}

std::vector<std::string> favicon_fallback(Url const& url)
{
    // The leading slash resolves at the root, so the page's own path plays no part. An address
    // that cannot be resolved gives an empty list.
    auto joined = url.resolve("/favicon.ico");
    if (!joined)
        return {};
    return { joined->serialize() };
}

} // namespace Quill
