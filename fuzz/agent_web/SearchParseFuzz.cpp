// The four result-page parsers over any page: never more results than the limit, never an empty title, and for
// DuckDuckGo never an empty link.
#include "agent/web/SearchParse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t limit = data[0] % 10;
    std::string_view page(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto check = [&](std::vector<Quill::SearchResult> const& results, bool link_required) {
        if (results.size() > limit)
            std::abort();
        for (auto const& result : results) {
            if (result.title.empty() || (link_required && result.url.empty()))
                std::abort();
        }
    };
    check(Quill::parse_sogou_results(page, "https://www.sogou.com", limit), false);
    check(Quill::parse_360_results(page, "https://www.so.com", limit), false);
    check(Quill::parse_bing_results(page, limit), false);
    check(Quill::parse_duckduckgo_results(page, limit), true);
    (void)Quill::decode_bing_link(page);
    return 0;
}
