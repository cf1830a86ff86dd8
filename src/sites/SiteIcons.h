#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "net/HttpClient.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quill {

// The icon addresses of bookmarked pages: each page is fetched once per origin and hour, its icon declarations
// ranked, and only the addresses are answered (no icon image is ever fetched).

// One answer item: the page URL exactly as passed in, and its icon URLs, best first.
struct SiteIcons {
    std::string url;
    std::vector<std::string> icons;
    bool operator==(SiteIcons const&) const = default;
};
// Keys in this order: url, icons.
void to_json(Json& json, SiteIcons const& item);

// The page fetch: a desktop browser's user agent, 6 s to connect, 10 s in all, at most 5 redirects, at most
// 512 KiB of page read.
inline constexpr char const* SITE_ICON_USER_AGENT
    = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
inline constexpr std::chrono::milliseconds SITE_ICON_CONNECT_TIMEOUT { 6'000 };
inline constexpr std::chrono::milliseconds SITE_ICON_TIMEOUT { 10'000 };
inline constexpr int SITE_ICON_MAX_REDIRECTS = 5;
inline constexpr std::size_t SITE_ICON_PAGE_LIMIT = 524'288;
// Pages fetched at the same time by one request.
inline constexpr std::size_t SITE_ICON_BATCH = 4;
// An entry answers while its age in whole seconds is below this.
inline constexpr std::chrono::seconds SITE_ICON_FRESHNESS { 3600 };

Net::HttpClientConfig site_icon_client_config();

using MonotonicTime = std::chrono::steady_clock::time_point;

// Icon lists by origin key, with the monotonic time each was stored. No size limit and no eviction: a newer result
// for the key replaces the entry. One lock, held only to look up (and copy) or to store, never during a fetch.
class SiteIconCache {
public:
    std::optional<std::vector<std::string>> fresh(std::string const& key, MonotonicTime now) const;
    void store(std::string const& key, MonotonicTime now, std::vector<std::string> icons);

private:
    struct Entry {
        MonotonicTime stored;
        std::vector<std::string> icons;
    };
    mutable std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries;
};

// The process-wide cache, empty at start and never written to disk.
SiteIconCache& site_icon_cache();

// The cache key of a page URL: the ASCII serialisation of its origin ("null" for an opaque one), or the text itself
// when it does not parse as an absolute URL.
std::string site_icon_origin_key(std::string_view url);

struct SiteIconOptions {
    // Default: the process-wide cache.
    SiteIconCache* cache { nullptr };
    // Default: the steady clock.
    std::function<MonotonicTime()> now {};
};

// The ranked icon list of one page, through the cache; never fails. A URL that is not an absolute http or https
// URL gives an empty list; a client that cannot be built, a failed request or body, or a status outside 200–299
// gives the page's "/favicon.ico"; a page without usable declarations the final URL's "/favicon.ico". Every
// outcome is cached under the page's origin key.
std::vector<std::string> sites_fetch_icons(std::string const& url, SiteIconOptions const& options = {});

using IconFetch = std::function<std::vector<std::string>(std::string const&)>;

// One item per URL, in order: the URLs taken in batches of at most four, one thread per URL running `fetch`, each
// batch started only once the one before has ended. A fetch that throws fails the whole answer with its text.
Result<std::vector<SiteIcons>> sites_icons(std::vector<std::string> const& urls, IconFetch const& fetch);

} // namespace Quill
