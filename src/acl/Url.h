#pragma once

#include "common/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Acl {

// An absolute URL, parsed far enough for the addresses this configuration holds: the scheme (lower case), and
// for the web schemes (http, https, ws, wss) a host (lower case) with an optional port (the scheme's default port
// dropped) and a path that is at least "/". Any other scheme keeps the text after its colon as an opaque path.
struct Url {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::string query; // without the "?"
    std::string fragment; // without the "#"

    bool has_authority() const { return !host.empty(); }
    std::string to_string() const;
    bool operator==(Url const&) const = default;
};

// Fails on a relative reference, on white space or control characters, on user information in the authority, on
// an empty host of a web scheme and on a port outside 0 to 65535.
Result<Url> parse_url(std::string_view text);

} // namespace Quill::Acl
