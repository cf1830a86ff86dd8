// The desktop chrome on a private 2560 × 1600 Xvfb with openbox:
// - a scripted 5 s drag of the pet (the real X pointer, a button held by xdotool, the pointer warped every 2 ms):
//   moves per second against the 125 per second of the 8 ms sampling period, and the CPU time the drag costs per
//   second (the drag's thread and the main thread that moves the window);
// - the page → core → page round trip of `pet_visible` against `app_boot_seq`'s, both called 1,000 times one after
//   the other from the same page in the same run.
#include "BenchClock.h"
#include "lib/RunApp.h"
#include "lib/ShellCommands.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "pet/Commands.h"
#include "pet/Pet.h"
#include "platform/GtkShell.h"
#include "shell/Commands.h"
#include "shell/ShellTestSupport.h"
#include "shell/WindowDrag.h"
#include "support/TestSupport.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <thread>

// Last: its macros would break the headers above.
#include <X11/Xlib.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

VirtualDisplay& display()
{
    static VirtualDisplay instance(true, "2560x1600x24");
    return instance;
}

double thread_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The interface's content policy allows no inline script: the page loads its script as a file.
char const* const ROUND_TRIP_PAGE
    = R"HTML(<!DOCTYPE html><meta charset="utf-8"><script src="round-trip.js"></script>)HTML";

char const* const ROUND_TRIP_SCRIPT = R"JS(
const q = window.__QUILL__;
(async () => {
  const mean = async (name) => {
    for (let i = 0; i < 50; i++) await q.invoke(name);
    const begin = performance.now();
    for (let i = 0; i < 1000; i++) await q.invoke(name);
    return (performance.now() - begin) / 1000;
  };
  try {
    const boot = await mean('app_boot_seq');
    const pet = await mean('pet_visible');
    await q.invoke('b_report', { value: { boot, pet } });
  } catch (e) {
    await q.invoke('b_report', { value: { error: String(e) } });
  }
})();
)JS";

// The application's chrome and pet features on the real shell, as the live tests build it.
struct Chrome {
    ScopedHome home;
    App app;
    FeatureList features { chrome_feature(), pet_feature(), shell_feature() };
    CommandRegistry registry;
    Platform::MemoryAssets pages;
    Platform::LayeredAssets assets { pages, Platform::interface_assets() };
    std::unique_ptr<Platform::GtkShell> shell;
    std::optional<Json> report;

    // False, with the reason given to the benchmark, when the display or the shell is missing.
    bool start(benchmark::State& state)
    {
        if (!display().ready()) {
            state.SkipWithError("Xvfb did not start");
            return false;
        }
        auto started = start_shell();
        if (!started)
            state.SkipWithError(started.error().c_str());
        return started.has_value();
    }

    Result<void> start_shell()
    {
        register_managed_states(app, {});
        register_feature_commands(registry, features);
        registry.add_sync("b_report", { "value" }, [this](Json value) -> Result<void> {
            report = std::move(value);
            return {};
        });
        pages.add("/b/round-trip.html", ROUND_TRIP_PAGE);
        pages.add("/b/round-trip.js", ROUND_TRIP_SCRIPT);
        Platform::GtkShell::Options options;
        options.assets = &assets;
        options.paths = &app.paths();
        options.ephemeral = true;
        shell = TRY(Platform::GtkShell::create(std::move(options)));
        app.set_window_definitions({ main_window_definition() });
        ShellRouting routing;
        routing.window_events = window_events_of(features);
        attach_shell(app, *shell, registry, std::move(routing));
        return {};
    }
};

// Counts the samples of the real pointer.
class CountingPointer final : public Platform::PointerSource {
public:
    explicit CountingPointer(std::unique_ptr<Platform::PointerSource> inner)
        : m_inner(std::move(inner))
    {
    }
    Result<Platform::PointerState> read() override
    {
        auto state = m_inner->read();
        if (state && state->buttons != 0)
            ++held;
        return state;
    }
    std::atomic<int> held { 0 };

private:
    std::unique_ptr<Platform::PointerSource> m_inner;
};

void BM_PetDrag(benchmark::State& state)
{
    Chrome chrome;
    if (!chrome.start(state))
        return;
    auto& shell = *chrome.shell;
    if (!pet_window_show(chrome.app) || !shell.run_until([] { return x_window_viewable("桌面宠物"); }, 60s)) {
        state.SkipWithError("the pet did not show");
        return;
    }
    for (auto _ : state) {
        auto opened = shell.open_pointer();
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return;
        }
        CountingPointer pointer(std::move(*opened));
        // The button is pressed over the empty desktop: the drag follows the pointer wherever it is pressed.
        if (std::system("xdotool mousemove 200 200 mousedown 1 >/dev/null 2>&1") != 0) {
            state.SkipWithError("xdotool failed");
            return;
        }
        auto start = *shell.position("pet");
        std::atomic<bool> dragging { true };
        double drag_cpu = 0;
        Bench::Clock::time_point begin, end;
        std::thread drag([&] {
            auto cpu = thread_cpu_seconds();
            begin = Bench::Clock::now();
            (void)window_drag_run(chrome.app, "pet", pointer);
            end = Bench::Clock::now();
            drag_cpu = thread_cpu_seconds() - cpu;
            dragging = false;
        });
        // The script: a one-pixel step every 2 ms for 5 s, then the release.
        std::thread script([] {
            Display* x = XOpenDisplay(nullptr);
            auto until = Bench::Clock::now() + 5s;
            for (int step = 0; Bench::Clock::now() < until; ++step) {
                XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, 200 + step % 400, 200 + step % 300);
                XFlush(x);
                std::this_thread::sleep_for(2ms);
            }
            XCloseDisplay(x);
            (void)std::system("xdotool mouseup 1 >/dev/null 2>&1");
        });
        auto main_cpu = thread_cpu_seconds();
        shell.run_until([&] { return !dragging.load(); }, 60s);
        main_cpu = thread_cpu_seconds() - main_cpu;
        script.join();
        drag.join();
        auto seconds = std::chrono::duration<double>(end - begin).count();
        state.counters["drag_s"] = seconds;
        state.counters["moves_per_s"] = pointer.held / seconds;
        state.counters["ratio_to_125"] = pointer.held / seconds / 125.0;
        state.counters["cpu_ms_per_drag_s"] = (drag_cpu + main_cpu) * 1000 / seconds;
        state.counters["moved_x"] = shell.position("pet")->x - start.x;
    }
}
BENCHMARK(BM_PetDrag)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PetVisibleRoundTrip(benchmark::State& state)
{
    Chrome chrome;
    if (!chrome.start(state))
        return;
    auto& shell = *chrome.shell;
    (void)pet_window_show(chrome.app);
    for (auto _ : state) {
        chrome.report.reset();
        Platform::WindowDefinition window;
        window.label = "bench";
        window.url = "b/round-trip.html";
        (void)shell.close("bench");
        (void)shell.create_window(window);
        if (!shell.run_until([&] { return chrome.report.has_value(); }, 180s)) {
            state.SkipWithError("the page did not finish");
            return;
        }
    }
    if (chrome.report->contains("error")) {
        state.SkipWithError(chrome.report->at("error").get<std::string>().c_str());
        return;
    }
    auto boot = chrome.report->at("boot").get<double>() * 1000;
    auto pet = chrome.report->at("pet").get<double>() * 1000;
    state.counters["app_boot_seq_us"] = boot;
    state.counters["pet_visible_us"] = pet;
    state.counters["ratio_pet_to_boot"] = pet / boot;
}
BENCHMARK(BM_PetVisibleRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
