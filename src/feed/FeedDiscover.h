#pragma once

// Finding working feeds from what the user typed: a feed address, a web page that declares its feeds, or a bare site
// address. Every candidate is proven by fetching and parsing it; nothing is subscribed here. Common feed paths are
// never guessed: only the address itself, the page's own <link> declarations and the catalogue rows of the site
// are tried. All of it blocks; the command runs it in the blocking pool.

#include "common/Error.h"
#include "common/Json.h"
#include "feed/FeedCatalog.h"
#include "feed/FeedFetch.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// How an address was found.
inline constexpr std::string_view VIA_TYPED = "你输入的网址";
inline constexpr std::string_view VIA_PAGE = "页面声明";
inline constexpr std::string_view VIA_CATALOG = "订阅库";

inline constexpr std::size_t DISCOVERY_LINKS_TRIED = 3;
inline constexpr std::size_t DISCOVERY_CATALOG_ROWS_TRIED = 3;
inline constexpr std::size_t DISCOVERY_MAX_NOTES = 6;
inline constexpr std::size_t DISCOVERY_SAMPLE_TITLES = 3;
inline constexpr std::size_t DISCOVERY_PAGE_LIMIT = 1'048'576;
inline constexpr unsigned DISCOVERY_PAGE_REDIRECTS = 8;
inline constexpr std::string_view DISCOVERY_PAGE_ACCEPT
    = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr std::string_view DISCOVERY_ABORTED = "验证过程异常中断";

struct FeedFound {
    std::string title;
    std::vector<std::string> sample; // titles of the first entries, at most 3
    std::uint64_t entries { 0 };
    std::int64_t latest_ms { 0 };
};

// The outcome of trying one address.
struct FeedProbe {
    std::string url; // as passed in, not the address reached after redirects
    std::string via;
    std::string error; // empty exactly when `found` is present
    std::optional<FeedFound> found;
};

struct FeedCandidate {
    std::string url;
    FeedFound found;
    std::string via;
    bool already { false }; // an existing subscription has the same address by feed_url_same
};

struct FeedFindResult {
    std::vector<FeedCandidate> candidates; // most entries first, discovery order among equals
    std::vector<std::string> notes; // "{url}（{via}）：{error}", at most 6
};

Json feed_find_result_json(FeedFindResult const& result);

struct DiscoveredPage {
    std::string final_url;
    std::string text;
};

struct FeedDiscoveryOptions {
    // The feed addresses of the catalogue rows of an address's site, in catalogue order. Default: the built-in
    // catalogue. Tests hand in rows that point at their own server.
    std::function<std::vector<std::string>(std::string_view)> catalog_matches { [](std::string_view address) {
        std::vector<std::string> urls;
        for (auto const& row : feed_catalog_matches(address))
            urls.emplace_back(row.url);
        return urls;
    } };
    // The whole of one probe's fetch. Default 12 s.
    std::chrono::milliseconds probe_timeout { std::chrono::seconds(12) };
    // The whole of one page request. Default 10 s.
    std::chrono::milliseconds page_timeout { std::chrono::seconds(10) };
};

// The address looks like a feed address: its last path piece ends in .xml, .rss or .atom outside a sitemap, or one
// of its path pieces is rss, feed, atom or feeds. The query never counts.
bool feed_url_plausible(std::string_view address);

// The feed addresses the page declares in <link rel="alternate"> tags, resolved against `base`, in document order,
// without repeats (by feed_url_same) and without sitemaps. No limit on their number.
std::vector<std::string> feed_discover_links(std::string_view page_text, std::string_view base);

// `href` resolved against `base`, kept only when it is an http or https address.
std::optional<std::string> resolve_feed_link(std::string_view base, std::string_view href);

// One attempt at the page: up to 8 redirects, a non-200 status refused, the body cut silently at 1 MiB.
std::expected<DiscoveredPage, FetchFailure> fetch_discovery_page(
    std::string_view address, FeedDiscoveryOptions const& options = {});
// The page, with one more attempt after a transient failure.
std::expected<DiscoveredPage, FetchFailure> feed_discover_page(
    std::string_view address, FeedDiscoveryOptions const& options = {});

// Fetches and parses one address; a usable feed has at least one entry.
FeedProbe feed_probe(std::string_view address, std::string_view via, FeedDiscoveryOptions const& options = {});

// Every attempt for one derived address, in the order they were made.
std::vector<FeedProbe> feed_discover_candidates(
    std::string_view address, std::string_view via, FeedDiscoveryOptions const& options = {});

// The one http(s) address the trimmed input stands for: a feed, page or site address (a dotted host, optionally
// with a path, gets "https://"). White space inside, search words and other schemes are refused.
ErrorOr<std::string> feed_find_address(std::string_view trimmed);

// The whole search for the typed input against the subscriptions of the handle's database. Holds a connection only
// while it reads the subscribed addresses, before any network work. The discovery runs on a thread of its own; an
// abnormal end of it becomes a note instead of a failure.
ErrorOr<FeedFindResult> feed_find(
    DbHandle const& handle, std::string_view input, FeedDiscoveryOptions const& options = {});

} // namespace Quill
