// Any shot.json text through the strict reader: it ends, and what it accepts writes back to a text that reads as
// the same settings.
#include "shot/Shot.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto settings = Quill::parse_shot_settings(text);
    if (!settings)
        return 0;
    auto again = Quill::parse_shot_settings(Quill::serialize_shot_settings(*settings));
    if (!again || *again != *settings)
        __builtin_trap();
    return 0;
}
