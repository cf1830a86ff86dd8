#pragma once

#include "common/Result.h"
#include "common/Url.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Quill {

// A typed address as a web URL: trimmed of Unicode white space, "https://" put in front when it holds no "://",
// parsed by the URL standard and serialised (scheme and host in lower case, a default port dropped, "/" for an
// empty path). Failures are coded UI error strings: `sites.emptyUrl`, `sites.badUrl` (the parser's description),
// `sites.scheme` (the scheme), `sites.noHost`.
Result<std::string> sites_validate_url(std::string_view text);

// The checked address parsed again, as a window loads it; a failure of that parse is `sites.badUrl` too.
Result<Url> sites_checked_url(std::string_view text);

// The window label of a site id: "site-" and the id's ASCII letters, digits, "-" and "_" in order (every other
// character dropped whole); "site-unnamed" when none is left. Ids that differ only in dropped characters share a
// label, and so a window.
std::string site_window_label(std::string_view id);

// The website data store of an account slot: sixteen bytes each equal to slot + 1, as a lower-case UUID
// ("01010101-0101-0101-0101-010101010101" for slot 0). Windows of one slot share cookies and storage.
std::string site_slot_store(std::uint8_t slot);

} // namespace Quill
