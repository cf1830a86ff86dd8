// Any region text through the rectangle reader and the bar placement: both end; a rectangle comes only from four
// numbers; a placed bar always has a finite corner, inside the work area whenever the area can hold it.
#include "shot/Shot.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string text(reinterpret_cast<char const*>(data), size);
    auto rectangle = Quill::parse_rect_text(text);
    std::size_t commas = 0;
    for (char c : text)
        commas += c == ',';
    if (rectangle && commas != 3)
        __builtin_trap();
    Quill::Platform::MonitorInfo screen;
    screen.size = { 1920, 1080 };
    screen.work_position = { 0, 27 };
    screen.work_size = { 1920, 1053 };
    screen.primary = true;
    Quill::Platform::MonitorInfo side;
    side.position = { 1920, 0 };
    side.size = { 2560, 1440 };
    side.scale_factor = 2;
    auto corner = Quill::place_record_bar({ screen, side }, Quill::Platform::PhysicalPosition { 10, 10 }, text);
    if (!std::isfinite(corner.x) || !std::isfinite(corner.y) || corner.trace.empty())
        __builtin_trap();
    auto inside = [&](double left, double top, double width, double height) {
        return corner.x >= left && corner.y >= top && corner.x + 240 <= left + width && corner.y + 48 <= top + height;
    };
    if (!inside(0, 27, 1920, 1053) && !inside(960, 0, 1280, 720))
        __builtin_trap();
    // What reaches the recorder is whole pixels of a sensible size, or nothing.
    if (rectangle) {
        if (auto pixels = Quill::region_pixels(*rectangle, 2); pixels && (pixels->width < 2 || pixels->height < 2))
            __builtin_trap();
    }
    return 0;
}
