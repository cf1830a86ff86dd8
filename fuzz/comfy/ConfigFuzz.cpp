// comfy.json is written by the user; any content gives a port, never a failure.
#include "comfy/Comfy.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const port = Quill::comfy_port_from_text(std::string_view(reinterpret_cast<char const*>(data), size));
    if (port < 1024)
        __builtin_trap();
    return 0;
}
