#include "shot/RecordPick.h"

#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "lib/Trace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

static constexpr double MINIMUM_SIDE = 40;
static constexpr double COVER_SLACK = 2;

// The titles of our own recording windows, whatever the interface language.
static constexpr std::array<std::string_view, 4> OWN_RECORDING_TITLES { "选择录制窗口", "选择录制区域", "录制范围",
    "录制中" };

Json PickWindow::to_json() const
{
    Json entry = Json::object();
    entry["x"] = x;
    entry["y"] = y;
    entry["w"] = w;
    entry["h"] = h;
    entry["title"] = title;
    entry["app"] = app;
    return entry;
}

// The part of [start, start + length) that lies within [0, limit): its start and length. The difference of two
// doubles may round up, so that start plus length would end a unit in the last place beyond the limit: the length
// is taken down until the part really ends within it.
static std::pair<double, double> clip(double start, double length, double limit)
{
    double from = std::max(start, 0.0);
    double to = std::min(start + length, limit);
    double visible = to - from;
    while (visible > 0 && from + visible > limit)
        visible = std::nextafter(visible, 0.0);
    return { from, visible };
}

PickWindowList filter_pick_windows(
    std::vector<Platform::DesktopWindow> const& windows, Platform::MonitorInfo const& monitor, std::int64_t own_pid)
{
    double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
    double mx = monitor.position.x / scale;
    double my = monitor.position.y / scale;
    double mw = monitor.size.width / scale;
    double mh = monitor.size.height / scale;
    PickWindowList out;
    for (auto const& window : windows) {
        // Whatever the source, the answer stays small: the frontmost windows, each title and name cut.
        if (out.windows.size() == Platform::DESKTOP_WINDOWS_MAX)
            break;
        if (!window.layer || *window.layer != 0)
            continue;
        if (window.alpha && *window.alpha <= 0.01)
            continue;
        if (!window.bounds)
            continue;
        double x = window.bounds->x / scale;
        double y = window.bounds->y / scale;
        double width = window.bounds->width / scale;
        double height = window.bounds->height / scale;
        // Not a number fails every comparison: such a window is skipped with the small ones.
        if (!(width >= MINIMUM_SIDE) || !(height >= MINIMUM_SIDE))
            continue;
        if (window.pid && *window.pid == own_pid) {
            if (std::ranges::find(OWN_RECORDING_TITLES, window.title) != OWN_RECORDING_TITLES.end())
                continue;
            bool covers = std::abs(x - mx) <= COVER_SLACK && std::abs(y - my) <= COVER_SLACK
                && width >= mw - COVER_SLACK && height >= mh - COVER_SLACK;
            if (window.title.empty() && covers)
                continue;
            ++out.own;
        }
        auto [left, visible_width] = clip(x - mx, width, mw);
        auto [top, visible_height] = clip(y - my, height, mh);
        if (!(visible_width >= MINIMUM_SIDE) || !(visible_height >= MINIMUM_SIDE))
            continue;
        out.windows.push_back({ left, top, visible_width, visible_height,
            std::string(utf8_prefix_within(window.title, Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES)),
            std::string(utf8_prefix_within(window.app, Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES)) });
    }
    return out;
}

Result<std::vector<PickWindow>> shot_record_window_list(App& app)
{
    auto monitor = TRY(shot_pick_monitor(app));
    auto source = app.state<Platform::DesktopWindows>();
    // Without a window list there is nothing to offer, which is no failure.
    if (!source)
        return std::vector<PickWindow> {};
    auto windows = source->list();
    if (!windows)
        return std::vector<PickWindow> {};
    auto listed = filter_pick_windows(*windows, monitor, ::getpid());
    trace_append(app.paths(),
        fmt::format("窗口列表 {} 个（本软件 {} 个，屏 {}x{}）", listed.windows.size(), listed.own, monitor.size.width,
            monitor.size.height));
    return std::move(listed.windows);
}

} // namespace Quill
