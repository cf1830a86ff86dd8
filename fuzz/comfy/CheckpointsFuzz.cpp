// The checkpoint list of /object_info/CheckpointLoaderSimple, as the local ComfyUI server answers it.
#include "comfy/Comfy.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto names = Quill::comfy_checkpoint_list_from_text(std::string_view(reinterpret_cast<char const*>(data), size));
    (void)names;
    return 0;
}
