// pet-window.json is a file anyone may have edited: whatever it holds, the reader answers a position or none, and a
// position it answers survives being written and read again.
#include "pet/Placement.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto position = parse_stored_position(text);
    if (!position)
        return 0;
    if (parse_stored_position(serialise_stored_position(*position)) != position)
        __builtin_trap();
    // Placement never overflows, wherever the file put the pet.
    std::vector<ScreenRect> displays { { 0, 0, 2560, 1600 }, { 2560, 0, 4480, 1080 } };
    (void)saved_position_usable(*position, displays);
    (void)bubble_place_on(*position, PET_SIZE, displays, displays.front());
    return 0;
}
