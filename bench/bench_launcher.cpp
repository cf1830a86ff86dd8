// The launcher and workspaces against references in the same run: listing 500 desktop entries with
// `launcher_scan_apps` against GIO's g_app_info_get_all over the same folders, a cached icon against a bare
// read_file_bytes + base64_encode of that PNG, and saving 20 workspaces (absolute time).
#include "BenchClock.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "launcher/Apps.h"
#include "launcher/Icons.h"
#include "support/TestSupport.h"
#include "workspaces/WorkspaceStore.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <gio/gio.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

// A home of its own with 500 desktop entries over two application folders, set up before GIO's first use.
struct Desktop {
    Desktop()
    {
        auto home = dir.path();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home / "system").c_str(), 1);
        for (int index = 0; index < 500; ++index) {
            auto folder = index % 2 ? home / "data" / "applications" : home / "system" / "applications";
            fs::create_directories(folder);
            Testing::write_text(folder / fmt::format("app{:03}.desktop", index),
                fmt::format("[Desktop Entry]\nType=Application\nName=Application {:03}\nName[zh_CN]=应用 {:03}\n"
                            "Comment=A benchmark entry\nExec=/bin/true %U\nIcon=app{:03}\nCategories=Utility;\n"
                            "MimeType=text/plain;\nTerminal=false\n",
                    index, index, index));
        }
    }
    Testing::TempDir dir;
};

Desktop& desktop()
{
    static Desktop instance;
    return instance;
}

} // namespace

static void BM_ScanVersusGio(benchmark::State& state)
{
    desktop();
    g_list_free_full(g_app_info_get_all(), g_object_unref);
    double ours = 0, reference = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto list = launcher_scan_apps();
        found = list.size();
        benchmark::DoNotOptimize(list);
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        start = Clock::now();
        GList* all = g_app_info_get_all();
        benchmark::DoNotOptimize(all);
        g_list_free_full(all, g_object_unref);
        reference += seconds_since(start);
    }
    state.counters["entries"] = static_cast<double>(found);
    state.counters["gio_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ScanVersusGio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_CachedIconVersusRead(benchmark::State& state)
{
    Testing::TempDir dir;
    auto icons = dir.path() / "icons";
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string(24 * 1024, 'p');
    std::string const path = "/usr/share/applications/example.desktop";
    auto cached = icons / (launcher_icon_key(path) + ".png");
    fs::create_directories(icons);
    (void)replace_file(cached, png);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(launcher_icon_extract(path, icons));
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        start = Clock::now();
        benchmark::DoNotOptimize("data:image/png;base64," + base64_encode(*read_file_bytes(cached)));
        reference += seconds_since(start);
    }
    state.counters["read_us"] = reference * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_CachedIconVersusRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

static void BM_WorkspacesSave20(benchmark::State& state)
{
    desktop();
    WorkspaceStore store;
    for (int index = 0; index < 20; ++index)
        store.workspaces.push_back(Workspace { .id = fmt::format("space-{}", index),
            .name = fmt::format("空间 {}", index),
            .active_panel = "notes",
            .sidebar_width = 180.0 + index * 10 });
    store.active_id = "space-3";
    Platform::XdgPathResolver paths;
    for (auto _ : state) {
        auto saved = workspaces_store_save(paths, store);
        benchmark::DoNotOptimize(saved);
    }
}
BENCHMARK(BM_WorkspacesSave20)->Unit(benchmark::kMicrosecond)->Iterations(200);

BENCHMARK_MAIN();
