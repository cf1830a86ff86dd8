// Arbitrary bytes as a file's head through the PNG header reader, and as a desktop's windows (geometry, opacity,
// layer, titles) and a monitor through the window filter: both end, a size comes only from a PNG head, and every
// listed window lies on the monitor, at least 40 points each way.
#include "shot/RecordPick.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Reads the input front to back; past its end, zeros.
class Reader {
public:
    Reader(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool done() const { return m_at >= m_size; }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    double number()
    {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | byte();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::string text()
    {
        std::size_t length = byte() % 16;
        std::string out;
        for (std::size_t i = 0; i < length; ++i)
            out += static_cast<char>(byte());
        return out;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_at { 0 };
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto header = Quill::read_png_header(bytes);
    if (header && (size < 24 || bytes.substr(1, 3) != "PNG"))
        __builtin_trap();

    Reader reader(data, size);
    Quill::Platform::MonitorInfo monitor;
    monitor.position = { static_cast<std::int16_t>(reader.byte() << 8 | reader.byte()), 0 };
    monitor.size = { 640u + reader.byte() * 8u, 480u + reader.byte() * 8u };
    monitor.scale_factor = 1 + reader.byte() % 3;
    std::vector<Quill::Platform::DesktopWindow> windows;
    while (!reader.done() && windows.size() < 64) {
        Quill::Platform::DesktopWindow window;
        auto flags = reader.byte();
        if (flags & 1)
            window.layer = flags & 2 ? 0 : reader.byte();
        if (flags & 4)
            window.alpha = reader.number();
        if (flags & 8)
            window.bounds = Quill::Platform::DesktopWindow::Bounds { reader.number(), reader.number(), reader.number(),
                reader.number() };
        if (flags & 16)
            window.pid = 7;
        window.title = reader.text();
        window.app = reader.text();
        windows.push_back(std::move(window));
    }
    auto listed = Quill::filter_pick_windows(windows, monitor, 7);
    double width = monitor.size.width / monitor.scale_factor;
    double height = monitor.size.height / monitor.scale_factor;
    if (listed.windows.size() > windows.size() || listed.own > windows.size())
        __builtin_trap();
    for (auto const& window : listed.windows) {
        if (!(window.w >= 40) || !(window.h >= 40) || !(window.x >= 0) || !(window.y >= 0)
            || !(window.x + window.w <= width) || !(window.y + window.h <= height))
            __builtin_trap();
    }
    // The rectangle rules take any numbers without undefined behaviour.
    Quill::PickRect picked { reader.number(), reader.number(), reader.number(), reader.number() };
    auto points = Quill::pick_points(picked, monitor);
    (void)Quill::pick_pixels(picked, monitor);
    (void)Quill::probe_is_preview(static_cast<std::uint32_t>(size), picked.w, monitor.scale_factor, points.w);
    return 0;
}
