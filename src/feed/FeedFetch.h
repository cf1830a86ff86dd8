#pragma once

// The feed subsystem's only way onto the network. Every request goes to public hosts only (checked on the URL's
// host, on every address its name resolves to, and again on every redirect), connects only to the addresses that
// were checked, chooses between the system proxy and a direct connection with one retry over the other route, and
// follows redirects by hand. All of it blocks; callers run it on worker threads.

#include "common/Error.h"
#include "net/HttpClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

inline constexpr std::string_view FEED_USER_AGENT = "velmorune/0.4.0 (RSS reader)";
inline constexpr std::string_view FEED_ACCEPT
    = "application/rss+xml, application/atom+xml, application/xml;q=0.9, text/xml;q=0.8, */*;q=0.5";
inline constexpr std::size_t FEED_BODY_LIMIT = 16 * 1024 * 1024;
inline constexpr unsigned FEED_MAX_REDIRECTS = 10;

// A subscription address as typed, imported or found, trimmed, with feed:// and rss:// turned into https://;
// anything but an http(s) address with something after "://" is invalid input.
ErrorOr<std::string> feed_url_require_http(std::string_view input);
// feed_url_require_http, then the first hop's public-host check (the host resolved once, every address checked), so
// an address on this machine or the local network is refused before anything is stored for it. A host that only
// the system proxy can resolve passes: the fetch settles it.
ErrorOr<std::string> feed_url_require_public(std::string_view input);

struct FetchFailure {
    Error error;
    // A time-out or a failed connection, which may pass on a later try; never an address refusal.
    bool transient { false };
};

struct GuardedGet {
    std::string url;
    std::string accept;
    // Each request (every hop, every route) gets the whole of it.
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    // Redirects followed; the next one fails.
    unsigned max_redirects { FEED_MAX_REDIRECTS };
    // Sent with the first request only, never after a redirect.
    std::vector<std::pair<std::string, std::string>> extra_headers {};
    // Bodies are read no further than this: a longer one comes back cut, with `body_limit_reached` set.
    std::size_t body_limit { FEED_BODY_LIMIT };
};

struct GuardedResponse {
    std::uint16_t status { 0 };
    // The URL of the last request, as the URL parser serialises it.
    std::string final_url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_limit_reached { false };
    // The response arrived but its body could not be read to the end: why.
    std::optional<std::string> body_error;
};

std::expected<GuardedResponse, FetchFailure> feed_guarded_get(GuardedGet const& request);

struct FetchedFeed {
    std::string body {};
    std::string final_url {};
    std::optional<std::string> etag {};
    std::optional<std::string> last_modified {};
    // Lower case.
    std::optional<std::string> charset {};
    std::uint16_t status { 0 };
    bool not_modified { false };
};

// The conditional GET of a feed document: the validators of the last successful fetch go out with the first
// request; a 304 gives them back with an empty body; other statuses become readable messages.
ErrorOr<FetchedFeed> feed_fetch(std::string_view url, std::optional<std::string> const& etag,
    std::optional<std::string> const& last_modified, std::chrono::milliseconds timeout);

struct FeedFetchError {
    Error error;
    // The status of an answer that was refused for it (404, 503 …); none when no answer came.
    std::optional<std::uint16_t> status {};
};

// feed_fetch, telling which failures were an HTTP status, so a subscription can record it.
std::expected<FetchedFeed, FeedFetchError> feed_fetch_with_status(std::string_view url,
    std::optional<std::string> const& etag, std::optional<std::string> const& last_modified,
    std::chrono::milliseconds timeout);

// The value of a header only when every byte is a tab or printable ASCII.
std::optional<std::string> header_text(
    std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name);
// The first non-empty charset parameter of a Content-Type, unquoted and in lower case.
std::optional<std::string> content_type_charset(std::optional<std::string_view> content_type);
Error fetch_transport_error_text(std::string_view url, Net::HttpError const& error);

// Hosts that answered over the direct route after the proxy route blocked them, tried directly first from then
// on. Process-wide, never stored, at most 256 of them.
class PreferDirectHosts {
public:
    static constexpr std::size_t CAPACITY = 256;

    bool contains(std::string const& host) const;
    // Skipped once the set is full.
    void insert(std::string const& host);
    void remove(std::string const& host);
    std::size_t size() const;

private:
    mutable std::mutex m_lock;
    std::set<std::string> m_hosts;
};

PreferDirectHosts& prefer_direct_hosts();

} // namespace Quill
