// Any hot key text through the accelerator parser: it ends, and an accepted one has a key and only known modifier
// bits.
#include "shot/Shot.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto shortcut = Quill::parse_accelerator(text);
    if (!shortcut)
        return 0;
    constexpr std::uint32_t known = Quill::Platform::SHORTCUT_SHIFT | Quill::Platform::SHORTCUT_CONTROL
        | Quill::Platform::SHORTCUT_ALT | Quill::Platform::SHORTCUT_SUPER;
    if (shortcut->key.empty() || (shortcut->modifiers & ~known) != 0)
        __builtin_trap();
    return 0;
}
