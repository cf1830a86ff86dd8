/*
 * Finds the icon addresses of web pages and remembers them by origin. A lookup tries the cache
 * first; on a miss it streams the start of the page, ranks the icons declared there and stores the
 * result, falling back to the favicon address when the page yields nothing. The batch function
 * runs a caller-supplied fetch on several threads and gathers the answers by index. The cache's
 * lock is what lets those threads share it.
 */
#include "sites/SiteIcons.h"

#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpClientPair.h"
#include "sites/IconScan.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace Quill {

void to_json(Json& json, SiteIcons const& item)
{
    json = Json::object();
    json["url"] = item.url;
    json["icons"] = item.icons;
}

Net::HttpClientConfig site_icon_client_config()
{
    Net::HttpClientConfig config;
    config.user_agent = SITE_ICON_USER_AGENT;
    config.connect_timeout = SITE_ICON_CONNECT_TIMEOUT;
    config.timeout = SITE_ICON_TIMEOUT;
    config.max_redirects = SITE_ICON_MAX_REDIRECTS;
    return config;
}

std::optional<std::vector<std::string>> SiteIconCache::fresh(std::string const& key, MonotonicTime now) const
{
    std::lock_guard guard(m_lock);
    auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    // The cast drops fractions of a second: an age of 3599.9 s counts as 3599 and is still fresh,
    // while 3600 is not.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - found->second.stored);
    if (age >= SITE_ICON_FRESHNESS)
        return std::nullopt;
    return found->second.icons;
}

void SiteIconCache::store(std::string const& key, MonotonicTime now, std::vector<std::string> icons)
{
    std::lock_guard guard(m_lock);
    m_entries.insert_or_assign(key, Entry { now, std::move(icons) });
}

SiteIconCache& site_icon_cache()
{
    static SiteIconCache cache;
    return cache;
}

std::string site_icon_origin_key(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return std::string(url);
    return url_origin(*parsed).value_or("null");
}

namespace {

bool is_web_url(Url const& url)
{
    return url.scheme() == "http" || url.scheme() == "https";
}

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

std::vector<std::string> fetch_page_icons(Url const& page)
{
    auto pair = Net::build_http_clients(site_icon_client_config());
    if (!pair)
        return favicon_fallback(page);
    // Only the first SITE_ICON_PAGE_LIMIT bytes are read; the transfer ends there, and a page of another status is
    // not read at all.
    std::string body;
    Net::HttpBodySink sink {
        .on_head = [](Net::HttpResponse const& head, std::optional<std::uint64_t>) { return is_success(head.status); },
        .on_chunk =
            [&](std::string_view chunk) {
                // The cut keeps the body from ever exceeding the limit, so the subtraction cannot
                // wrap. With 524,000 bytes held, a chunk of 1,000 adds 288, and the false returned
                // next ends the transfer.
                body.append(chunk.substr(0, SITE_ICON_PAGE_LIMIT - body.size()));
                return body.size() < SITE_ICON_PAGE_LIMIT;
            },
    };
    auto response = Net::get_html_streamed_with_proxy_fallback(
        *pair, page.serialize(), Net::BodyLimit { SITE_ICON_PAGE_LIMIT + Net::STREAMED_READ_SIZE }, sink);
    if (!response || !is_success(response->status))
        return favicon_fallback(page);
    // The byte limit may cut a multi-byte character in half, so the text is decoded leniently.
    auto html = utf8_lossy(body);
    // After a redirect, relative icon links belong to the address that answered; the requested
    // page stands in if that address does not parse.
    auto final_url = Url::parse(response->url);
    auto const& answered = final_url ? *final_url : page;
    auto icons = ranked_icon_urls(html, answered);
    if (icons.empty())
        icons = favicon_fallback(answered);
    // Reached when no favicon address could be joined to the answering URL either.
    if (icons.empty())
        icons = favicon_fallback(page);
    return icons;
}

} // namespace

std::vector<std::string> sites_fetch_icons(std::string const& url, SiteIconOptions const& options)
{
    auto& cache = options.cache ? *options.cache : site_icon_cache();
    auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
    auto key = site_icon_origin_key(url);
    if (auto cached = cache.fresh(key, now()))
        return std::move(*cached);
    std::vector<std::string> icons;
    if (auto page = Url::parse(url); page && is_web_url(*page))
        icons = fetch_page_icons(*page);
    // The clock is read again, so freshness counts from the end of the fetch. Empty lists are
    // stored too, which spares a repeated attempt within the hour.
    cache.store(key, now(), icons);
    return icons;
}

Result<std::vector<SiteIcons>> sites_icons(std::vector<std::string> const& urls, IconFetch const& fetch)
{
    // Sized in full before any thread starts: each thread writes only its own element, so the
    // items need no lock and never move.
    std::vector<SiteIcons> items(urls.size());
    std::mutex failure_lock;
    std::optional<std::string> failure;
    // Nine URLs run as indexes 0 to 3, then 4 to 7, then 8 alone.
    for (std::size_t start = 0; start < urls.size(); start += SITE_ICON_BATCH) {
        auto end = std::min(urls.size(), start + SITE_ICON_BATCH);
        {
            std::vector<std::jthread> batch;
            for (auto index = start; index < end; ++index) {
                items[index].url = urls[index];
                // The index is captured by value because the loop changes it while the threads
                // run.
                batch.emplace_back([&, index] {
                    // Nothing may leave the thread: a failure of one fetch fails the whole answer.
                    try {
                        items[index].icons = fetch(urls[index]);
                    } catch (std::exception const& error) {
                        std::lock_guard guard(failure_lock);
                        // An earlier message is kept, so the first failure recorded is the one
                        // reported.
                        failure = failure.value_or(error.what());
                    } catch (...) {
                        std::lock_guard guard(failure_lock);
                        failure = failure.value_or("unknown failure");
                    }
                });
            }
            // Leaving the scope joins the batch, so the next one starts only after this one has ended.
        }
        // The batch's threads have been joined, so this read needs no lock. A failure keeps later
        // batches from starting.
        if (failure)
            return fail(*failure);
    }
    return items;
}

} // namespace Quill
