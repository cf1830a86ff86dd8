#include "shell/WindowDrag.h"

#include "lib/OnMain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace Quill {

// The smallest scale factor used: anything smaller or not positive is replaced by it.
static constexpr double SMALLEST_SCALE = 2.220446049250313e-16;

Result<void> window_drag_run(
    App& app, std::string const& label, Platform::PointerSource& pointer, WindowDragOptions const& options)
{
    auto start = TRY(pointer.read());
    auto origin = on_main(app, [&] { return app.shell()->position(label); });
    if (!origin)
        return fail("读不到窗口位置：" + origin.error());
    auto scale = on_main(app, [&] { return app.shell()->scale_factor(label); });
    if (!scale)
        return fail("读不到缩放比：" + scale.error());
    // X11 reports the pointer in physical pixels with y downwards, as window positions are: the factor is read
    // (its failure still counts) but no conversion is needed.
    (void)std::max(*scale, SMALLEST_SCALE);
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    // Samples keep to a steady cadence: the time a query and a move take comes out of the wait, so a drag gets its
    // full rate of moves. A tick missed while the machine was busy is not made up in a burst.
    auto next_sample = std::chrono::steady_clock::now();
    while (true) {
        auto now = pointer.read();
        if (!now || now->buttons == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        auto offset = [](std::int64_t from, std::int64_t to, std::int64_t base) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(base + (to - from),
                std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        };
        Platform::PhysicalPosition target { offset(start.position.x, now->position.x, origin->x),
            offset(start.position.y, now->position.y, origin->y) };
        auto moved = on_main(app, [&] { return app.shell()->set_position(label, target); });
        if (!moved)
            break;
        next_sample += options.period;
        auto now_time = std::chrono::steady_clock::now();
        if (next_sample < now_time)
            next_sample = now_time;
        std::this_thread::sleep_until(next_sample);
    }
    return {};
}

} // namespace Quill
