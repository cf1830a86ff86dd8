#pragma once

#include "common/Json.h"
#include "net/HttpClient.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Net {

// Two clients built alike: the first follows the system proxy, the second never uses one. A request goes through
// the proxy and, when that route itself fails, once more directly.
struct HttpClientPair {
    HttpClient proxied;
    HttpClient direct;
};

// Builds the proxied client and then the direct one from the same settings (the proxy mode is set for each).
std::expected<HttpClientPair, HttpError> build_http_clients(HttpClientConfig config);

// The assistant's web tools: a desktop browser's user agent, 8 s to connect, 20 s in all.
std::expected<HttpClientPair, HttpError> build_browser_http_clients();
// Landing of downloads handed over by pages: 10 s to connect, 120 s in all.
std::expected<HttpClientPair, HttpError> build_asset_http_clients();
// The settings of that pair, for the guarded fetch that builds its clients hop by hop.
HttpClientConfig asset_client_config();

// True for addresses on this machine or the local network, which never go through the proxy: the public-host
// guard's rules (`is_local_url_host`), so every spelling of an address is judged as the guard judges it. Host names
// are never judged by their letters beyond the local network names.
bool is_local_host(std::string_view url);

// A failure of the route rather than of the server: connect failures, time-outs, unresolvable names.
bool is_proxy_failure(HttpError const& error);

// Whether a request may be sent once more directly after this failure through the proxy. A request that timed
// out may already have been processed, so only idempotent methods (GET, HEAD, PUT) are repeated after a time-out.
bool may_retry_directly(HttpRequest const& request, HttpError const& error);

// The proxy fallback rule: a local host goes direct only; otherwise the proxied client, and after a route failure
// one "[net]" line on standard error and one direct try. Any HTTP status is a response, never retried.
HttpResult send_with_proxy_fallback(HttpClientPair const& pair, HttpRequest const& request);

enum class Route {
    Proxied,
    Direct,
};

inline Route other_route(Route route)
{
    return route == Route::Proxied ? Route::Direct : Route::Proxied;
}
inline HttpClient const& client_for(HttpClientPair const& pair, Route route)
{
    return route == Route::Proxied ? pair.proxied : pair.direct;
}

struct RoutedResult {
    HttpResult result;
    // The route that gave `result`.
    Route route { Route::Proxied };
    // Whether the first route failed and `result` came from the other one.
    bool switched { false };
};

// The proxy fallback in a caller's order: `first`, and after a route failure that allows it (may_retry_directly)
// one try over the other route, announced to `on_switch` with the failed route and its error just before it. Any
// HTTP status is a response, never retried here; no host is sent direct by its name.
RoutedResult send_over_routes(HttpClientPair const& pair, HttpRequest const& request, Route first,
    std::function<void(Route, HttpError const&)> const& on_switch = {});

// Whether the two routes differ for this URL: false when the system sets no proxy for its scheme, so that a failed
// try is not repeated over what is the same route.
bool routes_differ(HttpClientPair const& pair, std::string_view url);

HttpResult get_with_proxy_fallback(HttpClientPair const& pair, std::string_view url, BodyLimit limit);
// The request streamed to `sink` over the routes of send_with_proxy_fallback: the direct retry happens only when the
// proxied try failed before the sink saw any of its response.
HttpResult send_streamed_with_proxy_fallback(
    HttpClientPair const& pair, HttpRequest const& request, HttpBodySink const& sink);
// The GET streamed to `sink` over the same routes.
HttpResult get_streamed_with_proxy_fallback(
    HttpClientPair const& pair, std::string_view url, BodyLimit limit, HttpBodySink const& sink);
// The same GETs asking for HTML.
HttpResult get_html_with_proxy_fallback(HttpClientPair const& pair, std::string_view url, BodyLimit limit);
HttpResult get_html_streamed_with_proxy_fallback(
    HttpClientPair const& pair, std::string_view url, BodyLimit limit, HttpBodySink const& sink);

// The OpenAI-style POST of the AI services: a bearer header when the key holds anything but white space (the key
// is sent unchanged), then the body as JSON.
HttpRequest apply_ai_auth_headers(std::string_view url, std::string_view key, Json const& body, BodyLimit limit);

// A request to the product's cloud service. An empty or malformed method name falls back to GET; the token goes
// out as a sensitive bearer header.
HttpRequest cloud_api_build_request(std::string_view method, std::string_view url,
    std::optional<std::string> const& token, std::optional<Json> const& body, BodyLimit limit);

// The POST of the MCP HTTP transport: the server's endpoint and configured headers (applied in name order after
// our own), the message unchanged, and the session id when one is held.
HttpRequest mcp_http_post(std::string_view url, std::map<std::string, std::string> const& configured_headers,
    std::string message, std::optional<std::string> const& session_id, std::chrono::milliseconds timeout,
    BodyLimit limit);

} // namespace Quill::Net
