#pragma once

// Reading what the screen shows, for the live tests of screenshots and recording.

#include "image/Image.h"
#include "platform/ScreenCapture.h"
#include "support/TestSupport.h"

#include <cstdint>

namespace Quill::Testing {

// The pixel at (x, y) as 0xRRGGBB.
inline std::uint32_t rgb_at(Image const& image, std::uint32_t x, std::uint32_t y)
{
    auto const* pixel = image.at(x, y);
    return (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
}

// A part of the screen as maim sees it.
inline Result<Image> screen_part(Platform::CaptureRegion const& region)
{
    TempDir folder;
    auto file = folder / "screen.png";
    write_text(file, "");
    auto ended = Platform::MaimCapture().region(file, region);
    if (!ended || !ended->success())
        return fail("maim failed");
    return decode_image_file(file);
}

} // namespace Quill::Testing
