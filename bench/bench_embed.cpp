// The overlays on a private Xvfb with openbox:
// - `show_drop_fx` until the bag animation's page has loaded, against creating a plain interface window on the same
//   page until it has loaded, alternately 20 times each in the same run;
// - `embed_fx_progress_update` on a ready progress bar, called from a download's thread, against a bare `post` of
//   an empty job from the same thread, in 40 alternate batches of 100 calls each (the fastest batch of each counts);
// - a 2 MiB blob taken over by the download hook, from the page's click to the request handed to the library,
//   against the page's own fetch and FileReader.readAsDataURL of the same blob, alternately 10 times each;
// - the UI process's processor time while five embedded views with their hooks and watchers sit idle for 10 s.
#include "BenchClock.h"
#include "embed/Hook.h"
#include "embed/Overlays.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <future>
#include <sys/resource.h>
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

// Pages in child views of a main window, each with the download hook, served by the scripted server.
struct HookedViews {
    App app;
    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    std::optional<FakeHttp> server;
    std::vector<Embed::EmbedViewHook> hooks;
    std::vector<std::string> lines;
    std::optional<IncomingRequest> handed;

    bool start(benchmark::State& state, int views)
    {
        if (!display().ready()) {
            state.SkipWithError("Xvfb did not start");
            return false;
        }
        assets.add("/main.html", "<!DOCTYPE html><title>main</title>");
        auto created = make_test_gtk_shell(app, assets);
        if (!created) {
            state.SkipWithError(created.error().c_str());
            return false;
        }
        shell = std::move(*created);
        app.set_shell(shell.get());
        app.manage(std::make_shared<Embed::EmbedViewOptions>(Embed::EmbedViewOptions {
            .start_download = [this](App&, IncomingRequest request) { handed = std::move(request); },
            .log_line = [this](std::string_view line) { lines.emplace_back(line); },
        }));
        server.emplace(Json::object());
        server->set_routes(Json { { "/page.html",
            Json { { "status", 200 }, { "headers", { { "Content-Type", "text/html" } } },
                { "body",
                    "<!DOCTYPE html><title>page</title><script>window.blob = new Blob([new Uint8Array(2097152)], "
                    "{ type: 'application/octet-stream' }); window.blobUrl = URL.createObjectURL(window.blob);"
                    "</script>" } } } });
        Platform::WindowDefinition main;
        main.label = "main";
        main.url = "main.html";
        main.width = 1200;
        main.height = 800;
        if (!shell->create_window(main)) {
            state.SkipWithError("the main window did not open");
            return false;
        }
        for (int index = 0; index < views; ++index) {
            auto hook = Embed::embed_new_view_hook(fmt::format("embed-{}", index), std::string("127.0.0.1"));
            Platform::ChildViewDefinition view;
            view.label = hook.label;
            view.url = server->url("/page.html");
            view.x = 10 + 100 * index;
            view.y = 10;
            view.width = 90;
            view.height = 300;
            view.isolated_script = Embed::embed_hook_isolated_script(app, hook);
            if (!shell->create_child_view("main", view)) {
                state.SkipWithError("a child view was not created");
                return false;
            }
            Embed::embed_wire_hook(app, hook);
            hooks.push_back(std::move(hook));
        }
        for (auto const& hook : hooks) {
            if (!shell->run_until([&] { return evaluate(hook.label, "document.readyState") == "\"complete\""; }, 20s)) {
                state.SkipWithError("a page did not load");
                return false;
            }
        }
        return true;
    }

    std::string evaluate(std::string const& label, std::string_view script)
    {
        std::optional<Result<std::string>> answer;
        if (!shell->evaluate_script(label, script, [&](Result<std::string> value) { answer = value; }))
            return {};
        shell->run_until([&] { return answer.has_value(); }, 10s);
        return answer && *answer ? **answer : std::string();
    }

    ~HookedViews()
    {
        hooks.clear();
        app.set_shell(nullptr);
    }
};

void BM_HookBlobHandOver(benchmark::State& state)
{
    HookedViews fixture;
    if (!fixture.start(state, 1))
        return;
    auto& shell = *fixture.shell;
    auto const& label = fixture.hooks.front().label;
    int rounds = 10;
    // The page settles before the first round.
    shell.run_until([] { return false; }, 500ms);
    double hook_total = 0;
    double page_total = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            fixture.handed.reset();
            auto begin = Bench::Clock::now();
            if (!shell.evaluate_script(label,
                    "(() => { const a = document.createElement('a'); a.href = window.blobUrl; a.download = 'big.bin'; "
                    "document.body.appendChild(a); a.click(); a.remove(); return 1; })()",
                    nullptr)
                || !shell.run_until([&] { return fixture.handed.has_value(); }, 30s)
                || !std::holds_alternative<IncomingRequest::Data>(fixture.handed->form)) {
                if (fixture.handed && std::holds_alternative<IncomingRequest::Fail>(fixture.handed->form))
                    std::fprintf(stderr, "the hook failed: %s\n",
                        std::get<IncomingRequest::Fail>(fixture.handed->form).message.c_str());
                state.SkipWithError("the hook did not hand the blob over");
                return;
            }
            hook_total += Bench::seconds_since(begin);

            // The page reads the same blob itself and says so through a fragment the navigation handler logs
            // whole (the ordinary navigation line leaves fragments out).
            auto done = fmt::format("read-{}", round);
            fixture.lines.clear();
            begin = Bench::Clock::now();
            auto script = fmt::format("fetch(window.blobUrl).then((r) => r.blob()).then((b) => {{ const reader = new "
                                      "FileReader(); reader.onload = () => {{ location.hash = '#zvk-fit-{}'; }}; "
                                      "reader.readAsDataURL(b); }})",
                done);
            if (!shell.evaluate_script(label, script, nullptr)
                || !shell.run_until(
                    [&] {
                        for (auto const& line : fixture.lines) {
                            if (line.ends_with("=" + done))
                                return true;
                        }
                        return false;
                    },
                    30s)) {
                state.SkipWithError("the page did not read the blob");
                return;
            }
            page_total += Bench::seconds_since(begin);
        }
    }
    state.counters["hook_ms"] = hook_total * 1000 / rounds;
    state.counters["page_ms"] = page_total * 1000 / rounds;
    state.counters["ratio"] = hook_total / page_total;
}
BENCHMARK(BM_HookBlobHandOver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double process_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleWithFiveHookedViews(benchmark::State& state)
{
    HookedViews fixture;
    if (!fixture.start(state, 5))
        return;
    // Past the watchers' first injections: what stays is the every-1.2-s round of each view.
    fixture.shell->run_until([] { return false; }, 7s);
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        auto cpu_begin = process_cpu_seconds();
        auto begin = Bench::Clock::now();
        fixture.shell->run_until([] { return false; }, 10s);
        wall = Bench::seconds_since(begin);
        cpu = process_cpu_seconds() - cpu_begin;
    }
    state.counters["ui_cpu_percent"] = 100 * cpu / wall;
}
BENCHMARK(BM_IdleWithFiveHookedViews)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
