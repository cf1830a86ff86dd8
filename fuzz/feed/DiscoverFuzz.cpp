// Pages are whatever a typed address answers with; the base address comes from redirects the page's server chose.
// The first line of the input is the base address, the rest is the page.
#include "feed/FeedCatalog.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedStore.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto line_end = input.find('\n');
    auto base = input.substr(0, line_end);
    auto page = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

    auto links = Quill::feed_discover_links(page, base);
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto const& link = links[i];
        if (!link.starts_with("http://") && !link.starts_with("https://"))
            __builtin_trap();
        for (std::size_t j = 0; j < i; ++j) {
            if (Quill::feed_url_same(links[j], link))
                __builtin_trap();
        }
    }
    auto resolved = Quill::resolve_feed_link(base, page.substr(0, 512));
    if (resolved && !resolved->starts_with("http://") && !resolved->starts_with("https://"))
        __builtin_trap();
    (void)Quill::feed_url_plausible(base);
    if (auto host = Quill::feed_site_host(base); host && host->find('.') == std::string::npos)
        __builtin_trap();
    (void)Quill::feed_catalog_matches(base);
    return 0;
}
