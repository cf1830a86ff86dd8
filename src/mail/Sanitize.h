#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// A message's HTML made safe to show: the cleaned markup and how many remote images stay hidden because remote
// images were not allowed: image sources taken out, and the remote pictures of style attributes (`style_pictures`)
// that the page's policy blocks.
struct SanitizedHtml {
    std::string html;
    std::int64_t blocked_images { 0 };
    // The markup would have cost more than MailHtmlLimits allow: `html` is the message's readable text instead, under
    // a line that says why.
    bool simplified { false };
};

// The complete page the mail view loads, with the count of blocked images.
struct RenderedMail {
    std::string page;
    std::int64_t blocked_images { 0 };
    bool simplified { false };
};

// What showing one message may build, whatever its markup makes the parser do. Small markup can make an HTML parser
// build a great deal: formatting elements left open are re-opened in every later paragraph, so a few kilobytes of
// open <b> tags followed by short paragraphs become millions of elements. Past either limit the page shows the
// message's text (html_to_text) under the line "这封邮件的排版过于复杂，无法安全显示，下面只列出它的文字。".
struct MailHtmlLimits {
    // Bytes the parser holds at once (its tree, its stacks, its copies). At the stored maximum of 1 MiB, the sample
    // newsletter repeated needs about 12 MiB and the densest ordinary markup (bare short paragraphs) about 111 MiB.
    std::uint64_t parse_bytes { 192ull * 1024 * 1024 };
    // Bytes of cleaned markup, and elements written, in the page.
    std::uint64_t page_bytes { 16ull * 1024 * 1024 };
    std::uint64_t page_elements { 1'000'000 };
};

inline constexpr std::string_view MAIL_HTML_SIMPLIFIED_NOTE
    = "这封邮件的排版过于复杂，无法安全显示，下面只列出它的文字。";

// The raw HTML of a message parsed as browsers parse a page (its html, head and body tags dropped, their content
// kept), walked through the allow-lists of elements and attributes, and serialised again. Links and image sources
// must be absolute http, https or mailto URLs; image sources stay only when `remote` is true (cid: ones never).
// Never fails: broken markup is repaired by the parser.
SanitizedHtml sanitize_mail_html(std::string_view raw_html, bool remote, MailHtmlLimits const& limits = {});

// sanitize_mail_html wrapped in a page whose Content-Security-Policy allows no script, font, media, form or base
// URL, inline styles only, and images from http and https only when `remote` is true.
RenderedMail render_document(std::string_view raw_html, bool remote, MailHtmlLimits const& limits = {});

// What remains of an img element's source that passed the URL rule: nothing for a cid: source, nothing (and one
// more blocked image) when remote images are not allowed, else the value unchanged.
std::optional<std::string_view> img_src_filter(std::string_view source, bool remote, std::int64_t& blocked_images);

// What one style attribute asks the engine to fetch as pictures, read as CSS (escapes resolved, comments dropped).
// Only properties that draw a picture count, each through its winning declaration (the last one, an !important one
// before any other); a declaration the engine would drop (a broken address or string, a block in its value) counts
// nothing and overrides nothing. An address counts when it is absolute http or https, or scheme-relative.
// The engine fetches a list picture for every element that declares one, list item or not.
struct StylePictures {
    // Backgrounds, border and mask images, generated content, the cursor, the float shape and the list picture.
    std::int64_t remote { 0 };
    // display: none; the element and everything inside it get no box, so none of their pictures is fetched.
    bool hidden { false };
};
StylePictures style_pictures(std::string_view style);

// How deep elements may nest before the parser sees them. Deeper start tags (and the end tags that would close them)
// are left out of the markup handed to the parser: the parser's scope checks walk the whole stack of open elements,
// so a message of nested tags would otherwise cost time quadratic in its size, and freeing the tree recurses once per
// level.
inline constexpr std::size_t MAIL_HTML_MAX_NESTING = 512;

// How many formatting elements (b, i, font, em and the like) may be open at once before the parser sees them. The
// parser re-opens every open formatting element in each new paragraph or cell; beyond this many, further ones are
// left out (with their end tags), so each re-opening copies at most this many.
inline constexpr std::size_t MAIL_HTML_MAX_FORMATTING = 16;

// The markup with start tags beyond `max_depth` levels of nesting, and formatting start tags beyond `max_formatting`
// open ones, removed (with their end tags), or nothing when neither bound is reached. Depth is counted from the tokens
// as written: void elements and elements that a sibling closes implicitly (p, li, td, option and the like) do not
// count.
std::optional<std::string> bound_html_nesting(std::string_view html, std::size_t max_depth = MAIL_HTML_MAX_NESTING,
    std::size_t max_formatting = MAIL_HTML_MAX_FORMATTING);

} // namespace Quill
