// The collections' answers to an open media search: any JSON, read by the three readers, and metadata text cleaned.
#include "assets/Search.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Quill;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto cleaned = decode_html_entities(text);
    if (cleaned.size() > text.size())
        std::abort();
    auto body = parse_json_strict(text, { .refuse_duplicate_keys = false });
    if (!body)
        return 0;
    std::vector<std::vector<AssetSearchHit>> lists;
    for (auto source : { "iconify", "commons", "openverse" }) {
        auto hits = read_source_answer(source, *body);
        for (auto const& hit : hits) {
            if (hit.source_id != source)
                std::abort();
            (void)json_compact(Json(hit));
        }
        lists.push_back(std::move(hits));
    }
    if (merge_search_hits(lists).size() > ASSET_SEARCH_MAX_HITS)
        std::abort();
    return 0;
}
