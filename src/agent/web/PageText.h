#pragma once

// The text routines of the assistant's page reader, shared by the search and fuel tools: the host of an address
// as typed, the quick judgement of loopback and private hosts by their text, the page-level jumps a page makes
// (meta refresh, a script that sets location) and the plain text of a page. They work on the bytes as read and
// never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The host part of an address as typed, possibly empty: the text after the first "://", cut at the first "/", "?"
// or "#", after the last "@", then either the text inside "[…]" or the text before the first ":". Letter case kept.
std::string url_host(std::string_view url);

// True for localhost and names under .localhost, 0.0.0.0, ::1, and host texts whose dot-separated pieces hold
// exactly four numbers 0–255 that form an address in 10/8, 127/8, 192.168/16, 172.16/12 or 169.254/16. Brackets
// around the host are ignored. This is only the first, textual check: the network guard judges the resolved
// addresses.
bool is_private_host(std::string_view host);

// The target of a page-level jump: a script's location.replace("…") / location.href="…" (double quotes first,
// then single, each pattern at its first occurrence), else the first "url=" of a page with a refresh meta
// element. Only targets beginning with "http" count; relative targets are no jump.
std::optional<std::string> find_page_redirect(std::string_view page);

// The readable text of a page: script and style blocks and comments removed, block ends and "<br" turned into
// line breaks, tags dropped, six entities decoded, lines trimmed and blank runs folded into one blank line. One
// pass per step, so a page with thousands of blocks costs no more than its size.
std::string page_html_to_text(std::string_view html);

// The length of a body cut at a byte limit without the incomplete UTF-8 sequence at its end (at most three bytes):
// the cut may fall inside a character of a valid text.
std::size_t without_cut_sequence(std::string_view body);

} // namespace Quill
