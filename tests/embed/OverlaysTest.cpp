// The overlays over the headless shell, whose timers run on a manual clock.
#include "embed/Overlays.h"
#include "acl/Permissions.h"
#include "common/Json.h"
#include "common/Unicode.h"
#include "embed/Commands.h"
#include "lib/TestBridge.h"
#include "platform/HeadlessShell.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Fixed time handed to the overlays as now_seconds, so the expected fx.log lines can spell out
// their numeric prefix instead of matching a moving clock.
constexpr std::int64_t NOW = 1'700'000'000;

// Gives each test an App bound to its own HeadlessShell, with FxOverlays created over both. Tests
// queue work on the shell's main thread, wait for it with show or settle, move timers on with
// shell.advance, and then read back windows, evaluated scripts and log lines. Time stands still
// between calls to advance, which is why the tests can check a limit one millisecond before it and
// exactly at it.
class OverlaysTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The shell has to be set before the overlays are created from the app, since the windows
        // the tests look for are read back from this same shell.
        app.set_shell(&shell);
        overlays = FxOverlays::create(app,
            FxOverlaysOptions {
                .log_line =
                    [this](std::string_view line) {
                        // Log lines may come from the main thread or from a download thread while
                        // a test reads them, so writing and reading both take this lock.
                        std::lock_guard guard(lines_lock);
                        lines.emplace_back(line);
                    },
                .now_seconds = [] { return NOW; },
                .landed_card_wait = 3s,
                .assert_off_main_thread = false,
            });
    }

    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper only; the
    // calling test carries on and fails at its later checks.
    void add_window(std::string const& label, double width, double height, int x = 0, int y = 0, bool visible = true)
    {
        Platform::WindowDefinition definition;
        definition.label = label;
        definition.width = width;
        definition.height = height;
        definition.x = x;
        definition.y = y;
        definition.visible = visible;
        ASSERT_TRUE(shell.create_window(definition));
    }

    // Runs show_drop_fx on the shell's main thread and hands back its result. The lambda writes to
    // a local by reference, which holds because run_on_main returns after the job has run.
    Result<void> show(DropFxPayload const& payload, std::optional<std::string> host = std::nullopt)
    {
        Result<void> answer;
        shell.run_on_main([&] { answer = overlays->show_drop_fx(payload, host); });
        return answer;
    }

    // Returns a copy made under the lock, so callers can index and compare it while further lines
    // arrive.
    std::vector<std::string> log_lines()
    {
        std::lock_guard guard(lines_lock);
        return lines;
    }

    // Collects what was evaluated in one window, in order. The shell keeps these records after the
    // window closes, so a test can also prove that deliveries stopped.
    std::vector<std::string> scripts_for(std::string const& label)
    {
        std::vector<std::string> out;
        for (auto const& [view, script] : shell.evaluated()) {
            if (view == label)
                out.push_back(script);
        }
        return out;
    }

    // Reads fx.log from the app data folder. Without such a folder it answers an empty string,
    // which then fails the comparison in the test instead of crashing it.
    std::string fx_log()
    {
        auto folder = app.paths().app_data_dir();
        return folder ? read_text(*folder / "fx.log") : std::string();
    }

    // Waits for the main thread to run what was posted so far.
    void settle()
    {
        // The empty job runs after the jobs posted before it, and run_on_main returns once it is
        // done. The manual clock does not move, so no timer falls due here.
        shell.run_on_main([] {});
    }

    // Members are destroyed in reverse order of declaration. The overlays come last so that the
    // fixture lets go of them while the shell, the app and the lines their log callback writes to
    // still exist; home comes first and outlives them all.
    ScopedHome home;
    Platform::HeadlessShell shell;
    App app;
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::shared_ptr<FxOverlays> overlays;
};

DropFxPayload card(std::string title = "猫.png")
{
    // The argument order is kind, thumb, title, note, mode. Mode comes last here although it is
    // second in the serialized JSON.
    return drop_fx_payload("image", "", std::move(title), "已入库", "ok");
}

} // namespace

// Checks the geometry without any window. The bag row starts at two thirds of the host height and
// the progress row is centred in the middle third. On a 1200 by 800 host the bag is 520 wide, so
// left is (1200 - 520) / 2 = 340 and top is 1600 / 3 = 533.333.
TEST(OverlayPlacement, Table)
{
    struct Case {
        LogicalRect host;
        OverlayRow row;
        double width, height, left, top;
    };
    // The narrow hosts show the width limit: 300 leaves 300 - 48 = 252 with 24 at each side, while
    // 40 would go negative and is held at 1, giving left (40 - 1) / 2 = 19.5. Bag height is a
    // third of the host less 20, so 800 gives 266.667 - 20 = 246.667.
    Case const cases[] = {
        { { 100, 50, 1200, 800 }, OverlayRow::Bag, 520, 246.667, 340, 533.333 },
        { { 100, 50, 1200, 800 }, OverlayRow::Progress, 460, 112, 370, 344 },
        { { 0, 0, 300, 800 }, OverlayRow::Bag, 252, 246.667, 24, 533.333 },
        { { 0, 0, 300, 800 }, OverlayRow::Progress, 252, 112, 24, 344 },
        { { 0, 0, 40, 800 }, OverlayRow::Bag, 1, 246.667, 19.5, 533.333 },
        { { 0, 0, 40, 800 }, OverlayRow::Progress, 1, 112, 19.5, 344 },
        // 30 high: the bag band runs from 20 to 21, the progress band from 10 to 11.
        { { 0, 0, 1200, 30 }, OverlayRow::Bag, 520, 1, 340, 20 },
        { { 0, 0, 1200, 30 }, OverlayRow::Progress, 460, 1, 370, 10 },
        // Sizes below 1 count as 1.
        { { 0, 0, 0, 0 }, OverlayRow::Bag, 1, 1, 0, 0.667 },
    };
    for (auto const& each : cases) {
        auto placement = overlay_placement(each.host, each.row);
        SCOPED_TRACE(
            testing::Message() << each.host.width << "x" << each.host.height << " row " << static_cast<int>(each.row));
        EXPECT_NEAR(placement.width, each.width, 0.001);
        EXPECT_NEAR(placement.height, each.height, 0.001);
        EXPECT_NEAR(placement.left_offset, each.left, 0.001);
        EXPECT_NEAR(placement.top_offset, each.top, 0.001);
        // The offsets are relative to the host, while screen adds the host's own position: for the
        // first case x is 100 + 340 = 440.
        EXPECT_NEAR(placement.screen.x, each.host.x + each.left, 0.001);
        EXPECT_NEAR(placement.screen.y, each.host.y + each.top, 0.001);
    }
}

// Kind and mode are matched exactly, including case. An unknown kind becomes "other" and an
// unknown or empty mode becomes "ok", each independently of the other: "pdf" with "fail" keeps its
// "fail".
TEST(DropFxPayload, KindAndModeAreNormalisedExactly)
{
    struct Case {
        char const* kind;
        char const* mode;
        char const* want_kind;
        char const* want_mode;
    };
    Case const cases[] = {
        { "image", "ok", "image", "ok" },
        { "video", "dup", "video", "dup" },
        { "audio", "fail", "audio", "fail" },
        { "svg", "", "svg", "ok" },
        { "font", "done", "font", "ok" },
        { "IMAGE", "DUP", "other", "ok" },
        { "pdf", "fail", "other", "fail" },
        { "", "", "other", "ok" },
    };
    for (auto const& each : cases) {
        auto payload = drop_fx_payload(each.kind, "t", "title", "note", each.mode);
        EXPECT_EQ(payload.kind, each.want_kind) << each.kind;
        EXPECT_EQ(payload.mode, each.want_mode) << each.mode;
        // Compares the whole string, so the field order and the absence of spaces are fixed too.
        // The doubled braces are fmt's escape for literal ones.
        EXPECT_EQ(drop_fx_payload_serialize(payload),
            fmt::format(R"({{"kind":"{}","mode":"{}","thumb":"t","title":"title","note":"note"}})", each.want_kind,
                each.want_mode));
    }
}

// Titles can hold markup, script ends, line separators, broken UTF-8 or great length. Each must
// come back from a strict JSON parse as the same text, because the serialized payload is placed
// directly into a script.
TEST(DropFxPayload, HostileTextStaysData)
{
    std::string long_title(10'000, 'x');
    std::string const titles[] = { "<img src=x onerror=alert(1)>", "</script><script>alert(1)</script>",
        "a\u2028b\u2029c", std::string("bad \xff\xfe utf-8"), long_title, "\"quoted\" \\ back" };
    for (auto const& title : titles) {
        auto json = drop_fx_payload_serialize(drop_fx_payload("image", "javascript:alert(1)", title, title, "ok"));
        EXPECT_TRUE(is_valid_utf8(json));
        auto parsed = parse_json_strict(json);
        ASSERT_TRUE(parsed) << parsed.error();
        // Compared with the lossy form because invalid bytes are replaced while serializing; for
        // titles that are valid UTF-8 this is the title itself, so the 10,000 character one must
        // come back uncut.
        EXPECT_EQ((*parsed)["title"].get<std::string>(), utf8_lossy(title));
    }
    // A total of 0 is passed on as it is, even when bytes have been received.
    EXPECT_EQ(download_progress_serialize(download_progress_new("a\"b", 1536, 0)),
        R"({"name":"a\"b","received":1536,"total":0})");
    // The largest 64-bit count must be printed digit for digit; a detour through double would
    // round it. The byte 0xff turns into the replacement character, EF BF BD.
    EXPECT_EQ(download_progress_serialize(download_progress_new("bad \xff", UINT64_MAX, 3)),
        "{\"name\":\"bad \xef\xbf\xbd\",\"received\":18446744073709551615,\"total\":3}");
}

TEST_F(OverlaysTest, LogicalRectDividesByTheScaleAndNamesWhatItCouldNotRead)
{
    // Window sizes and positions are given in physical pixels. At scale 2 the 2400 by 1600 window
    // at 200,100 becomes 1200 by 800 at 100,50.
    add_window("main", 2400, 1600, 200, 100);
    shell.set_scale_factor("main", 2);
    auto rect = window_logical_rect(shell, "main");
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->x, 100);
    EXPECT_EQ(rect->y, 50);
    EXPECT_EQ(rect->width, 1200);
    EXPECT_EQ(rect->height, 800);

    // A scale of 0 is raised to SCALE_EPSILON before dividing, so the result stays finite.
    shell.set_scale_factor("main", 0);
    rect = window_logical_rect(shell, "main");
    ASSERT_TRUE(rect);
    EXPECT_DOUBLE_EQ(rect->width, 2400 / SCALE_EPSILON);

    auto missing = window_logical_rect(shell, "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读不到窗口位置：")) << missing.error();
}

TEST_F(OverlaysTest, HostIsFocusedThenMainThenLargestVisibleNonBagWindow)
{
    add_window("b-small", 100, 100);
    // The largest visible window here, yet not chosen: an animation window must not become the
    // host of another animation. The larger "hidden" window drops out because it is not visible.
    add_window("embed-fx-9", 3000, 3000);
    add_window("embed-fxp-3", 500, 500);
    add_window("hidden", 4000, 4000, 0, 0, false);
    add_window("a-equal", 500, 500);
    // Registry order is by label; of equal areas the later one wins: "embed-fxp-3" comes after "a-equal".
    EXPECT_EQ(pick_overlay_host(shell), "embed-fxp-3");
    // "main" is taken although it is hidden and tiny; size and visibility count only among the
    // remaining candidates.
    add_window("main", 10, 10, 0, 0, false);
    EXPECT_EQ(pick_overlay_host(shell), "main");
    // Focus outranks even "main", so this check has to come after the one above.
    ASSERT_TRUE(shell.focus("b-small"));
    EXPECT_EQ(pick_overlay_host(shell), "b-small");

    Platform::HeadlessShell empty;
    EXPECT_EQ(pick_overlay_host(empty), std::nullopt);
}

// Fixes the window properties that let the animation lie over the host without taking focus,
// clicks or a place in the taskbar. The page gets no command bridge.
TEST_F(OverlaysTest, BagWindowIsAClickThroughOverlayOnTheLowerThirdOfItsHost)
{
    add_window("main", 1200, 800, 100, 50);
    ASSERT_TRUE(show(card()));
    auto window = shell.window("embed-fx-0");
    ASSERT_TRUE(window);
    auto const& definition = window->definition;
    EXPECT_EQ(definition.url, "dropfx.html");
    EXPECT_EQ(definition.title, "");
    // Window geometry is rounded to whole pixels: x is 100 + 340 = 440, y is 50 + 533.333 = 583,
    // and the height 246.667 becomes 247. The log line gives the offsets inside the host instead,
    // 340,533.
    EXPECT_EQ(definition.x, 440);
    EXPECT_EQ(definition.y, 583);
    EXPECT_EQ(definition.width, 520);
    EXPECT_EQ(definition.height, 247);
    EXPECT_FALSE(definition.decorations);
    EXPECT_FALSE(definition.resizable);
    EXPECT_TRUE(definition.transparent);
    EXPECT_FALSE(definition.focus);
    EXPECT_FALSE(definition.focus_on_map);
    EXPECT_FALSE(definition.always_on_top);
    EXPECT_TRUE(definition.skip_taskbar);
    EXPECT_TRUE(definition.skip_pager);
    EXPECT_FALSE(definition.command_bridge);
    EXPECT_TRUE(definition.click_through);
    EXPECT_FALSE(definition.visible);
    EXPECT_TRUE(window->visible) << "shown explicitly after creation";
    EXPECT_EQ(log_lines(), std::vector<std::string> { "[embed] 入袋动画已挂到窗口下三分之一（520×247 @ 340,533）" });
    EXPECT_EQ(overlays->drop_fx_windows(), std::vector<std::string> { "embed-fx-0" });
}

// Follows one animation from creation through page load and repeated delivery to closing. The
// payload is also normalised on the way: "IMAGE" arrives as "other" and "done" as "ok".
TEST_F(OverlaysTest, ReadyPageGetsItsDataAndTheWindowGoesAfterOnePointSevenSeconds)
{
    add_window("main", 1200, 800);
    ASSERT_TRUE(show(drop_fx_payload("IMAGE", "", "<b>猫</b>", "", "done")));
    ASSERT_TRUE(shell.load_page("embed-fx-0", false));
    EXPECT_TRUE(scripts_for("embed-fx-0").empty()) << "only a finished load counts";
    ASSERT_TRUE(shell.load_page("embed-fx-0"));
    ASSERT_TRUE(shell.load_page("embed-fx-0")) << "a second finished load changes nothing";
    auto scripts = scripts_for("embed-fx-0");
    ASSERT_EQ(scripts.size(), 1u);
    // The script marks the page as seen only after it has found the page's function. A delivery
    // that comes too early therefore leaves the mark unset and the next one can still play the
    // animation, while later repeats return at once.
    EXPECT_EQ(scripts[0],
        "(function(){if(window.__zvkFxSeen)return;var f=window.__zvkFx;if(typeof f!==\"function\")return;"
        "window.__zvkFxSeen=1;try{f({\"kind\":\"other\",\"mode\":\"ok\",\"thumb\":\"\",\"title\":\"<b>猫</b>\","
        "\"note\":\"\"});}catch(e){}})();");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[embed] 入袋动画页面已就绪 url=dropfx.html");
    EXPECT_EQ(fx_log(), fmt::format("{} 页面已就绪（dropfx.html），正在注入动画数据\n", NOW));

    // Both the deliveries and the 1700 ms lifetime count from the finished load. By 1699 ms the
    // last delivery was at 21 × 80 = 1680 ms, which makes 22 with the one at 0.
    shell.advance(1699ms);
    EXPECT_TRUE(shell.has_window("embed-fx-0"));
    // One delivery every 80 ms until the window goes: at 0, 80 … 1680 ms.
    EXPECT_EQ(scripts_for("embed-fx-0").size(), 22u);
    shell.advance(1ms);
    EXPECT_FALSE(shell.has_window("embed-fx-0"));
    EXPECT_TRUE(overlays->drop_fx_windows().empty());
    shell.advance(5s);
    EXPECT_EQ(scripts_for("embed-fx-0").size(), 22u) << "the delivery stops with its window";
    auto operations = shell.operations();
    // Exactly one close: the expiry must not close a window that has already gone.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "close embed-fx-0"), 1);
}

// Without a finished load the 1.7 second lifetime does not start, so a separate limit of 2500 ms
// from creation removes the window.
TEST_F(OverlaysTest, PageThatNeverLoadsIsReclaimedAfterTwoAndAHalfSeconds)
{
    add_window("main", 1200, 800);
    ASSERT_TRUE(show(card()));
    shell.advance(2499ms);
    EXPECT_TRUE(shell.has_window("embed-fx-0"));
    shell.advance(1ms);
    EXPECT_FALSE(shell.has_window("embed-fx-0"));
    EXPECT_EQ(log_lines().back(), "[embed] 入袋动画的页面没有就绪，已收回");
    EXPECT_TRUE(overlays->drop_fx_windows().empty());
    EXPECT_FALSE(shell.load_page("embed-fx-0"));
}

TEST_F(OverlaysTest, NewerAnimationClosesTheOlderOnceAndLabelsCount)
{
    add_window("main", 1200, 800);
    ASSERT_TRUE(show(card()));
    ASSERT_TRUE(shell.load_page("embed-fx-0"));
    // At most one animation is on screen. Showing the second closes the first at once, and the
    // label number goes up rather than being reused, so timers of the old window cannot hit the
    // new one.
    ASSERT_TRUE(show(card()));
    EXPECT_FALSE(shell.has_window("embed-fx-0"));
    EXPECT_TRUE(shell.has_window("embed-fx-1"));
    EXPECT_EQ(overlays->drop_fx_windows(), std::vector<std::string> { "embed-fx-1" });
    // The older one's own timers come later and find it closed.
    shell.advance(3s);
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "close embed-fx-0"), 1);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "close embed-fx-1"), 1);
    EXPECT_TRUE(overlays->drop_fx_windows().empty());
}

TEST_F(OverlaysTest, FailuresAnswerTheirTexts)
{
    EXPECT_EQ(show(card()).error(), "找不到可以画特效的窗口");
    add_window("main", 1200, 800);
    // The failure stays in force until it is set back to nullopt below. It reaches the caller, the
    // log and fx.log, each with its own wording, and leaves no window registered.
    shell.fail_window_creation("no room");
    EXPECT_EQ(show(card()).error(), "创建动画层失败：no room");
    EXPECT_EQ(log_lines().back(), "[embed] 入袋动画的窗口没建起来：no room");
    EXPECT_EQ(fx_log(), fmt::format("{} 窗口创建失败：no room\n", NOW));
    EXPECT_TRUE(overlays->drop_fx_windows().empty());
    shell.fail_window_creation(std::nullopt);
    // A named host that is gone: another is picked.
    ASSERT_TRUE(show(card(), std::string("closed-meanwhile")));
    EXPECT_TRUE(shell.has_window("embed-fx-1")) << "a failed creation still used up its number";
}

// Goes through the command bridge instead of calling the overlays directly, so argument names and
// normalisation are checked together.
TEST_F(OverlaysTest, CommandShowsTheNormalisedAnimation)
{
    add_window("main", 1200, 800);
    CommandRegistry registry;
    register_embed_commands(registry);
    // Shares the fixture's instance with the app, so the command's window turns up on the shell
    // that this test inspects.
    app.manage<FxOverlays>(overlays);
    TestBridge bridge(app, registry);
    auto answer = bridge.call("embed_fx_show",
        Json { { "kind", "pdf" }, { "thumb", "" }, { "title", "a" }, { "note", "b" }, { "mode", "" } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    ASSERT_TRUE(shell.load_page("embed-fx-0"));
    auto scripts = scripts_for("embed-fx-0");
    ASSERT_FALSE(scripts.empty());
    EXPECT_NE(scripts[0].find(R"({"kind":"other","mode":"ok","thumb":"","title":"a","note":"b"})"), std::string::npos);
    // Leaving out the other fields makes the call fail; they are not filled in with defaults.
    auto missing = bridge.call("embed_fx_show", Json { { "kind", "image" } });
    EXPECT_FALSE(missing);
}

TEST(OverlayGrants, OverlayLabelsGetNoBuiltInOperation)
{
    auto table = Acl::build_access_table();
    ASSERT_TRUE(table) << table.error();
    // The same request must succeed for "main" first. Otherwise a table that refused everything
    // would let the checks below pass.
    ASSERT_TRUE(Acl::check_builtin_access(*table, "main", true, "plugin:event|listen"));
    for (auto const* label : { "embed-fx-0", "embed-fxp-0" })
        EXPECT_FALSE(Acl::check_builtin_access(*table, label, true, "plugin:event|listen")) << label;
}

// Progress bars.

TEST_F(OverlaysTest, ProgressBarCarriesTheCountsCurrentAtCreationThenEveryUpdate)
{
    add_window("main", 1200, 800, 100, 50);
    // Hold the main thread so the counts arrive before the window is made.
    std::promise<void> release;
    // Calling share() makes the captured future copyable, and with it the lambda. Beginning a bar
    // must not wait for the main thread, or this test would hang before reaching set_value.
    shell.post([future = release.get_future().share()] { future.wait(); });
    auto key = overlays->embed_fx_progress_begin("report.pdf");
    EXPECT_EQ(key, "p0");
    overlays->embed_fx_progress_update(key, 1536, 3072);
    release.set_value();
    settle();
    auto window = shell.window("embed-fxp-0");
    ASSERT_TRUE(window);
    // The host lies at 100,50, so the offsets 370,344 become 470,394 on screen.
    EXPECT_EQ(window->definition.x, 470);
    EXPECT_EQ(window->definition.y, 394);
    EXPECT_EQ(window->definition.width, 460);
    EXPECT_EQ(window->definition.height, 112);
    EXPECT_EQ(log_lines().back(), "[embed] 下载进度条已挂到窗口中间三分之一（460×112 @ 370,344）");
    auto entries = overlays->progress_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].host, "main");

    // This update arrives after creation but before the page is ready, so no script is sent for
    // it. The first delivery below still carries 1536, the count current when the window was made.
    overlays->embed_fx_progress_update(key, 2048, 3072);
    settle();
    EXPECT_TRUE(scripts_for("embed-fxp-0").empty()) << "nothing is sent before the page is ready";
    ASSERT_TRUE(shell.load_page("embed-fxp-0"));
    auto scripts = scripts_for("embed-fxp-0");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0],
        "(function(){if(window.__zvkProgressSeen)return;var f=window.__zvkFxProgress;if(typeof f!==\"function\")"
        "return;window.__zvkProgressSeen=1;try{f({\"name\":\"report.pdf\",\"received\":1536,\"total\":3072});}"
        "catch(e){}})();");
    overlays->embed_fx_progress_update(key, 3000, 3072);
    settle();
    scripts = scripts_for("embed-fxp-0");
    ASSERT_EQ(scripts.size(), 2u);
    // Updates carry no seen mark, unlike the first delivery, because each one has to change what
    // the page shows.
    EXPECT_EQ(scripts[1],
        "(function(){var f=window.__zvkFxProgress;if(typeof f!==\"function\")return;"
        "try{f({\"name\":\"report.pdf\",\"received\":3000,\"total\":3072});}catch(e){}})();");
    // The guarded delivery goes on for 3 s, every 80 ms, beside the updates.
    shell.advance(3s);
    // The repeats fall at 80, 160 … 2960 ms, which is 37. The delivery at 0 is already among the
    // first two scripts.
    EXPECT_EQ(scripts_for("embed-fxp-0").size(), 2u + 37u);
}

// Ending a bar and landing its card compete for the same entry. Whichever comes first takes it;
// the other call, and later updates, then have no effect. The card's true or false tells the
// caller whether it got its animation.
TEST_F(OverlaysTest, EndAndLandingCardEachWinOnce)
{
    add_window("main", 1200, 800);
    auto first = overlays->embed_fx_progress_begin("a");
    settle();
    overlays->embed_fx_progress_end(first);
    settle();
    EXPECT_FALSE(shell.has_window("embed-fxp-0"));
    EXPECT_FALSE(overlays->embed_fx_landed_card(first, { "image", "a", "", "", "ok" }));
    EXPECT_FALSE(shell.has_window("embed-fx-0")) << "an ended bar gets no animation";

    auto second = overlays->embed_fx_progress_begin("b");
    settle();
    EXPECT_TRUE(overlays->embed_fx_landed_card(second, { "image", "b", "done", "", "ok" }));
    settle();
    EXPECT_TRUE(shell.has_window("embed-fx-0"));
    EXPECT_FALSE(shell.has_window("embed-fxp-1"));
    overlays->embed_fx_progress_end(second);
    overlays->embed_fx_progress_update(second, 1, 2);
    settle();
    EXPECT_TRUE(shell.has_window("embed-fx-0")) << "an end after the card touches nothing";

    // Keys never handed out.
    overlays->embed_fx_progress_update("p99", 1, 2);
    overlays->embed_fx_progress_end("p99");
    EXPECT_FALSE(overlays->embed_fx_landed_card("p99", {}));
    EXPECT_TRUE(overlays->progress_entries().empty());
}

// Two separate limits, both started at time 0: 8 seconds for a page that does not load and 300
// seconds for a bar whose download does not end. Loading only the second page lets one test see
// both.
TEST_F(OverlaysTest, WatchesReclaimPagesThatNeverLoadAndDownloadsThatNeverEnd)
{
    add_window("main", 1200, 800);
    auto silent = overlays->embed_fx_progress_begin("silent");
    auto hung = overlays->embed_fx_progress_begin("hung");
    settle();
    ASSERT_TRUE(shell.load_page("embed-fxp-1"));
    shell.advance(7999ms);
    EXPECT_TRUE(shell.has_window("embed-fxp-0"));
    shell.advance(1ms);
    EXPECT_FALSE(shell.has_window("embed-fxp-0"));
    EXPECT_EQ(log_lines().back(), "[embed] 下载进度条的页面没有就绪，已收回");
    EXPECT_FALSE(overlays->embed_fx_landed_card(silent, {}));

    // 8 s have passed, so this stops at 299,999 ms, one millisecond before the limit.
    shell.advance(300s - 8s - 1ms);
    EXPECT_TRUE(shell.has_window("embed-fxp-1"));
    shell.advance(1ms);
    EXPECT_FALSE(shell.has_window("embed-fxp-1"));
    EXPECT_EQ(log_lines().back(), "[embed] 下载进度条挂得太久，已收回");
    EXPECT_TRUE(overlays->progress_entries().empty());
    EXPECT_FALSE(overlays->embed_fx_landed_card(hung, {}));
    // Neither the watches nor the repeated deliveries may leave a timer behind once their windows
    // are gone.
    EXPECT_EQ(shell.pending_timers(), 0u);
}

TEST_F(OverlaysTest, CardLandsOnTheBarsHostUnlessThatWindowIsGone)
{
    add_window("main", 1200, 800, 0, 0);
    add_window("other", 600, 400, 2000, 0);
    auto key = overlays->embed_fx_progress_begin("a");
    settle();
    // Moving the focus after the bar was made tells the two hosts apart: on "main" the card is at
    // x 340, on "other" it would be at 2000 + (600 - 520) / 2 = 2040.
    ASSERT_TRUE(shell.focus("other"));
    ASSERT_TRUE(overlays->embed_fx_landed_card(key, { "image", "a", "", "", "ok" }));
    // No settle is needed, because the card call waits for the main thread and answers true once
    // the window is there.
    auto bag = shell.window("embed-fx-0");
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->definition.x, 340) << "on main, not on the focused window";

    auto again = overlays->embed_fx_progress_begin("b");
    settle();
    EXPECT_EQ(overlays->progress_entries().at(0).host, "other");
    // The bar remembers its host by label, and that window is now gone, so the card falls back to
    // the normal choice of host.
    ASSERT_TRUE(shell.close("other"));
    ASSERT_TRUE(shell.focus("main"));
    ASSERT_TRUE(overlays->embed_fx_landed_card(again, { "image", "b", "", "", "ok" }));
    bag = shell.window("embed-fx-1");
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->definition.x, 340) << "picked again: the focused window";
}

// Having no host is not treated as a failure: the entry stays, so the download keeps a valid key
// and its card looks for a window again when it lands.
TEST_F(OverlaysTest, BarWithoutAHostStaysRegisteredAndItsCardPicksOne)
{
    auto key = overlays->embed_fx_progress_begin("x");
    settle();
    EXPECT_EQ(log_lines().back(), "[embed] 没有可用的窗口，下载进度条没有挂上");
    ASSERT_EQ(overlays->progress_entries().size(), 1u);
    add_window("main", 1200, 800);
    EXPECT_TRUE(overlays->embed_fx_landed_card(key, { "video", "x", "", "", "ok" }));
    EXPECT_TRUE(shell.has_window("embed-fx-0"));
}

TEST_F(OverlaysTest, CardOnTheMainThreadAnswersFalseAtOnce)
{
    // The card waits for the main thread, which its caller holds here: it must answer at once rather than wait out
    // its time (an hour here, so a wait would never end the test).
    FxOverlaysOptions options;
    options.landed_card_wait = 1h;
    // Switched off because this test makes the call on the main thread on purpose.
    options.assert_off_main_thread = false;
    overlays = FxOverlays::create(app, options);
    add_window("main", 1200, 800);
    auto key = overlays->embed_fx_progress_begin("a");
    settle();
    // Starts as true so that the final check proves the call really returned false.
    bool answer = true;
    shell.run_on_main([&] { answer = overlays->embed_fx_landed_card(key, { "image", "a", "", "", "ok" }); });
    EXPECT_FALSE(answer);
}

// Unlike a bar that found no host, one whose window could not be created loses its entry, and its
// card answers false.
TEST_F(OverlaysTest, CreationFailureDropsTheEntry)
{
    add_window("main", 1200, 800);
    shell.fail_window_creation("gone");
    auto key = overlays->embed_fx_progress_begin("a");
    settle();
    EXPECT_EQ(log_lines().back(), "[embed] 下载进度条的窗口没建起来：gone");
    EXPECT_TRUE(overlays->progress_entries().empty());
    EXPECT_FALSE(overlays->embed_fx_landed_card(key, {}));
}

// However many downloads run, at most six progress windows are shown; the others run without one, and a bar is
// shown again once one has gone.
TEST_F(OverlaysTest, AtMostSixBarsAreShownAtOnce)
{
    add_window("main", 1200, 800);
    std::vector<std::string> keys;
    for (int each = 0; each < 10; ++each)
        keys.push_back(overlays->embed_fx_progress_begin(fmt::format("junk{}.bin", each)));
    settle();
    auto bars = [&] {
        auto labels = shell.window_labels();
        return std::ranges::count_if(labels, [](std::string const& label) { return label.starts_with("embed-fxp-"); });
    };
    EXPECT_EQ(bars(), 6);
    EXPECT_EQ(
        std::ranges::count(log_lines(), std::string("[embed] 同时显示的下载进度条已经够多了，这一条没有挂上")), 4);
    // Bars beyond the sixth keep their entries, so their updates, ends and cards still have a
    // valid key.
    EXPECT_EQ(overlays->progress_entries().size(), 10u);
    overlays->embed_fx_progress_end(keys[0]);
    settle();
    // The count falls to five and stays there: a freed place is not given to one of the four
    // waiting bars but to the next one begun.
    EXPECT_EQ(bars(), 5);
    overlays->embed_fx_progress_begin("next.bin");
    settle();
    EXPECT_EQ(bars(), 6);
    // The first key is ended a second time here, which has no effect.
    for (auto const& key : keys)
        overlays->embed_fx_progress_end(key);
}

// Runs begin, update and end or card from 50 threads at once, far above the six visible bars. What
// matters is the final state, not which bars were shown.
TEST_F(OverlaysTest, FiftyBarsFromManyThreadsLeaveNothingBehind)
{
    add_window("main", 1200, 800);
    std::vector<std::thread> downloads;
    for (int each = 0; each < 50; ++each) {
        // The loop variable is captured by value because it changes while the threads are
        // starting; everything else is shared by reference and outlives them through the joins
        // below.
        downloads.emplace_back([&, each] {
            auto key = overlays->embed_fx_progress_begin(fmt::format("file {}", each));
            for (std::uint64_t received = 0; received <= 1000; received += 250)
                overlays->embed_fx_progress_update(key, received, 1000);
            if (each % 2)
                overlays->embed_fx_progress_end(key);
            else
                (void)overlays->embed_fx_landed_card(key, { "image", "f", "", "", "ok" });
        });
    }
    for (auto& thread : downloads)
        thread.join();
    // Done after the joins, so everything the threads posted is already queued and the wait covers
    // all of it.
    settle();
    // Longer than the 300 second bar limit and the 2.5 second limit for unloaded animations, so
    // anything still registered after this has leaked.
    shell.advance(301s);
    EXPECT_TRUE(overlays->progress_entries().empty());
    EXPECT_TRUE(overlays->drop_fx_windows().empty());
    EXPECT_EQ(shell.window_labels(), std::vector<std::string> { "main" });
}

TEST(RecordingDownloadOverlays, RecordsTheCallsOfADownload)
{
    RecordingDownloadOverlays overlays;
    auto key = overlays.embed_fx_progress_begin("a.png");
    overlays.embed_fx_progress_update(key, 5, 10);
    overlays.set_landed_answer(false);
    EXPECT_FALSE(overlays.embed_fx_landed_card(key, { "image", "a.png", "", "", "ok" }));
    overlays.embed_fx_progress_end(key);
    EXPECT_EQ(overlays.calls(),
        (std::vector<std::string> { "begin a.png -> p0", "update p0 5/10", "card p0 ok image a.png", "end p0" }));
}
