#pragma once

#include "common/Url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// Reading the icon declarations of a page's HTML without building a document: one linear scan for the tags, a
// small reader for their attributes, and the ranking by closeness to 64 pixels.

// The texts of all tags of a four-letter name (given in lower case), in document order: from "<" followed by the
// name (any ASCII case) and a tab, line feed, form feed, carriage return, space, "/" or ">", up to the next ">" (not
// included) or the end of the text. Comments, scripts and quotes are not special. The views point into `html`.
std::vector<std::string_view> html_find_tags(std::string_view html, std::string_view name);

struct TagAttribute {
    // ASCII letters in lower case.
    std::string name;
    // As written (no entity decoding); none for an attribute without "=".
    std::optional<std::string_view> value;
    bool operator==(TagAttribute const&) const = default;
};

// The attributes of one tag text, in order. The tag name runs to the first white space; a value is quoted by " or '
// (to the same quote or the end) or runs to the next white space; a lone "=" is skipped.
std::vector<TagAttribute> parse_tag_attributes(std::string_view tag);

// One token of a `sizes` value, already in lower case: "WxH" with each side a decimal of the signed 32-bit range
// (an optional sign, blanks around allowed); the larger side. Anything else is none.
std::optional<std::int32_t> parse_icon_size(std::string_view token);

// The size every icon is measured against.
inline constexpr std::int32_t IDEAL_ICON_SIZE = 64;
// The score of an SVG icon or of sizes "any": before every sized icon.
inline constexpr std::int32_t SCALABLE_ICON_SCORE = -1;
// The score of a mask icon: after every icon of a usual size.
inline constexpr std::int32_t MASK_ICON_SCORE = 1073741823;

// The score of one icon declaration from its lower-cased `rel`, its `type` and its `sizes` (absent: empty).
// Lower is better: -1 for a scalable icon, else the distance between its size and 64 (180 for an apple-touch-icon
// without a usable size, 32 for any other), then MASK_ICON_SCORE for a mask icon whatever came before.
std::int32_t icon_score(std::string_view rel_lower, std::string_view type, std::string_view sizes);

// The page's base for relative links: the first "base" tag whose first href, trimmed, resolves against the response
// URL to an http or https URL; else the response URL.
Url icon_base_url(std::string_view html, Url const& response_url);

// The absolute icon URLs a page declares through its "link" tags, best first, each once (at its best place): by
// score, and among equal scores the later tag first. Tags without an icon `rel` or a usable `href` (empty, data:,
// or resolving to neither http nor https) are passed over.
std::vector<std::string> ranked_icon_urls(std::string_view html, Url const& response_url);

// The URL joined with "/favicon.ico", or nothing when the join fails.
std::vector<std::string> favicon_fallback(Url const& url);

} // namespace Quill
