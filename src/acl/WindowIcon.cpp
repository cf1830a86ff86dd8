#include "acl/AppContext.h"

#include <array>
#include <cstdint>

namespace Quill::Acl {

namespace {

constexpr std::uint32_t icon_side = 32;

// A rounded tile shading from deep teal to sea green, crossed by a pale quill stroke from the lower left to the
// upper right. The six pixels nearest each corner stay fully transparent to round the tile.
constexpr std::array<std::uint8_t, icon_side * icon_side * 4> make_icon()
{
    std::array<std::uint8_t, icon_side * icon_side * 4> pixels {};
    for (std::uint32_t y = 0; y < icon_side; ++y) {
        for (std::uint32_t x = 0; x < icon_side; ++x) {
            auto* pixel = &pixels[(y * icon_side + x) * 4];
            std::uint32_t from_side_x = x < icon_side - 1 - x ? x : icon_side - 1 - x;
            std::uint32_t from_side_y = y < icon_side - 1 - y ? y : icon_side - 1 - y;
            if (from_side_x + from_side_y < 3)
                continue;
            std::uint32_t shade = (x + y) * 2;
            pixel[0] = static_cast<std::uint8_t>(16 + shade / 2);
            pixel[1] = static_cast<std::uint8_t>(96 + shade);
            pixel[2] = static_cast<std::uint8_t>(112 + shade / 2);
            pixel[3] = 255;
            // The stroke: pixels close to the diagonal x + y = 31, thinning towards its tip.
            std::int32_t off = static_cast<std::int32_t>(x + y) - 31;
            std::int32_t width = x < 24 ? 1 : 0;
            if (off >= -width && off <= width && x >= 6 && x <= 27) {
                pixel[0] = 244;
                pixel[1] = 240;
                pixel[2] = 226;
            }
        }
    }
    return pixels;
}

constexpr auto icon_pixels = make_icon();

constexpr std::size_t opaque_pixels()
{
    std::size_t count = 0;
    for (std::size_t i = 3; i < icon_pixels.size(); i += 4)
        count += icon_pixels[i] != 0 ? 1 : 0;
    return count;
}

static_assert(icon_pixels.size() == 4096);
static_assert(opaque_pixels() == 1000, "24 pixels, six in each corner, are transparent");

} // namespace

Image default_window_icon()
{
    return Image { icon_pixels, icon_side, icon_side };
}

} // namespace Quill::Acl
