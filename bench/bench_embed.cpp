// The overlays on a private Xvfb with openbox:
// - `show_drop_fx` until the bag animation's page has loaded, against creating a plain interface window on the same
//   page until it has loaded, alternately 20 times each in the same run;
// - `embed_fx_progress_update` on a ready progress bar, called from a download's thread, against a bare `post` of
//   an empty job from the same thread, in 40 alternate batches of 100 calls each (the fastest batch of each counts).
#include "BenchClock.h"
#include "embed/Overlays.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <future>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

VirtualDisplay& display()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-bench-bus", 0);
    static VirtualDisplay instance(true);
    return instance;
}

struct Overlays {
    ScopedHome home;
    App app;
    std::unique_ptr<Platform::GtkShell> shell;
    std::shared_ptr<Embed::FxOverlays> overlays;
    bool bag_ready { false };

    bool start(benchmark::State& state)
    {
        if (!display().ready()) {
            state.SkipWithError("Xvfb did not start");
            return false;
        }
        Platform::GtkShell::Options options;
        options.assets = &Platform::interface_assets();
        options.paths = &app.paths();
        options.ephemeral = true;
        auto created = Platform::GtkShell::create(std::move(options));
        if (!created) {
            state.SkipWithError(created.error().c_str());
            return false;
        }
        shell = std::move(*created);
        app.set_shell(shell.get());
        Embed::FxOverlaysOptions overlay_options;
        overlay_options.log_line = [this](std::string_view line) {
            if (line.starts_with("[embed] 入袋动画页面已就绪"))
                bag_ready = true;
        };
        overlays = Embed::FxOverlays::create(app, std::move(overlay_options));
        Platform::WindowDefinition main;
        main.label = "main";
        main.url = "dropfx.html";
        main.width = 1200;
        main.height = 800;
        if (!shell->create_window(main)
            || !shell->run_until([&] { return shell->window_state("main").has_value(); }, 10s)) {
            state.SkipWithError("the host window did not open");
            return false;
        }
        return true;
    }

    ~Overlays()
    {
        overlays.reset();
        app.set_shell(nullptr);
    }
};

void BM_BagAnimationToReady(benchmark::State& state)
{
    Overlays fixture;
    if (!fixture.start(state))
        return;
    auto& shell = *fixture.shell;
    double bag_total = 0;
    double plain_total = 0;
    int rounds = 20;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            fixture.bag_ready = false;
            auto begin = Bench::Clock::now();
            auto shown = fixture.overlays->show_drop_fx(
                Embed::drop_fx_payload("image", "", "bench.png", "", "ok"), std::nullopt);
            if (!shown || !shell.run_until([&] { return fixture.bag_ready; }, 30s)) {
                std::fprintf(stderr, "round %d: %s\n", round, shown ? "not ready" : shown.error().c_str());
                state.SkipWithError("the bag animation never became ready");
                return;
            }
            bag_total += Bench::seconds_since(begin);

            auto label = fmt::format("plain-{}", round);
            bool loaded = false;
            begin = Bench::Clock::now();
            Platform::WindowDefinition plain;
            plain.label = label;
            plain.url = "dropfx.html";
            plain.width = 520;
            plain.height = 247;
            if (!shell.create_window(plain)) {
                state.SkipWithError("the plain window was not created");
                return;
            }
            shell.set_page_load_hook(label, [&](bool finished) { loaded = loaded || finished; });
            if (!shell.run_until([&] { return loaded; }, 30s)) {
                state.SkipWithError("the plain window never loaded");
                return;
            }
            plain_total += Bench::seconds_since(begin);
            (void)shell.close(label);
        }
    }
    state.counters["bag_ms"] = bag_total * 1000 / rounds;
    state.counters["plain_ms"] = plain_total * 1000 / rounds;
    state.counters["ratio"] = bag_total / plain_total;
}
BENCHMARK(BM_BagAnimationToReady)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProgressUpdate(benchmark::State& state)
{
    Overlays fixture;
    if (!fixture.start(state))
        return;
    auto& shell = *fixture.shell;
    auto& overlays = *fixture.overlays;
    auto key = overlays.embed_fx_progress_begin("bench.iso");
    auto ready = [&] {
        auto entries = overlays.progress_entries();
        return !entries.empty() && entries[0].flags->ready.load();
    };
    if (!shell.run_until(ready, 15s)) {
        state.SkipWithError("the progress bar never became ready");
        return;
    }
    constexpr int batches = 40;
    constexpr int batch_size = 100;
    double update_seconds = 0;
    double post_seconds = 0;
    double text_seconds = 0;
    for (auto _ : state) {
        // Alternately in batches, so both meet the same load of the main thread and of the machine; the fastest
        // batch of each counts, as the other helpers' builds preempt this thread at random.
        auto measured = std::async(std::launch::async, [&] {
            update_seconds = post_seconds = text_seconds = 1e9;
            std::uint64_t received = 0;
            for (int batch = 0; batch < batches; ++batch) {
                auto begin = Bench::Clock::now();
                for (int call = 0; call < batch_size; ++call)
                    overlays.embed_fx_progress_update(key, ++received, 1'000'000);
                auto middle = Bench::Clock::now();
                for (int call = 0; call < batch_size; ++call)
                    (void)shell.post([] {});
                auto end = Bench::Clock::now();
                // What of an update is building its JSON (the script around it is one more format of that text).
                auto text_begin = Bench::Clock::now();
                for (int call = 0; call < batch_size; ++call)
                    benchmark::DoNotOptimize(Embed::download_progress_serialize(
                        Embed::download_progress_new("bench.iso", ++received, 1'000'000)));
                text_seconds = std::min(text_seconds, Bench::seconds_since(text_begin));
                update_seconds = std::min(update_seconds, std::chrono::duration<double>(middle - begin).count());
                post_seconds = std::min(post_seconds, std::chrono::duration<double>(end - middle).count());
                std::this_thread::sleep_for(1ms);
            }
        });
        shell.run_until([&] { return measured.wait_for(0s) == std::future_status::ready; }, 60s);
        measured.get();
    }
    overlays.embed_fx_progress_end(key);
    state.counters["update_us"] = update_seconds * 1e6 / batch_size;
    state.counters["post_us"] = post_seconds * 1e6 / batch_size;
    state.counters["json_us"] = text_seconds * 1e6 / batch_size;
    state.counters["ratio"] = update_seconds / post_seconds;
}
BENCHMARK(BM_ProgressUpdate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
