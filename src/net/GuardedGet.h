#pragma once

// A streamed GET of an address from outside that reaches public hosts only, redirects included: every hop's host
// goes through the public-host guard (resolve once, verify every address, connect only to those), and a redirect
// is followed by hand so that its target is judged before anything is sent to it.

#include "common/Url.h"
#include "net/HttpClient.h"
#include "net/PublicHost.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace Quill::Net {

struct GuardedGetOptions {
    // The clients of every hop are built from this (their redirects and proxy exceptions are set per hop).
    HttpClientConfig config {};
    // What each hop's response may hand the sink (required: see BodyLimit).
    BodyLimit body_limit;
    // Redirects followed before the GET fails. Default 10.
    unsigned max_redirects { 10 };
    // Adds the caller's headers or limits to each hop's request. Default: none.
    std::function<void(HttpRequest& request)> prepare {};
};

struct GuardedGetFailure {
    enum class Kind {
        // A hop's address is not http or https.
        NotWeb,
        // The guard refused a hop's host (`refusal` says why, `host` which one).
        Refused,
        // A redirect's Location does not resolve to an address (`detail` the parser's text).
        BadRedirect,
        TooManyRedirects,
        // The clients could not be built, or the request failed (`error`).
        ClientBuild,
        Request,
    };
    Kind kind { Kind::Request };
    std::optional<HostRefusal> refusal;
    std::optional<HttpError> error;
    std::string host;
    std::string detail;
    // Whether the refused or failed hop was reached through a redirect.
    bool on_redirect { false };
};

// GETs `url` with its final response streamed to `sink` (a redirect's response never reaches the sink). Every hop
// is pinned to its verified addresses: it takes the proxy (tunnelled to the checked address) and, after a route
// failure, the direct route.
std::expected<HttpResponse, GuardedGetFailure> guarded_streamed_get(
    Url url, GuardedGetOptions const& options, HttpBodySink const& sink);

} // namespace Quill::Net
