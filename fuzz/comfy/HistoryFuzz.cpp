// /history replies come from the local ComfyUI server: any shape is "not ready", a failure text or a picture with
// a file name.
#include "comfy/Comfy.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    for (auto const* id : { "p-1", "", "a" }) {
        auto image = Quill::comfy_history_image(text, id);
        if (image && *image && (*image)->filename.empty())
            __builtin_trap();
    }
    return 0;
}
