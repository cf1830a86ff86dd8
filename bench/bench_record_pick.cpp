// The recording picker's window list and site window snapshots on a private Xvfb with openbox, each against a named
// tool doing the same in the same run on the same display:
// - the window list (`shot_record_window_list`: the Xlib walk, the filter and the trace line) with 60 xclock windows
//   up, against `wmctrl -lG` listing the same windows;
// - `sites_capture` of a 1280 × 800 site window, against `maim -i <window id>` writing that window to a PNG.
#include "common/ChildRun.h"
#include "common/Unicode.h"
#include "lib/OnMain.h"
#include "lib/States.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "shot/RecordPick.h"
#include "shot/Shot.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <future>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLOCKS = 60;

VirtualDisplay& display()
{
    static VirtualDisplay instance(true, "1280x800x24");
    return instance;
}

// The 60 clocks, started once for the whole run and listed by the window manager before any measurement.
struct ClockWindows {
    std::vector<std::unique_ptr<Child>> children;
    bool ready { false };
    ClockWindows()
    {
        for (int index = 0; index < CLOCKS; ++index) {
            auto child = std::make_unique<Child>();
            auto geometry = fmt::format("120x120+{}+{}", (index % 10) * 120, (index / 10) * 120);
            if (!child->start({ "/usr/bin/xclock", "-geometry", geometry }))
                return;
            children.push_back(std::move(child));
        }
        auto const deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            auto counted = command_output("wmctrl -l | grep -c xclock");
            if (counted && std::atoi(counted->c_str()) >= CLOCKS) {
                ready = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~ClockWindows()
    {
        for (auto& child : children)
            child->terminate();
    }
};

ClockWindows& clocks()
{
    static ClockWindows instance;
    return instance;
}

bool set_up(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb with openbox did not start");
        return false;
    }
    if (!clocks().ready) {
        state.SkipWithError("the 60 xclock windows did not come up (x11-apps, wmctrl)");
        return false;
    }
    return true;
}

void BM_WindowListThroughCommand(benchmark::State& state)
{
    if (!set_up(state))
        return;
    ScopedHome home;
    Platform::HeadlessShell shell;
    App app;
    app.set_shell(&shell);
    Platform::MonitorInfo screen;
    screen.size = { 1280, 800 };
    screen.primary = true;
    shell.set_monitors({ screen });
    app.manage<Platform::DesktopWindows>(std::make_shared<Platform::X11DesktopWindows>());
    std::size_t listed = 0;
    for (auto _ : state) {
        auto windows = shot_record_window_list(app);
        if (!windows) {
            state.SkipWithError(windows.error().c_str());
            return;
        }
        listed = windows->size();
    }
    state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_WindowListThroughCommand)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_WindowListWmctrl(benchmark::State& state)
{
    if (!set_up(state))
        return;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto ran = run_child({ .program = "wmctrl", .args = { "-lG" }, .search_path = true, .capture_limit = 1 << 20 });
        if (!ran || ran->status != 0) {
            state.SkipWithError("wmctrl -lG failed");
            return;
        }
        lines = static_cast<std::size_t>(std::count(ran->output.begin(), ran->output.end(), '\n'));
    }
    state.counters["windows"] = static_cast<double>(lines);
}
BENCHMARK(BM_WindowListWmctrl)->Unit(benchmark::kMillisecond)->Iterations(40);

// A site window of 1280 × 800 points at the top-left corner showing a page with some text.
struct SiteWindow {
    ScopedHome home;
    App app;
    Platform::MemoryAssets pages;
    std::unique_ptr<Platform::GtkShell> shell;
    bool ready { false };
    SiteWindow()
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-bench-bus", 1);
        std::string body;
        for (int index = 0; index < 200; ++index)
            body += fmt::format("<p>段落 {} — the quick brown fox jumps over the lazy dog.</p>", index);
        pages.add("/b/site.html",
            "<!DOCTYPE html><meta charset=\"utf-8\"><body style=\"background:#f4f1ea;font:16px sans-serif\">" + body);
        auto created = make_test_gtk_shell(app, pages);
        if (!created)
            return;
        shell = std::move(*created);
        app.set_shell(shell.get());
        Platform::WindowDefinition site;
        site.label = "site-bench";
        site.url = "b/site.html";
        site.title = "bench-site-window";
        site.x = 0;
        site.y = 0;
        site.width = 1280;
        site.height = 800;
        site.decorations = false;
        if (!shell->create_window(site))
            return;
        ready = shell->run_until(
            [&] {
                auto size = shell->size("site-bench");
                return size && size->width == 1280 && size->height == 800;
            },
            20s);
        // Time for the page to load and paint.
        shell->run_until([] { return false; }, 1500ms);
    }
};

// The site window once it is up; nothing (the benchmark skipped) otherwise.
SiteWindow* site_window(benchmark::State& state)
{
    static SiteWindow instance;
    if (!set_up(state))
        return nullptr;
    if (!instance.ready) {
        state.SkipWithError("the site window did not come up");
        return nullptr;
    }
    return &instance;
}

void BM_SiteCaptureThroughCommand(benchmark::State& state)
{
    auto* window = site_window(state);
    if (!window)
        return;
    auto& site = *window;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = std::async(std::launch::async, [&] { return sites_capture(site.app, "bench"); });
        site.shell->run_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 20s);
        auto png = answer.get();
        if (!png) {
            state.SkipWithError(png.error().c_str());
            return;
        }
        bytes = png->size();
    }
    state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SiteCaptureThroughCommand)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SiteCaptureMaim(benchmark::State& state)
{
    auto* window = site_window(state);
    if (!window)
        return;
    auto& site = *window;
    auto id = command_output("xdotool search --name '^bench-site-window$' | head -1");
    if (!id || id->empty()) {
        state.SkipWithError("the site window has no X id");
        return;
    }
    auto window_id = std::string(trim_white_space(*id));
    TempDir folder;
    auto file = folder / "site.png";
    for (auto _ : state) {
        // maim reads the screen while this thread turns the loop, as the window's own process would.
        auto ran = std::async(std::launch::async, [&] {
            return run_child({ .program = "maim", .args = { "-i", window_id, file.string() }, .search_path = true });
        });
        site.shell->run_until([&] { return ran.wait_for(0ms) == std::future_status::ready; }, 20s);
        auto ended = ran.get();
        if (!ended || ended->status != 0) {
            state.SkipWithError("maim -i failed");
            return;
        }
    }
}
BENCHMARK(BM_SiteCaptureMaim)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
