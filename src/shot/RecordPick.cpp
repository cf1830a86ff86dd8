#include "shot/RecordPick.h"

#include "common/Crypto.h"
#include "common/Files.h"
#include "lib/OnMain.h"
#include "lib/Runtime.h"
#include "lib/Trace.h"

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <thread>

namespace Quill {

// A capture of the largest screens stays far below this; more is no screenshot.
static constexpr std::uint64_t PREVIEW_FILE_LIMIT = 512ull * 1024 * 1024;
static constexpr double MINIMUM_POINTS = 8;

static constexpr char const* NO_SLOT = "选区状态没有注册（内部错误）。";
static constexpr char const* NO_MONITOR = "读不到屏幕信息（可能没有接显示器）。";
static constexpr char const* NO_CAPTURE = "截不到那块区域（可能没给「屏幕录制」权限）。";

Json PickResult::to_json() const
{
    Json answer = Json::object();
    answer["rect"] = rect;
    answer["points"] = points;
    answer["png"] = png;
    return answer;
}

std::optional<Platform::MonitorInfo> choose_pick_monitor(
    std::vector<Platform::MonitorInfo> const& monitors, std::optional<Platform::PhysicalPosition> pointer)
{
    if (pointer) {
        for (auto const& monitor : monitors) {
            std::int64_t left = monitor.position.x;
            std::int64_t top = monitor.position.y;
            if (left <= pointer->x && pointer->x < left + monitor.size.width && top <= pointer->y
                && pointer->y < top + monitor.size.height)
                return monitor;
        }
    }
    for (auto const& monitor : monitors) {
        if (monitor.primary)
            return monitor;
    }
    // A display that marks no monitor primary (a bare X server) has its first one as the primary.
    if (!monitors.empty())
        return monitors.front();
    return std::nullopt;
}

Result<Platform::MonitorInfo> shot_pick_monitor(App& app)
{
    auto monitors = on_main(app, [&] { return app.shell()->monitors(""); });
    if (!monitors)
        return fail(fmt::format("读不到屏幕信息：{}", monitors.error()));
    auto pointer = on_main(app, [&] { return app.shell()->cursor_position(); });
    auto chosen = choose_pick_monitor(*monitors, pointer ? std::optional(*pointer) : std::nullopt);
    if (!chosen)
        return fail(NO_MONITOR);
    return *chosen;
}

std::int64_t round_saturating(double value)
{
    if (std::isnan(value))
        return 0;
    double rounded = std::round(value);
    if (rounded >= 9223372036854775808.0)
        return INT64_MAX;
    if (rounded < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(rounded);
}

std::uint32_t round_clamped_u32(double value)
{
    auto rounded = round_saturating(value);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounded, 0, UINT32_MAX));
}

std::string WholeRect::text() const
{
    return fmt::format("{},{},{},{}", x, y, w, h);
}

static double monitor_scale(Platform::MonitorInfo const& monitor)
{
    return monitor.scale_factor > 0 ? monitor.scale_factor : 1;
}

WholeRect pick_points(PickRect const& picked, Platform::MonitorInfo const& monitor)
{
    double scale = monitor_scale(monitor);
    return { round_saturating(picked.x + monitor.position.x / scale),
        round_saturating(picked.y + monitor.position.y / scale), round_saturating(picked.w),
        round_saturating(picked.h) };
}

WholeRect pick_pixels(PickRect const& picked, Platform::MonitorInfo const& monitor)
{
    double scale = monitor_scale(monitor);
    double x = picked.x + monitor.position.x / scale;
    double y = picked.y + monitor.position.y / scale;
    return { round_saturating(x * scale), round_saturating(y * scale), round_saturating(picked.w * scale),
        round_saturating(picked.h * scale) };
}

bool probe_is_preview(std::uint32_t probe_width, double width_points, double scale, std::int64_t points_width)
{
    std::int64_t probe = probe_width;
    std::int64_t scaled = round_clamped_u32(width_points * scale);
    std::int64_t plain = round_clamped_u32(static_cast<double>(points_width));
    return std::abs(probe - scaled) <= 2 || std::abs(probe - plain) > 2;
}

std::expected<PngSize, PngHeaderError> read_png_header(std::string_view bytes)
{
    if (bytes.size() < 24)
        return std::unexpected(PngHeaderError::Short);
    if (bytes.substr(1, 3) != "PNG")
        return std::unexpected(PngHeaderError::NotPng);
    auto number = [&](std::size_t at) {
        auto const* data = reinterpret_cast<unsigned char const*>(bytes.data() + at);
        return (static_cast<std::uint32_t>(data[0]) << 24) | (static_cast<std::uint32_t>(data[1]) << 16)
            | (static_cast<std::uint32_t>(data[2]) << 8) | static_cast<std::uint32_t>(data[3]);
    };
    return PngSize { number(16), number(20) };
}

Result<CaptureFile> shot_pick_temp_png(std::string_view name)
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto milliseconds
        = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    return CaptureFile::create_named(fmt::format("zvk-pick-{}-{}.png", name, milliseconds));
}

// The capture tool takes a rectangle of 32-bit figures with a size of at least one pixel.
static std::optional<Platform::CaptureRegion> capture_region_of(WholeRect const& rectangle)
{
    if (rectangle.x < INT32_MIN || rectangle.x > INT32_MAX || rectangle.y < INT32_MIN || rectangle.y > INT32_MAX
        || rectangle.w < 1 || rectangle.w > UINT32_MAX || rectangle.h < 1 || rectangle.h > UINT32_MAX)
        return std::nullopt;
    return Platform::CaptureRegion { static_cast<std::int32_t>(rectangle.x), static_cast<std::int32_t>(rectangle.y),
        static_cast<std::uint32_t>(rectangle.w), static_cast<std::uint32_t>(rectangle.h) };
}

Result<PngSize> shot_region_preview(
    Platform::ScreenCapture& capture, WholeRect const& rectangle, std::filesystem::path const& file)
{
    auto region = capture_region_of(rectangle);
    // A rectangle the tool cannot even be given is one it cannot capture.
    if (!region)
        return fail(NO_CAPTURE);
    auto ended = capture.region(file, *region);
    if (!ended)
        return fail(fmt::format("调不起系统截图工具：{}", ended.error()));
    // The file exists (empty) before the tool runs: an empty one is no file written. The tool's standard error is
    // the terminal's, not ours to read.
    std::error_code size_error;
    auto size = std::filesystem::file_size(file, size_error);
    if (!ended->success() || size_error || size == 0)
        return fail(NO_CAPTURE);
    // Never waits: the tool's private file is read only when it is a regular file.
    auto head = read_file_prefix(file, 24);
    if (!head)
        return fail(fmt::format("读不到预览图：{}", head.error()));
    auto header = read_png_header(*head);
    if (!header) {
        if (header.error() == PngHeaderError::Short)
            return fail(fmt::format("预览图不完整：文件只有 {} 字节", head->size()));
        return fail("系统没给出 PNG（可能没有「屏幕录制」权限）。");
    }
    return *header;
}

// ---- Opening and ending a pick ----

std::optional<std::string> shot_pick_send(App& app, std::optional<PickRect> value)
{
    auto slot = app.state<PickSlot>();
    if (!slot)
        return std::string(NO_SLOT);
    std::unique_ptr<PickChannel::Sender> sender;
    {
        std::lock_guard lock(slot->lock);
        sender = std::move(slot->sender);
        slot->sender_generation = 0;
    }
    // Outside the lock: the waiting side may run at once.
    if (sender)
        sender->send(value);
    sender.reset();
    if (auto* shell = app.shell()) {
        (void)shell->post([&app] {
            if (app.shell()->has_window(PICK_WINDOW_LABEL))
                (void)app.shell()->close(PICK_WINDOW_LABEL);
        });
    }
    return std::nullopt;
}

void shot_pick_clear(App& app, std::uint64_t generation)
{
    auto slot = app.state<PickSlot>();
    if (!slot)
        return;
    std::unique_ptr<PickChannel::Sender> dropped;
    std::lock_guard lock(slot->lock);
    if (generation == 0 || slot->sender_generation == generation) {
        dropped = std::move(slot->sender);
        slot->sender_generation = 0;
    }
}

void shot_pick_focus(App& app)
{
    auto* shell = app.shell();
    if (!shell || !shell->is_main_thread() || !shell->has_window(PICK_WINDOW_LABEL))
        return;
    auto report = shell->focus_web_view(PICK_WINDOW_LABEL);
    if (!report)
        return;
    trace_append(app.paths(),
        fmt::format("选区遮罩抢键盘：key={} 找到 webview={} 设成第一响应者={}", report->active, report->web_view_found,
            report->has_focus));
}

// Whether the picker window that is up is the one of this generation (main thread).
static bool window_is_ours(PickSlot& slot, std::uint64_t generation)
{
    std::lock_guard lock(slot.lock);
    return slot.window_generation == generation;
}

// What lies on the monitor now, for a picker that cannot be see-through on a screen without a compositor; nothing
// when the capture fails (the picker then paints plainly).
static std::optional<std::string> monitor_picture(App& app, Platform::MonitorInfo const& monitor)
{
    auto capture = app.state<Platform::ScreenCapture>();
    if (!capture)
        return std::nullopt;
    auto file = CaptureFile::create();
    if (!file)
        return std::nullopt;
    auto ended = capture->region(file->path(),
        { .x = monitor.position.x,
            .y = monitor.position.y,
            .width = monitor.size.width,
            .height = monitor.size.height });
    if (!ended || !ended->success())
        return std::nullopt;
    auto bytes = read_file_bytes(file->path(), PREVIEW_FILE_LIMIT);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return std::move(*bytes);
}

static Platform::WindowDefinition picker_window(
    PickMode mode, Platform::MonitorInfo const& monitor, std::optional<std::string> backdrop)
{
    double scale = monitor_scale(monitor);
    Platform::WindowDefinition picker;
    picker.label = PICK_WINDOW_LABEL;
    picker.url = mode == PickMode::Window ? "record-pick.html?pick=window" : "record-pick.html";
    picker.title = mode == PickMode::Window ? PICK_WINDOW_TITLE : PICK_REGION_TITLE;
    picker.x = monitor.position.x / scale;
    picker.y = monitor.position.y / scale;
    picker.width = monitor.size.width / scale;
    picker.height = monitor.size.height / scale;
    // GTK gives a window it may not resize its content's natural size (a web view asks for 200 pixels) instead of
    // the size asked for; without decorations nobody can resize this one anyway.
    picker.resizable = true;
    picker.decorations = false;
    picker.transparent = true;
    picker.always_on_top = true;
    picker.focus = true;
    picker.skip_taskbar = true;
    picker.skip_pager = true;
    picker.backdrop_png = std::move(backdrop);
    return picker;
}

// The finishing steps of one pick: its slot entry, key hook and window go, unless a newer pick's have taken their
// place.
static void finish_pick(App& app, PickSlot& slot, std::uint64_t generation)
{
    shot_pick_clear(app, generation);
    (void)on_main(app, [&]() -> Result<void> {
        if (!window_is_ours(slot, generation))
            return {};
        {
            std::lock_guard lock(slot.lock);
            slot.window_generation = 0;
        }
        auto* shell = app.shell();
        shell->set_key_press_hook(PICK_WINDOW_LABEL, {});
        if (shell->has_window(PICK_WINDOW_LABEL)) {
            (void)shell->hide(PICK_WINDOW_LABEL);
            (void)shell->close(PICK_WINDOW_LABEL);
        }
        return {};
    });
}

// Turns a received rectangle into the answer: the preview captured after the picker has gone.
static Result<Json> pick_answer(App& app, PickRect const& picked, Platform::MonitorInfo const& monitor)
{
    trace_append(app.paths(), fmt::format("选区收到 rect=({},{},{},{})", picked.x, picked.y, picked.w, picked.h));
    if (picked.w < MINIMUM_POINTS || picked.h < MINIMUM_POINTS)
        return fail("选的区域太小了（小于 8×8 点），没法录。");
    auto points = pick_points(picked, monitor);
    auto capture = app.state<Platform::ScreenCapture>();
    if (!capture)
        return fail("调不起系统截图工具：没有截图工具");
    auto probe = shot_pick_temp_png("probe");
    if (!probe)
        return fail(fmt::format("调不起系统截图工具：{}", probe.error()));
    auto probe_size = TRY(shot_region_preview(*capture, points, probe->path()));
    auto rect = points;
    std::optional<CaptureFile> preview;
    if (!probe_is_preview(probe_size.width, picked.w, monitor_scale(monitor), points.w)) {
        // The tool read the rectangle as device pixels: capture the pixel rectangle instead.
        rect = pick_pixels(picked, monitor);
        auto second = shot_pick_temp_png("preview");
        if (!second)
            return fail(fmt::format("调不起系统截图工具：{}", second.error()));
        TRY(shot_region_preview(*capture, rect, second->path()));
        preview.emplace(std::move(*second));
    }
    auto const& image = preview ? preview->path() : probe->path();
    auto bytes = read_file_bytes(image, PREVIEW_FILE_LIMIT);
    if (!bytes)
        return fail(fmt::format("读不到预览图：{}", bytes.error()));
    return PickResult { .rect = rect.text(), .points = points.text(), .png = base64_encode(*bytes) }.to_json();
}

Result<Json> shot_pick_native(App& app, PickMode mode)
{
    // On X11 every client may read the screen: there is no permission to check.
    auto monitor = TRY(shot_pick_monitor(app));
    auto [sender, receiver] = PickChannel::make();
    auto slot = app.state<PickSlot>();
    if (!slot)
        return fail(NO_SLOT);
    std::uint64_t generation = 0;
    {
        std::unique_ptr<PickChannel::Sender> replaced;
        std::lock_guard lock(slot->lock);
        generation = ++slot->last_generation;
        replaced = std::exchange(slot->sender, std::make_unique<PickChannel::Sender>(std::move(sender)));
        slot->sender_generation = generation;
    }
    // A pick replaced before its window is up builds none: a newer one owns the window label by then.
    auto newest = [&] {
        std::lock_guard lock(slot->lock);
        return slot->last_generation == generation;
    };
    (void)on_main(app, [&]() -> Result<void> {
        if (newest() && app.shell()->has_window(PICK_WINDOW_LABEL))
            (void)app.shell()->close(PICK_WINDOW_LABEL);
        return {};
    });
    auto backdrop = monitor_picture(app, monitor);
    auto built = on_main(app, [&]() -> Result<void> {
        auto* shell = app.shell();
        if (!newest())
            return {};
        if (shell->has_window(PICK_WINDOW_LABEL))
            (void)shell->close(PICK_WINDOW_LABEL);
        TRY(shell->create_window(picker_window(mode, monitor, std::move(backdrop))));
        {
            std::lock_guard lock(slot->lock);
            slot->window_generation = generation;
        }
        // Esc reaches the page too: the hook only watches.
        shell->set_key_press_hook(PICK_WINDOW_LABEL, [&app](std::string const& key) {
            if (key != "Escape")
                return;
            trace_append(app.paths(), "选区 Esc（原生监听）");
            (void)shot_pick_send(app, std::nullopt);
        });
        (void)shell->focus(PICK_WINDOW_LABEL);
        shot_pick_focus(app);
        // A window manager may hand the focus back to the window it came from just after the picker maps. A timer
        // of the main loop, not a sleeping thread: it ends with the loop and never outlives the application.
        (void)shell->post_after(slot->refocus_delay, [&app, slot, generation] {
            if (window_is_ours(*slot, generation))
                shot_pick_focus(app);
        });
        return {};
    });
    if (!built) {
        trace_append(app.paths(), fmt::format("选区遮罩打不开：{}", built.error()));
        shot_pick_clear(app, generation);
        return fail(fmt::format("打不开选区窗口：{}", built.error()));
    }
    trace_append(app.paths(),
        fmt::format("选区遮罩已打开 mode={} origin=({},{}) size={}x{} scale={}",
            mode == PickMode::Window ? "window" : "region", monitor.position.x, monitor.position.y, monitor.size.width,
            monitor.size.height, monitor.scale_factor));

    // No time-out: only confirm, cancel, Esc or a newer pick end the wait.
    auto received = Runtime::shared().block_on([&receiver] {
        while (true) {
            auto got = receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
            if (got.closed)
                return std::move(got.value);
        }
    });
    finish_pick(app, *slot, generation);
    if (!received)
        return fail(fmt::format("等待选区时出错：{}", received.error()));
    auto pause = slot->settle_pause;
    (void)Runtime::shared().block_on([pause] { std::this_thread::sleep_for(pause); });
    if (!*received || !**received) {
        trace_append(app.paths(), "选区没有结果（取消或通道断开）");
        return Json(nullptr);
    }
    return pick_answer(app, ***received, monitor);
}

// ---- Commands ----

void register_pick_commands(CommandRegistry& registry)
{
    registry.add_async("shot_record_pick_region", {}, [](App& app) { return shot_pick_native(app, PickMode::Region); });
    registry.add_async("shot_record_pick_window", {}, [](App& app) { return shot_pick_native(app, PickMode::Window); });
    registry.add_sync(
        "shot_record_pick_confirm", { "x", "y", "w", "h" }, [](double x, double y, double w, double h, App& app) {
            if (auto failed = shot_pick_send(app, PickRect { x, y, w, h }))
                return Result<void>(fail(*failed));
            return Result<void>();
        });
    registry.add_sync("shot_record_pick_cancel", {}, [](App& app) {
        if (auto failed = shot_pick_send(app, std::nullopt))
            return Result<void>(fail(*failed));
        return Result<void>();
    });
    registry.add_async("shot_record_pick_windows", {}, [](App& app) -> Result<Json> {
        auto listed = Runtime::shared().block_on([&] { return shot_record_window_list(app); });
        if (!listed)
            return fail(fmt::format("读窗口列表时出错：{}", listed.error()));
        auto const& windows = *listed;
        if (!windows)
            return fail(windows.error());
        Json answer = Json::array();
        for (auto const& window : *windows)
            answer.push_back(window.to_json());
        return answer;
    });
    registry.add_async(
        "sites_capture", { "siteId" }, [](std::string site_id, App& app) { return sites_capture(app, site_id); });
}

void register_pick_states(App& app)
{
    app.manage<Platform::DesktopWindows>(std::make_shared<Platform::X11DesktopWindows>());
}

} // namespace Quill
