// Subscription lists are files the user picks, often exported by other programs.
#include "feed/Opml.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    if (auto list = Quill::read_opml(bytes)) {
        if (list->feeds.size() > Quill::MAX_OPML_FEEDS)
            __builtin_trap();
        for (auto const& feed : list->feeds) {
            if (feed.url.empty())
                __builtin_trap();
        }
    }
    return 0;
}
