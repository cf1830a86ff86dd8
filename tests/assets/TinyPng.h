#pragma once

#include "image/Image.h"

#include <cstdint>
#include <string>

namespace Quill::Testing {

// A small grey PNG whose bytes differ with `shade`, for downloads that must not be each other's duplicates.
inline std::string tiny_png(std::uint8_t shade, std::uint32_t side = 4)
{
    Image image;
    image.width = side;
    image.height = side;
    image.channels = 3;
    image.pixels.assign(std::size_t(side) * side * 3, shade);
    return *encode_png(image);
}

} // namespace Quill::Testing
