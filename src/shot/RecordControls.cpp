/*
 * Shows that a screen recording is running and gives the user ways to stop it: a tray entry with a
 * running time, a floating bar when that entry can't be made, and a ring-shaped frame around the
 * recorded area. capsule_show tries the tray first and starts the ticker thread; on failure it
 * asks place_record_bar for a spot and posts record_bar_open. The ticker never touches the tray
 * itself but posts each new title to the shell. Two atomics, shared by the ticker threads, decide
 * which of them may go on.
 */
#include "shot/Shot.h"

#include "common/UiLanguage.h"
#include "lib/Capture.h"
#include "lib/MainWindowBoot.h"
#include "lib/Trace.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <thread>

namespace Quill {

std::atomic<bool> CAPSULE_TICKING { false };
// Each start raises this number, so a ticker from an earlier start finds a number other than its
// own and ends. Without it, two threads would write titles counted from different start times.
std::atomic<std::uint64_t> CAPSULE_GENERATION { 0 };

static constexpr double BAR_WIDTH = 240;
static constexpr double BAR_HEIGHT = 48;
static constexpr double BAR_MARGIN = 12;
// The frame's ring lies this far outside the recorded rectangle, so the recording never shows it.
static constexpr double FRAME_RING = 4;
// Shorter than the one-second step of the title, so a late wake-up seldom makes the display skip a
// second.
static constexpr auto TICK = std::chrono::milliseconds(500);

// ---- Capsule ----

Image capsule_icon()
{
    constexpr std::uint32_t size = 18;
    Image icon { .width = size, .height = size, .channels = 4, .pixels = PixelBuffer(size * size * 4, 0) };
    for (std::uint32_t j = 0; j < size; ++j) {
        for (std::uint32_t i = 0; i < size; ++i) {
            // Pixel indexes run from 0 to 17, so the middle of the disc is at 8.5 on both axes.
            double distance = std::hypot(i - 8.5, j - 8.5);
            // Pixels outside the disc keep the zeros the buffer was filled with and so stay
            // transparent.
            if (distance > 8.5)
                continue;
            auto* pixel = &icon.pixels[(j * size + i) * 4];
            pixel[0] = 225;
            pixel[1] = 29;
            pixel[2] = 72;
            // The last pixel of the radius fades out to smooth the edge: a distance of 7.5 is
            // opaque, 8.0 gives 127 (127.5 cut down), 8.5 gives 0.
            pixel[3]
                = distance <= 7.5 ? 255 : static_cast<std::uint8_t>(std::clamp((8.5 - distance) * 255, 0.0, 255.0));
        }
    }
    return icon;
}

std::string capsule_title(std::chrono::seconds elapsed)
{
    auto seconds = elapsed.count();
    // Minutes don't roll over into hours: 3725 seconds give 62:05, and from 100 minutes on the
    // field simply grows wider.
    return fmt::format("录制中 {:02}:{:02}", seconds / 60, seconds % 60);
}

void capsule_set_title(App& app, std::string const& title)
{
    auto* shell = app.shell();
    // Runs some time after the ticker posted it, when the tray entry may already be gone; the
    // title is then dropped.
    if (shell && shell->has_tray(CAPSULE_ID))
        (void)shell->set_tray_label(CAPSULE_ID, title);
}

void capsule_tick_loop(App& app, std::uint64_t generation)
{
    auto state = app.state<ShotState>();
    auto now = [&] { return state ? state->capsule_clock() : std::chrono::steady_clock::now(); };
    // Time counts from the start of this thread, not of the tray entry, so a reused entry begins
    // again at 00:00.
    auto const start = now();
    // Checked once per round, so a ticker told to end may sleep out one more TICK first.
    while (CAPSULE_TICKING && CAPSULE_GENERATION == generation) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - start);
        // The closure owns its finished title because it runs later than this round. It holds app
        // by reference, so app must outlive both the thread and what it posts.
        if (auto* shell = app.shell())
            (void)shell->post([&app, title = capsule_title(elapsed)] { capsule_set_title(app, title); });
        std::this_thread::sleep_for(TICK);
    }
}

void capsule_ticker_start(App& app)
{
    // Set before the thread exists; a loop that started first could read false and end at once.
    CAPSULE_TICKING = true;
    auto generation = ++CAPSULE_GENERATION;
    std::thread([&app, generation] { capsule_tick_loop(app, generation); }).detach();
}

void capsule_on_click(App& app)
{
    if (record_stop_from_tray(app))
        trace_append(app.paths(), "菜单栏胶囊：左键点击，已请求停止录制");
}

void capsule_on_menu(App& app, std::string const& id)
{
    if (id == CAPSULE_STOP_ID) {
        if (record_stop_from_tray(app))
            trace_append(app.paths(), "菜单栏胶囊菜单：已请求停止录制");
    } else if (id == CAPSULE_SHOW_ID) {
        show_main(app);
    }
}

void capsule_show(App& app, std::optional<std::string> const& avoid)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    // An entry left in place is reused, and the new ticker takes over its label from any older
    // one.
    if (shell->has_tray(CAPSULE_ID)) {
        trace_append(app.paths(), "菜单栏胶囊已存在，复用");
        capsule_ticker_start(app);
        return;
    }
    auto icon = encode_png(capsule_icon());
    // Collects the reason from either step, encoding the icon or creating the entry, so both lead
    // to the one fallback below.
    std::optional<std::string> failure;
    if (!icon) {
        failure = icon.error();
    } else {
        Platform::TrayDefinition capsule {
            .id = CAPSULE_ID,
            .icon_png = *icon,
            .tooltip = "正在录屏 · 左键点一下停止，右键出菜单（Esc 也可以）",
            .label = capsule_title(std::chrono::seconds(0)),
            .menu = { { CAPSULE_STOP_ID, "停止录制（Esc）" }, { CAPSULE_SHOW_ID, "打开录屏面板" } },
            .on_menu = [&app](std::string const& id) { capsule_on_menu(app, id); },
            // The one click of an indicator that does not open the menu stops, as a click on the capsule does.
            .secondary_activate_id = CAPSULE_STOP_ID,
        };
        if (auto created = shell->create_tray(capsule); !created)
            failure = created.error();
    }
    if (!failure) {
        trace_append(app.paths(), "菜单栏胶囊已创建（这条不会进画面，也不会挡住任何窗口）");
        capsule_ticker_start(app);
        return;
    }
    trace_append(app.paths(), fmt::format("菜单栏胶囊建不出来：{}", *failure));
    trace_append(app.paths(), "菜单栏胶囊建不出来，退回浮动录制条");
    // Worked out before posting: the closure carries its own copy of the position, while avoid is
    // only a reference that may be gone when it runs.
    auto corner = place_record_bar(app, avoid);
    (void)shell->post([&app, corner] { record_bar_open(app, corner); });
}

void capsule_remove(App& app)
{
    if (auto* shell = app.shell(); shell && shell->has_tray(CAPSULE_ID))
        shell->remove_tray(CAPSULE_ID);
}

// ---- Floating bar ----

namespace {

bool contains(double left, double top, double width, double height, double x, double y)
{
    // Right and bottom edges are excluded, so x = 1920 belongs to the monitor starting there, not
    // to the one that spans 0 to 1920.
    return left <= x && x < left + width && top <= y && y < top + height;
}

long whole(double value)
{
    return std::lround(value);
}

} // namespace

// Picks a monitor by the centre of the recorded rectangle, then by the cursor, then the primary
// one, and tries fixed spots on it in order. The result is in points, that is, pixels divided by
// the monitor's scale.
BarPosition place_record_bar(std::vector<Platform::MonitorInfo> const& monitors,
    std::optional<Platform::PhysicalPosition> cursor, std::optional<std::string> const& avoid)
{
    std::optional<RectF> rectangle;
    if (avoid) {
        // Text that doesn't parse, or holds figures that aren't finite, is treated like no
        // rectangle at all.
        if (auto parsed = parse_rect_text(*avoid); parsed && parsed->finite())
            rectangle = parsed;
    }
    Platform::MonitorInfo const* monitor = nullptr;
    if (rectangle) {
        double cx = rectangle->x + rectangle->width * 0.5;
        double cy = rectangle->y + rectangle->height * 0.5;
        for (auto const& candidate : monitors) {
            // The rectangle is in points but monitors are in pixels: 3840 pixels at scale 2 cover
            // 1920 points. The cursor below is in pixels and is compared undivided.
            double s = candidate.scale_factor;
            if (contains(candidate.position.x / s, candidate.position.y / s, candidate.size.width / s,
                    candidate.size.height / s, cx, cy)) {
                monitor = &candidate;
                break;
            }
        }
    }
    if (!monitor && cursor) {
        for (auto const& candidate : monitors) {
            if (contains(candidate.position.x, candidate.position.y, candidate.size.width, candidate.size.height,
                    cursor->x, cursor->y)) {
                monitor = &candidate;
                break;
            }
        }
    }
    if (!monitor) {
        for (auto const& candidate : monitors) {
            if (candidate.primary) {
                monitor = &candidate;
                break;
            }
        }
    }
    if (!monitor)
        return { BAR_MARGIN, BAR_MARGIN, "读不到屏幕信息，录制条放在 (12,12)" };

    double s = monitor->scale_factor > 0 ? monitor->scale_factor : 1;
    bool has_work = monitor->work_size.width > 0 && monitor->work_size.height > 0;
    auto const position = has_work ? monitor->work_position : monitor->position;
    auto const size = has_work ? monitor->work_size : monitor->size;
    double X0 = position.x / s, Y0 = position.y / s, W = size.width / s, H = size.height / s;
    // Centred: a width of 1920 gives 840. On an area narrower than the bar the offset stays 0
    // instead of going negative.
    double bx = X0 + std::max((W - BAR_WIDTH) * 0.5, 0.0);
    double by = Y0 + BAR_MARGIN;
    if (!rectangle)
        return { bx, by, fmt::format("整屏录制，录制条放在 ({},{})", whole(bx), whole(by)) };

    auto const [ax, ay, aw, ah] = *rectangle;
    double minX = X0 + BAR_MARGIN;
    // std::clamp needs its upper bound no lower than its lower one. With a width of 250 from 0,
    // 250 - 240 - 12 is -2, so the bound is raised to 12.
    double maxX = std::max(X0 + W - BAR_WIDTH - BAR_MARGIN, minX);
    double minY = Y0 + BAR_MARGIN;
    double maxY = std::max(Y0 + H - BAR_HEIGHT - BAR_MARGIN, minY);
    double cx = std::clamp(ax + (aw - BAR_WIDTH) * 0.5, minX, maxX);
    double cy = std::clamp(ay + (ah - BAR_HEIGHT) * 0.5, minY, maxY);
    // Tests against the recorded area grown by the margin. The comparisons are strict, so a bar
    // exactly 12 away is clear: for an area with its top at 300, the spot above runs from 240 to
    // 288, and 288 > 288 is false.
    auto overlaps = [&](double px, double py) {
        return px < ax + aw + BAR_MARGIN && px + BAR_WIDTH > ax - BAR_MARGIN && py < ay + ah + BAR_MARGIN
            && py + BAR_HEIGHT > ay - BAR_MARGIN;
    };
    auto inside = [&](double px, double py) {
        return px >= X0 && py >= Y0 && px + BAR_WIDTH <= X0 + W && py + BAR_HEIGHT <= Y0 + H;
    };
    // In order of preference: top centre and bottom centre of the monitor, then above, below, left
    // and right of the recorded area.
    std::pair<double, double> const corners[] = {
        { bx, by },
        { bx, Y0 + H - BAR_HEIGHT - BAR_MARGIN },
        { cx, ay - BAR_HEIGHT - BAR_MARGIN },
        { cx, ay + ah + BAR_MARGIN },
        { ax - BAR_WIDTH - BAR_MARGIN, cy },
        { ax + aw + BAR_MARGIN, cy },
    };
    // Stays the choice when every spot is rejected, as when the area fills the monitor; the
    // overlap is therefore tested again below to pick the trace text.
    auto chosen = corners[0];
    for (auto const& corner : corners) {
        if (inside(corner.first, corner.second) && !overlaps(corner.first, corner.second)) {
            chosen = corner;
            break;
        }
    }
    auto [px, py] = chosen;
    if (overlaps(px, py))
        return { px, py,
            fmt::format("录制区铺满整块可用区，录制条只能放在 ({},{})——这一段会被录进画面", whole(px), whole(py)) };
    return { px, py, fmt::format("录制条放在 ({},{})，已避开录制区", whole(px), whole(py)) };
}

BarPosition place_record_bar(App& app, std::optional<std::string> const& avoid)
{
    std::vector<Platform::MonitorInfo> monitors;
    std::optional<Platform::PhysicalPosition> cursor;
    if (auto* shell = app.shell()) {
        // A failed query leaves the list empty or the cursor unset, which the overload above
        // answers with its next choice, at last (12,12).
        if (auto listed = shell->monitors(""))
            monitors = std::move(*listed);
        if (auto at = shell->cursor_position())
            cursor = *at;
    }
    auto corner = place_record_bar(monitors, cursor, avoid);
    trace_append(app.paths(), corner.trace);
    return corner;
}

// Content protection has no counterpart on X11: nothing keeps a window out of another client's capture. The frame
// lies outside the recorded rectangle and the bar keeps clear of it, so neither is recorded unless the screen is
// full.
static void note_no_content_protection(App& app, std::string_view label)
{
    trace_append(app.paths(), fmt::format("{}：X11 没有防截屏，靠位置避开录制区", label));
}

void record_bar_open(App& app, BarPosition const& corner)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    if (shell->has_window(RECORD_BAR_LABEL)) {
        (void)shell->show(RECORD_BAR_LABEL);
        // set_position gets the corner multiplied by the window's scale, so 840 at scale 2 becomes
        // 1680; a new window below gets the points as they are.
        auto scale = shell->scale_factor(RECORD_BAR_LABEL).value_or(1);
        (void)shell->set_position(RECORD_BAR_LABEL,
            { static_cast<std::int32_t>(std::lround(corner.x * scale)),
                static_cast<std::int32_t>(std::lround(corner.y * scale)) });
        trace_append(
            app.paths(), fmt::format("录制条窗口已存在，改为复用并挪到 ({},{})", whole(corner.x), whole(corner.y)));
        return;
    }
    Platform::WindowDefinition bar;
    bar.label = RECORD_BAR_LABEL;
    bar.url = "index.html";
    bar.title = ui_english() ? "Recording" : "录制中";
    bar.width = BAR_WIDTH;
    bar.height = BAR_HEIGHT;
    bar.x = corner.x;
    bar.y = corner.y;
    bar.decorations = false;
    bar.transparent = true;
    bar.always_on_top = true;
    bar.resizable = false;
    // Opening the bar should not take the keyboard from the window being recorded.
    bar.focus_on_map = false;
    if (auto created = shell->create_window(bar); !created) {
        trace_append(app.paths(),
            fmt::format("录制条窗口创建失败：{} —— 改把主窗口叫回来，停止键在面板里（托盘「停止录制」仍可用）",
                created.error()));
        show_main(app);
        return;
    }
    note_no_content_protection(app, "录制条");
    // Read back for the trace only, since a window manager may put the window elsewhere than
    // asked.
    auto state = shell->window_state(RECORD_BAR_LABEL);
    auto where = state ? fmt::format("({},{})", state->outer_position.x, state->outer_position.y) : "none";
    bool visible = shell->is_visible(RECORD_BAR_LABEL).value_or(false);
    trace_append(app.paths(),
        fmt::format("录制条窗口已创建，落点 ({},{})，实际位置 {}，可见={}", whole(corner.x), whole(corner.y), where,
            visible ? "true" : "false"));
}

void record_bar_close(App& app)
{
    if (auto* shell = app.shell(); shell && shell->has_window(RECORD_BAR_LABEL))
        (void)shell->close(RECORD_BAR_LABEL);
}

// ---- Area frame ----

void record_frame_open(App& app, RectF const& rectangle)
{
    auto* shell = app.shell();
    if (!shell || !rectangle.finite())
        return;
    // Size and shape both follow from the rectangle, so an old frame is replaced rather than
    // moved.
    if (shell->has_window(RECORD_FRAME_LABEL))
        (void)shell->close(RECORD_FRAME_LABEL);
    // Room for the ring on both sides: a 400 by 300 area gets a 408 by 308 window that starts 4
    // further left and up.
    double width = rectangle.width + 2 * FRAME_RING;
    double height = rectangle.height + 2 * FRAME_RING;
    Platform::WindowDefinition frame;
    frame.label = RECORD_FRAME_LABEL;
    frame.url = "record-pick.html";
    frame.title = ui_english() ? "Recording Area" : "录制范围";
    frame.x = rectangle.x - FRAME_RING;
    frame.y = rectangle.y - FRAME_RING;
    frame.width = width;
    frame.height = height;
    frame.decorations = false;
    frame.transparent = true;
    frame.always_on_top = true;
    frame.resizable = false;
    frame.focus_on_map = false;
    frame.skip_taskbar = true;
    frame.skip_pager = true;
    // Lets the mouse reach the windows beneath the frame.
    frame.click_through = true;
    // Only the ring exists on screen: without a compositor a transparent window would paint its inside black. The
    // ring has the page's colour natively too, so it shows at once and whatever the web view does.
    frame.background = "rgb(225, 29, 72)";
    // Top and bottom strips take the full width and the side strips fit between them, so none
    // overlap: at 408 by 308 the sides are 4 by 300, starting at y = 4.
    frame.shape = {
        { 0, 0, width, FRAME_RING },
        { 0, height - FRAME_RING, width, FRAME_RING },
        { 0, FRAME_RING, FRAME_RING, height - 2 * FRAME_RING },
        { width - FRAME_RING, FRAME_RING, FRAME_RING, height - 2 * FRAME_RING },
    };
    if (shell->create_window(frame))
        note_no_content_protection(app, "录制范围框");
}

void record_frame_close(App& app)
{
    if (auto* shell = app.shell(); shell && shell->has_window(RECORD_FRAME_LABEL))
        (void)shell->close(RECORD_FRAME_LABEL);
}

} // namespace Quill
