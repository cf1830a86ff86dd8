#include "sync/SyncDocument.h"
#include "sync/SyncExchange.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The synced document reader and the cloud record reader over the same bytes: neither may crash, and a document
// that reads must write and read back to the same document.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto payload = Quill::sync_payload_from_json(text)) {
        Quill::SyncKey key;
        auto written = Quill::sync_payload_to_json(*payload, key, std::nullopt);
        if (written) {
            auto back = Quill::sync_payload_from_json(*written);
            if (!back || !(*back == *payload))
                __builtin_trap();
        }
    }
    if (auto value = Quill::parse_json_strict(text))
        (void)Quill::remote_config_from_answer(*value);
    return 0;
}
