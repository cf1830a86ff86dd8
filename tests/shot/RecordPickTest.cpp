// The region and window picker, the window list and site window snapshots against doubles: the headless shell, a
// scripted capture tool and a fixed window list. The rules that need no shell are tables of plain cases.
#include "shot/RecordPick.h"
#include "common/Crypto.h"
#include "common/Error.h"
#include "lib/States.h"
#include "platform/HeadlessShell.h"
#include "shot/Commands.h"
#include "shot/Shot.h"
#include "support/CommandFixture.h"

#include <cmath>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Platform::MonitorInfo monitor_at(
    std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale = 1, bool primary = false)
{
    Platform::MonitorInfo monitor;
    monitor.position = { x, y };
    monitor.size = { width, height };
    monitor.scale_factor = scale;
    monitor.primary = primary;
    return monitor;
}

// The first 24 bytes of a PNG of that size, and a little more.
std::string png_head(std::uint32_t width, std::uint32_t height)
{
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes += std::string("\0\0\0\x0dIHDR", 8);
    for (auto number : { width, height }) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((number >> shift) & 0xff);
    }
    return bytes + std::string("\x08\x06\0\0\0", 5);
}

std::string code_of(std::string const& error)
{
    if (error.empty() || error[0] != UI_ERROR_MARK)
        return {};
    auto end = error.find_first_of("|\x01", 1);
    return error.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

} // namespace

// ---- Plain rules ----

TEST(PickRules, TheMonitorUnderThePointerElseThePrimary)
{
    // A second monitor left of the main one.
    auto left = monitor_at(-1920, 0, 1920, 1080);
    auto main = monitor_at(0, 0, 2560, 1440, 2, true);
    std::vector monitors { left, main };
    struct Case {
        char const* name;
        std::optional<Platform::PhysicalPosition> pointer;
        std::int32_t chosen_x;
    };
    Case const cases[] {
        { "on the left one", Platform::PhysicalPosition { -5, 500 }, -1920 },
        { "its first column", Platform::PhysicalPosition { -1920, 0 }, -1920 },
        { "the main one's first column (half-open)", Platform::PhysicalPosition { 0, 0 }, 0 },
        { "below every monitor", Platform::PhysicalPosition { 100, 5000 }, 0 },
        { "the main one's last pixel", Platform::PhysicalPosition { 2559, 1439 }, 0 },
        { "just past it", Platform::PhysicalPosition { 2560, 10 }, 0 },
        { "no pointer", std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = choose_pick_monitor(monitors, c.pointer);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->position.x, c.chosen_x);
    }
    // Nothing marked primary: the first; no monitor: nothing.
    left.primary = false;
    main.primary = false;
    EXPECT_EQ(choose_pick_monitor({ main, left }, std::nullopt)->position.x, 0);
    EXPECT_FALSE(choose_pick_monitor({}, Platform::PhysicalPosition { 0, 0 }));
}

TEST(PickRules, RoundingIsHalfAwayFromZeroAndSaturates)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::int64_t rounded;
    };
    Case const cases[] {
        { 0.5, 1 },
        { -0.5, -1 },
        { 2.4999, 2 },
        { 2.5, 3 },
        { -2.5, -3 },
        { 7.9, 8 },
        { 1e308, INT64_MAX },
        { -1e308, INT64_MIN },
        { inf, INT64_MAX },
        { -inf, INT64_MIN },
        { nan, 0 },
        { 9223372036854775807.0, INT64_MAX },
    };
    for (auto const& c : cases)
        EXPECT_EQ(round_saturating(c.value), c.rounded) << c.value;
    EXPECT_EQ(round_clamped_u32(-3), 0u);
    EXPECT_EQ(round_clamped_u32(1e12), 4294967295u);
    EXPECT_EQ(round_clamped_u32(nan), 0u);
}

TEST(PickRules, GlobalPointsAndPixelsOfAPickedRectangle)
{
    struct Case {
        char const* name;
        Platform::MonitorInfo monitor;
        PickRect picked;
        char const* points;
        char const* pixels;
    };
    Case const cases[] {
        { "main monitor", monitor_at(0, 0, 1920, 1080), { 100, 80, 640, 360 }, "100,80,640,360", "100,80,640,360" },
        { "left of the main one", monitor_at(-1920, 0, 1920, 1080), { 0, 0, 640, 360 }, "-1920,0,640,360",
            "-1920,0,640,360" },
        { "left, at scale 2", monitor_at(-3840, 0, 3840, 2160, 2), { 0, 0, 640, 360 }, "-1920,0,640,360",
            "-3840,0,1280,720" },
        { "fractions", monitor_at(0, 0, 1920, 1080), { 10.5, -0.5, 99.5, 8.49 }, "11,-1,100,8", "11,-1,100,8" },
        { "huge", monitor_at(0, 0, 1920, 1080), { 0, 0, 1e308, 8 }, "0,0,9223372036854775807,8",
            "0,0,9223372036854775807,8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_points(c.picked, c.monitor).text(), c.points);
        EXPECT_EQ(pick_pixels(c.picked, c.monitor).text(), c.pixels);
    }
}

TEST(PickRules, TheProbeIsThePreviewUnlessTheToolReadPixels)
{
    struct Case {
        std::uint32_t probe;
        double scale;
        bool preview;
    };
    // A rectangle 300.4 points wide: 300 in whole points.
    Case const cases[] {
        { 300, 1, true },
        { 299, 1, true },
        { 900, 1, true },
        { 0, 1, true },
        { 601, 2, true },
        { 598, 2, true },
        { 603, 2, true },
        { 300, 2, false },
        { 302, 2, false },
        { 298, 2, false },
        { 303, 2, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(probe_is_preview(c.probe, 300.4, c.scale, 300), c.preview) << c.probe << " at " << c.scale;
}

TEST(PickRules, ThePngHeaderGivesTheSize)
{
    EXPECT_EQ(read_png_header(png_head(640, 360)), (PngSize { 640, 360 }));
    EXPECT_EQ(read_png_header(png_head(0xfffffffe, 1)), (PngSize { 0xfffffffe, 1 }));
    EXPECT_EQ(read_png_header(png_head(640, 360).substr(0, 23)).error(), PngHeaderError::Short);
    EXPECT_EQ(read_png_header("").error(), PngHeaderError::Short);
    auto jpeg = png_head(640, 360);
    jpeg.replace(0, 4, "\xff\xd8\xff\xe0");
    EXPECT_EQ(read_png_header(jpeg).error(), PngHeaderError::NotPng);
    // Real files written by ffmpeg.
    auto samples = fs::path(QUILL_SOURCE_DIR) / "fuzz/corpus/fuzz_shot_pick";
    EXPECT_EQ(read_png_header(read_text(samples / "testsrc-640x360.png")), (PngSize { 640, 360 }));
    EXPECT_EQ(read_png_header(read_text(samples / "red-64x48.png")), (PngSize { 64, 48 }));
    // Only the three letters count, not the rest of the signature.
    auto loose = png_head(5, 6);
    loose[0] = 'x';
    EXPECT_EQ(read_png_header(loose), (PngSize { 5, 6 }));
}

TEST(PickRules, TheWindowFilter)
{
    constexpr std::int64_t own = 4242;
    using Bounds = Platform::DesktopWindow::Bounds;
    auto window = [](std::string title, Bounds bounds) {
        Platform::DesktopWindow out;
        out.layer = 0;
        out.bounds = bounds;
        out.title = std::move(title);
        out.app = "App";
        out.pid = 1;
        return out;
    };
    auto ours = [&](std::string title, Bounds bounds) {
        auto out = window(std::move(title), bounds);
        out.pid = own;
        return out;
    };
    auto with_alpha = [&](std::string title, std::optional<double> alpha) {
        auto out = window(std::move(title), { 1100, 10, 100, 100 });
        out.alpha = alpha;
        return out;
    };
    auto with_layer = [&](std::string title, std::optional<std::int64_t> layer) {
        auto out = window(std::move(title), { 1100, 10, 100, 100 });
        out.layer = layer;
        return out;
    };
    auto no_bounds = window("no bounds", {});
    no_bounds.bounds.reset();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The chosen monitor lies right of another one: points from its corner.
    auto monitor = monitor_at(1000, 0, 1920, 1080);
    std::vector<Platform::DesktopWindow> windows {
        window("39 wide", { 1100, 100, 39, 200 }),
        window("40 wide", { 1100, 100, 40, 200 }),
        window("39 high", { 1100, 100, 200, 39 }),
        window("half off the left edge", { 900, 300, 200, 100 }),
        window("39 visible at the right edge", { 2881, 300, 200, 100 }),
        window("40 visible at the right edge", { 2880, 300, 200, 100 }),
        window("on the other monitor", { 0, 0, 800, 600 }),
        window("bigger than the monitor", { -100, -100, 5000, 5000 }),
        with_alpha("alpha 0.01", 0.01),
        with_alpha("alpha absent", std::nullopt),
        with_alpha("alpha 0.02", 0.02),
        with_layer("a dock", 1),
        with_layer("no layer", std::nullopt),
        no_bounds,
        window("not a number", { nan, 0, 100, 100 }),
        window("no size", { 1100, 100, nan, nan }),
        ours("选择录制窗口", { 1000, 0, 1920, 1080 }),
        ours("选择录制区域", { 1000, 0, 1920, 1080 }),
        ours("录制范围", { 1100, 100, 400, 300 }),
        ours("录制中", { 1500, 12, 240, 48 }),
        ours("", { 1002, -2, 1918, 1078 }),
        ours("", { 1000, 0, 1900, 1080 }),
        ours("Quillstrand", { 1000, 0, 1920, 1080 }),
        ours("Quillstrand elsewhere", { 0, 0, 800, 600 }),
    };
    auto listed = filter_pick_windows(windows, monitor, own);
    std::vector<std::string> titles;
    for (auto const& entry : listed.windows)
        titles.push_back(entry.title);
    EXPECT_EQ(titles,
        (std::vector<std::string> { "40 wide", "half off the left edge", "40 visible at the right edge",
            "bigger than the monitor", "alpha absent", "alpha 0.02", "", "Quillstrand" }));
    // The untitled one that misses the monitor's width by 20 points and both Quillstrand windows are own windows
    // kept (the one elsewhere is clipped away afterwards).
    EXPECT_EQ(listed.own, 3u);
    ASSERT_GE(listed.windows.size(), 4u);
    EXPECT_EQ(listed.windows[1], (PickWindow { 0, 300, 100, 100, "half off the left edge", "App" }));
    EXPECT_EQ(listed.windows[2].x, 1880);
    EXPECT_EQ(listed.windows[2].w, 40);
    EXPECT_EQ(listed.windows[3], (PickWindow { 0, 0, 1920, 1080, "bigger than the monitor", "App" }));
    EXPECT_EQ(listed.windows[1].to_json().dump(),
        R"({"x":0.0,"y":300.0,"w":100.0,"h":100.0,"title":"half off the left edge","app":"App"})");

    // At scale 2 the device pixels become points.
    auto doubled = filter_pick_windows(
        { window("a", { 200, 100, 80, 600 }), window("b", { 200, 100, 78, 600 }) }, monitor_at(0, 0, 3840, 2160, 2), 1);
    ASSERT_EQ(doubled.windows.size(), 1u);
    EXPECT_EQ(doubled.windows[0], (PickWindow { 100, 50, 40, 300, "a", "App" }));

    // At scale 3 a window from pixel 194 running off the right edge: the monitor's 640 / 3 points less 194 / 3 rounds
    // up, and the part left would end a unit in the last place beyond the monitor.
    auto tripled = filter_pick_windows({ window("c", { 194, 0, 1000, 300 }) }, monitor_at(0, 0, 640, 480, 3), 1);
    ASSERT_EQ(tripled.windows.size(), 1u);
    EXPECT_LE(tripled.windows[0].x + tripled.windows[0].w, 640.0 / 3);

    // Whatever the source hands over, the list holds the frontmost windows with their texts cut.
    std::vector<Platform::DesktopWindow> many(Platform::DESKTOP_WINDOWS_MAX + 50,
        window(std::string(Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES - 1, 't') + "中" + std::string(1 << 16, 't'),
            { 0, 0, 400, 300 }));
    many[0].app = std::string(1 << 16, 'n');
    auto bounded = filter_pick_windows(many, monitor_at(0, 0, 1920, 1080, 1), 1);
    ASSERT_EQ(bounded.windows.size(), Platform::DESKTOP_WINDOWS_MAX);
    EXPECT_EQ(bounded.windows[0].title, std::string(Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES - 1, 't'));
    EXPECT_EQ(bounded.windows[0].app.size(), Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES);
}

// ---- The picker commands on the headless shell ----

namespace {

class Pick : public CommandFixture {
protected:
    Pick()
        : CommandFixture({ register_shot_commands })
    {
    }

    void SetUp() override
    {
        CommandFixture::SetUp();
        app.set_shell(&shell);
        slot->settle_pause = 0ms;
        slot->refocus_delay = 10ms;
        if (with_slot)
            app.manage(slot);
        app.manage(std::make_shared<ShotState>());
        app.manage<Platform::ScreenCapture>(capture);
        app.manage<Platform::DesktopWindows>(windows);
        capture->set_script({ .bytes = png_head(640, 360) });
    }

    fs::path trace_file() const { return *app.paths().app_config_dir() / "record-trace.log"; }
    std::string trace() const { return fs::exists(trace_file()) ? read_text(trace_file()) : std::string(); }
    fs::path shots_folder() const { return *private_runtime_dir() / "shots"; }
    std::size_t files_left() const
    {
        std::error_code error;
        return fs::exists(shots_folder()) ? std::distance(fs::directory_iterator(shots_folder(), error), {}) : 0;
    }

    std::uint64_t window_generation()
    {
        std::lock_guard lock(slot->lock);
        return slot->window_generation;
    }

    // Starts a pick as the interface does; the future carries its answer (JSON text) or its failure text.
    std::future<std::string> start_pick(char const* command = "shot_record_pick_region")
    {
        return std::async(std::launch::async, [this, command] {
            auto answer = bridge.call(command);
            return answer ? answer->dump() : answer.error();
        });
    }

    // Until the picker of a pick newer than `after` is up with its key hook.
    bool picker_up(std::uint64_t after = 0)
    {
        for (int round = 0; round < 500; ++round) {
            if (window_generation() > after && shell.has_window(PICK_WINDOW_LABEL))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static bool ready(std::future<std::string>& answer, std::chrono::milliseconds timeout = PATIENCE)
    {
        return answer.wait_for(timeout) == std::future_status::ready;
    }

    bool with_slot { true };
    ScopedHome home;
    Platform::HeadlessShell shell;
    std::shared_ptr<PickSlot> slot = std::make_shared<PickSlot>();
    std::shared_ptr<Platform::ScriptedCapture> capture = std::make_shared<Platform::ScriptedCapture>();
    std::shared_ptr<Platform::FixedDesktopWindows> windows
        = std::make_shared<Platform::FixedDesktopWindows>(std::vector<Platform::DesktopWindow> {});
};

} // namespace

TEST_F(Pick, AConfirmedRegionAnswersPointsAndPreviewAndLeavesNoFile)
{
    shell.set_monitors({ monitor_at(0, 0, 1920, 1080, 1, true) });
    auto answer = start_pick();
    ASSERT_TRUE(picker_up());
    auto picker = shell.window(PICK_WINDOW_LABEL);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->definition.title, "选择录制区域");
    EXPECT_EQ(picker->definition.url, "record-pick.html");
    EXPECT_EQ(picker->definition.width, 1920);
    EXPECT_EQ(picker->definition.height, 1080);
    EXPECT_TRUE(picker->definition.transparent && picker->definition.always_on_top);
    EXPECT_FALSE(picker->definition.decorations);
    // What lay on the monitor, to paint beneath the page.
    EXPECT_EQ(picker->definition.backdrop_png, png_head(640, 360));

    EXPECT_EQ(call("shot_record_pick_confirm", { { "x", 100 }, { "y", 80 }, { "w", 640 }, { "h", 360 } }), Json());
    ASSERT_TRUE(ready(answer));
    auto result = Json::parse(answer.get());
    EXPECT_EQ(result["rect"], "100,80,640,360");
    EXPECT_EQ(result["points"], "100,80,640,360");
    EXPECT_EQ(result["png"], base64_encode(png_head(640, 360)));
    EXPECT_EQ(result.begin().key(), "rect");
    EXPECT_EQ(capture->calls(), (std::vector<std::string> { "region 1920x1080+0+0", "region 640x360+100+80" }));
    EXPECT_EQ(files_left(), 0u);
    EXPECT_TRUE(capture->files().back().filename().string().starts_with("zvk-pick-probe-"));
    EXPECT_FALSE(shell.has_window(PICK_WINDOW_LABEL));
    EXPECT_EQ(window_generation(), 0u);
    auto traced = trace();
    EXPECT_NE(traced.find("选区遮罩已打开 mode=region origin=(0,0) size=1920x1080 scale=1"), std::string::npos);
    EXPECT_NE(traced.find("选区遮罩抢键盘：key=true 找到 webview=true 设成第一响应者=true"), std::string::npos);
    EXPECT_NE(traced.find("选区收到 rect=(100,80,640,360)"), std::string::npos);
}

TEST_F(Pick, TheSecondRefocusIsATimerOfTheMainLoopForThePickStillUp)
{
    // The second try at the keyboard waits for a window manager that hands the focus back: a main-loop timer that
    // ends with the loop (a sleeping thread of its own would outlive the application it points at).
    auto refocused = [&] { return count_occurrences(trace(), "选区遮罩抢键盘"); };
    // A newer pick takes over once its picker is up; the one it replaced answers null.
    auto replace = [&](std::future<std::string>& current) {
        auto window = window_generation();
        auto newer = start_pick();
        EXPECT_TRUE(picker_up(window));
        EXPECT_TRUE(ready(current));
        EXPECT_EQ(current.get(), "null");
        return newer;
    };
    auto first = start_pick();
    ASSERT_TRUE(picker_up());
    EXPECT_EQ(refocused(), 1u);
    shell.advance(9ms);
    EXPECT_EQ(refocused(), 1u);
    shell.advance(1ms);
    EXPECT_EQ(refocused(), 2u);

    // Two newer picks replace each other before their timers are due: only the one still up grabs again.
    auto second = replace(first);
    auto third = replace(second);
    EXPECT_EQ(refocused(), 4u);
    EXPECT_EQ(shell.pending_timers(), 2u);
    shell.advance(10ms);
    EXPECT_EQ(refocused(), 5u);

    // A timer of a pick that has ended does nothing.
    auto fourth = replace(third);
    EXPECT_EQ(call("shot_record_pick_cancel"), Json());
    ASSERT_TRUE(ready(fourth));
    EXPECT_EQ(refocused(), 6u);
    shell.advance(10ms);
    EXPECT_EQ(refocused(), 6u);
    EXPECT_EQ(shell.pending_timers(), 0u);
}

TEST_F(Pick, EndingsWithoutARectangleAnswerNull)
{
    struct Case {
        char const* name;
        std::function<void()> end;
        char const* traced;
    };
    Case const cases[] {
        { "cancel", [&] { EXPECT_EQ(call("shot_record_pick_cancel"), Json()); }, nullptr },
        { "Esc", [&] { ASSERT_TRUE(shell.press_key(PICK_WINDOW_LABEL, "Escape")); }, "选区 Esc（原生监听）" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = start_pick("shot_record_pick_window");
        ASSERT_TRUE(picker_up());
        EXPECT_EQ(shell.window(PICK_WINDOW_LABEL)->definition.title, "选择录制窗口");
        EXPECT_EQ(shell.window(PICK_WINDOW_LABEL)->definition.url, "record-pick.html?pick=window");
        // Another key changes nothing.
        ASSERT_TRUE(shell.press_key(PICK_WINDOW_LABEL, "a"));
        EXPECT_NE(answer.wait_for(100ms), std::future_status::ready);
        c.end();
        ASSERT_TRUE(ready(answer));
        EXPECT_EQ(answer.get(), "null");
        EXPECT_FALSE(shell.has_window(PICK_WINDOW_LABEL));
        if (c.traced) {
            EXPECT_NE(trace().find(c.traced), std::string::npos);
        }
    }
    // Esc still reached the page.
    auto operations = shell.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "key record-pick Escape"), operations.end());
    EXPECT_NE(trace().find("选区没有结果（取消或通道断开）"), std::string::npos);
    // Only the monitor pictures: no preview for a pick without a rectangle.
    EXPECT_EQ(capture->calls().size(), 2u);
}

TEST_F(Pick, ConfirmAndCancelWithoutAPickAnswerNullAndCloseAStrayPicker)
{
    Platform::WindowDefinition stray;
    stray.label = PICK_WINDOW_LABEL;
    ASSERT_TRUE(shell.create_window(stray));
    EXPECT_EQ(call("shot_record_pick_confirm", { { "x", 1 }, { "y", 2 }, { "w", 300 }, { "h", 300 } }), Json());
    shell.run_on_main([] {});
    EXPECT_FALSE(shell.has_window(PICK_WINDOW_LABEL));
    EXPECT_EQ(call("shot_record_pick_cancel"), Json());
    // The rectangle's numbers are required numbers.
    EXPECT_FALSE(refusal("shot_record_pick_confirm", { { "x", 1 }, { "y", 2 }, { "w", 300 } }).empty());
    EXPECT_FALSE(refusal("shot_record_pick_confirm", { { "x", 1 }, { "y", 2 }, { "w", "300" }, { "h", 3 } }).empty());
}

namespace {

class PickWithoutSlot : public Pick {
protected:
    PickWithoutSlot() { with_slot = false; }
};

} // namespace

TEST_F(PickWithoutSlot, EveryCommandFailsWithTheInternalError)
{
    for (auto const* command : { "shot_record_pick_cancel", "shot_record_pick_region", "shot_record_pick_window" })
        EXPECT_EQ(refusal(command), "选区状态没有注册（内部错误）。") << command;
    EXPECT_EQ(refusal("shot_record_pick_confirm", { { "x", 1 }, { "y", 2 }, { "w", 300 }, { "h", 3 } }),
        "选区状态没有注册（内部错误）。");
}

TEST_F(Pick, ANewerPickClosesTheOlderOneWhichAnswersNull)
{
    auto older = start_pick();
    ASSERT_TRUE(picker_up());
    auto older_generation = window_generation();
    auto newer = start_pick("shot_record_pick_window");
    ASSERT_TRUE(ready(older));
    EXPECT_EQ(older.get(), "null");
    ASSERT_TRUE(picker_up(older_generation));
    auto newer_generation = window_generation();

    // The older pick's finishing steps, however late they come, leave the newer pick's slot entry, window and key
    // hook alone.
    shot_pick_clear(app, older_generation);
    {
        std::lock_guard lock(slot->lock);
        EXPECT_EQ(slot->sender_generation, newer_generation);
    }
    EXPECT_TRUE(shell.has_window(PICK_WINDOW_LABEL));
    EXPECT_EQ(window_generation(), newer_generation);
    ASSERT_TRUE(shell.press_key(PICK_WINDOW_LABEL, "Escape"));
    ASSERT_TRUE(ready(newer));
    EXPECT_EQ(newer.get(), "null");
}

TEST_F(Pick, ASecondMonitorLeftOfTheMainOneGivesANegativeOrigin)
{
    shell.set_monitors({ monitor_at(0, 0, 1920, 1080, 1, true), monitor_at(-1280, 0, 1280, 800) });
    shell.set_cursor_position({ -600, 400 });
    auto answer = start_pick();
    ASSERT_TRUE(picker_up());
    auto picker = shell.window(PICK_WINDOW_LABEL);
    EXPECT_EQ(picker->definition.x, -1280);
    EXPECT_EQ(picker->definition.width, 1280);
    EXPECT_EQ(call("shot_record_pick_confirm", { { "x", 0 }, { "y", 0 }, { "w", 640 }, { "h", 360 } }), Json());
    ASSERT_TRUE(ready(answer));
    auto result = Json::parse(answer.get());
    EXPECT_EQ(result["points"], "-1280,0,640,360");
    EXPECT_EQ(capture->calls().back(), "region 640x360+-1280+0");
}

TEST_F(Pick, TheProbeAtScaleTwo)
{
    shell.set_monitors({ monitor_at(0, 0, 3840, 2160, 2, true) });
    struct Case {
        char const* name;
        std::uint32_t probe_width;
        char const* rect;
        std::size_t captures;
    };
    Case const cases[] {
        { "the tool read points", 1280, "100,80,640,360", 2 },
        { "within two pixels", 1282, "100,80,640,360", 2 },
        { "the tool read pixels", 640, "200,160,1280,720", 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = capture->calls().size();
        capture->set_script({ .bytes = png_head(c.probe_width, 360) });
        auto answer = start_pick();
        ASSERT_TRUE(picker_up());
        EXPECT_EQ(shell.window(PICK_WINDOW_LABEL)->definition.width, 1920);
        EXPECT_EQ(call("shot_record_pick_confirm", { { "x", 100 }, { "y", 80 }, { "w", 640 }, { "h", 360 } }), Json());
        ASSERT_TRUE(ready(answer));
        auto result = Json::parse(answer.get());
        EXPECT_EQ(result["rect"], c.rect);
        EXPECT_EQ(result["points"], "100,80,640,360");
        EXPECT_EQ(capture->calls().size() - before, c.captures);
        EXPECT_EQ(files_left(), 0u);
    }
}

TEST_F(Pick, SizesAndCaptureFailures)
{
    shell.set_monitors({ monitor_at(0, 0, 1920, 1080, 1, true) });
    struct Case {
        char const* name;
        PickRect picked;
        Platform::ScriptedCapture::Script preview;
        std::optional<std::string> failure;
    };
    std::string const small = "选的区域太小了（小于 8×8 点），没法录。";
    std::string const no_capture = "截不到那块区域（可能没给「屏幕录制」权限）。";
    Case const cases[] {
        { "7.9 wide", { 0, 0, 7.9, 100 }, { .bytes = png_head(8, 100) }, small },
        { "7.9 high", { 0, 0, 100, 7.9 }, { .bytes = png_head(100, 8) }, small },
        { "zero", { 0, 0, 0, 0 }, { .bytes = png_head(1, 1) }, small },
        { "negative", { 0, 0, -50, 100 }, { .bytes = png_head(1, 1) }, small },
        { "8 × 8", { 0, 0, 8, 8 }, { .bytes = png_head(8, 8) }, std::nullopt },
        { "1e308 wide", { 0, 0, 1e308, 100 }, { .bytes = png_head(8, 8) }, no_capture },
        { "the tool fails", { 0, 0, 100, 100 }, { .exit = { .code = 1 }, .bytes = png_head(100, 100) }, no_capture },
        { "no file", { 0, 0, 100, 100 }, { .remove_file = true }, no_capture },
        { "an empty file", { 0, 0, 100, 100 }, {}, no_capture },
        { "under 24 bytes", { 0, 0, 100, 100 }, { .bytes = png_head(100, 100).substr(0, 20) },
            "预览图不完整：文件只有 20 字节" },
        { "no PNG", { 0, 0, 100, 100 }, { .bytes = "GIF89a" + std::string(40, 'x') },
            "系统没给出 PNG（可能没有「屏幕录制」权限）。" },
        { "the tool cannot start", { 0, 0, 100, 100 }, { .start_error = "maim: not found" },
            "调不起系统截图工具：maim: not found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        capture->set_script(c.preview);
        auto answer = start_pick();
        ASSERT_TRUE(picker_up());
        EXPECT_EQ(call("shot_record_pick_confirm",
                      { { "x", c.picked.x }, { "y", c.picked.y }, { "w", c.picked.w }, { "h", c.picked.h } }),
            Json());
        ASSERT_TRUE(ready(answer));
        auto text = answer.get();
        if (c.failure)
            EXPECT_EQ(text, *c.failure);
        else
            EXPECT_EQ(Json::parse(text)["points"], "0,0,8,8");
        EXPECT_EQ(files_left(), 0u);
        EXPECT_FALSE(shell.has_window(PICK_WINDOW_LABEL));
    }
}

TEST_F(Pick, AFailingPickerWindowLeavesNoWaitingPick)
{
    shell.fail_window_creation("no display");
    EXPECT_EQ(refusal("shot_record_pick_region"), "打不开选区窗口：no display");
    EXPECT_NE(trace().find("选区遮罩打不开：no display"), std::string::npos);
    std::lock_guard lock(slot->lock);
    EXPECT_FALSE(slot->sender);
}

TEST_F(Pick, TheWindowListOfTheChosenMonitor)
{
    shell.set_monitors({ monitor_at(0, 0, 1920, 1080, 1, true) });
    Platform::DesktopWindow clock;
    clock.layer = 0;
    clock.bounds = Platform::DesktopWindow::Bounds { 1000, 50, 200, 200 };
    clock.title = "xclock";
    clock.app = "XClock";
    auto picker = clock;
    picker.title = "选择录制窗口";
    picker.pid = ::getpid();
    picker.bounds = Platform::DesktopWindow::Bounds { 0, 0, 1920, 1080 };
    windows->set(std::vector { picker, clock });
    EXPECT_EQ(call("shot_record_pick_windows").dump(),
        R"([{"x":1000.0,"y":50.0,"w":200.0,"h":200.0,"title":"xclock","app":"XClock"}])");
    EXPECT_NE(trace().find("窗口列表 1 个（本软件 0 个，屏 1920x1080）"), std::string::npos);
    // A window system that cannot be read offers nothing.
    windows->set(fail("cannot open the X display"));
    EXPECT_EQ(call("shot_record_pick_windows"), Json::array());
}

// ---- Site window snapshots ----

namespace {

class SiteSnapshot : public Pick { };

} // namespace

TEST_F(SiteSnapshot, AnswersAndFailures)
{
    Platform::WindowDefinition site;
    site.label = "site-abc";
    ASSERT_TRUE(shell.create_window(site));
    using Failure = Platform::SnapshotFailure;
    struct Case {
        char const* name;
        std::expected<std::string, Failure> outcome;
        std::optional<std::string> png;
        char const* code;
        char const* plain;
    };
    Case const cases[] {
        { "a picture", std::string("\x89PNG picture"), std::string("\x89PNG picture"), nullptr, nullptr },
        { "an engine error", std::unexpected(Failure { Failure::Kind::Failed, "Load was cancelled" }), std::nullopt,
            "shot.snap.failed", nullptr },
        { "no image", std::unexpected(Failure { Failure::Kind::NoImage }), std::nullopt, "shot.snap.noImage", nullptr },
        { "no web view", std::unexpected(Failure { Failure::Kind::NoWebView }), std::nullopt, "shot.snap.noWebview",
            nullptr },
        { "no encoding", std::unexpected(Failure { Failure::Kind::Encoding }), std::nullopt, nullptr,
            "无法把截图编码成 PNG。" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = std::async(std::launch::async, [&] { return sites_capture(app, "a/b.c"); });
        bool answered = false;
        for (int round = 0; round < 500 && !answered; ++round) {
            answered = shell.finish_snapshot("site-abc", c.outcome);
            if (!answered)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(answered);
        auto png = answer.get();
        if (c.png) {
            ASSERT_TRUE(png) << png.error();
            EXPECT_EQ(*png, base64_encode(*c.png));
        } else if (c.code) {
            EXPECT_EQ(code_of(png.error()), c.code);
        } else {
            EXPECT_EQ(png.error(), c.plain);
        }
    }
}

TEST_F(SiteSnapshot, LabelsMissingWindowsClosedWindowsAndTheWait)
{
    for (auto label : { "site-abc", "site-unnamed" }) {
        Platform::WindowDefinition site;
        site.label = label;
        ASSERT_TRUE(shell.create_window(site));
    }
    // An id whose characters are all left out looks for "site-unnamed"; nothing answers within the wait.
    auto late = sites_capture(app, "😀/.", 1s);
    EXPECT_EQ(late.error(), "等了 1 秒还没拿到快照。页面可能还在加载——等它显示出来再试。");
    auto operations = shell.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "snapshot site-unnamed"), operations.end());
    // The engine's late answer goes nowhere.
    EXPECT_TRUE(shell.finish_snapshot("site-unnamed", std::string("late")));

    // The window closes while the engine works: its callback goes uncalled.
    auto closing = std::async(std::launch::async, [&] { return sites_capture(app, "abc"); });
    for (int round = 0; round < 500; ++round) {
        auto now = shell.operations();
        if (std::count(now.begin(), now.end(), "snapshot site-abc") > 0)
            break;
        std::this_thread::sleep_for(10ms);
    }
    shell.run_on_main([&] { ASSERT_TRUE(shell.close("site-abc")); });
    auto closed = closing.get();
    EXPECT_EQ(code_of(closed.error()), "shot.snap.empty");

    EXPECT_EQ(refusal("sites_capture", { { "siteId", "abc" } }),
        "这个站点没有打开的窗口。先点「打开」把它显示出来，再截图。");
}
