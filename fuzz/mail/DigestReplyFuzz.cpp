// The digest reads model replies and its own kept payloads: neither may crash, and every accepted entry points at a
// row that was sent and carries a score within 0..100.
#include "mail/Digest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto reply = read_digest_reply(text, 40)) {
        for (auto const& entry : reply->entries) {
            if (entry.index < 1 || entry.index > 40 || entry.score < 0 || entry.score > 100 || entry.label.empty())
                __builtin_trap();
        }
    }
    if (auto kept = load_digest_payload({ "f", "zh", std::string(text), 7 }, true)) {
        for (auto const& item : kept->items) {
            if (item.importance < 0 || item.importance > 100)
                __builtin_trap();
        }
        Json json = *kept;
        (void)json_compact(json);
        // What was kept reads back the same once written again.
        auto again = load_digest_payload({ "f", "zh", digest_payload_json(*kept), 7 }, true);
        if (!again || Json(*again) != json)
            __builtin_trap();
    }
    return 0;
}
