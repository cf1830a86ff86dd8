// Feed documents come from any server on the internet. The first byte picks the charset label handed in beside them.
#include "feed/FeedParse.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    static constexpr std::string_view labels[] = { "", "utf-8", "gbk", "utf-16le", "shift_jis", "x-nothing" };
    std::optional<std::string_view> charset;
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) < std::size(labels)) {
        if (auto label = labels[static_cast<unsigned char>(bytes[0])]; !label.empty())
            charset = label;
        bytes.remove_prefix(1);
    }
    if (auto feed = Quill::parse_feed(bytes, charset)) {
        if (feed->entries.size() > Quill::MAX_FEED_ENTRIES)
            __builtin_trap();
        for (auto const& entry : feed->entries) {
            if (entry.guid_key.empty())
                __builtin_trap();
        }
    }
    (void)Quill::parse_feed_date(bytes.substr(0, 64));
    return 0;
}
