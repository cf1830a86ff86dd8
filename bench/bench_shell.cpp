// The desktop shell on a private Xvfb: the page → core → page round trip of app_boot_seq (median of 1,000
// sequential calls), the time from process start to the first frontend_ready, and the peak
// resident memory of the running application (its process and the web engine's processes) with the main window open.
#include "BenchShell.h"
#include "lib/RunApp.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

Testing::VirtualDisplay& display()
{
    static Testing::VirtualDisplay instance;
    return instance;
}

char const* const ROUND_TRIP_SCRIPT = R"JS(
const q = window.__QUILL__;
(async () => {
  const begin = performance.now();
  for (let i = 0; i < 1000; i++)
    await q.invoke('app_boot_seq');
  const mean = (performance.now() - begin) / 1000;
  await q.invoke('b_report', { value: { mean } });
})();
)JS";

void BM_PageCoreRoundTrip(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    ScopedHome home;
    App app;
    register_managed_states(app, {});
    // app_boot_seq as the shell registers it, noting when each call arrives: with the page calling one after the
    // other, the time between two arrivals is one full round trip (the page's own clock is too coarse for it).
    CommandRegistry registry;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    arrivals.reserve(1100);
    registry.add_sync("app_boot_seq", { "state" }, [&](State<BootSeq> seq) -> Result<std::uint32_t> {
        arrivals.push_back(std::chrono::steady_clock::now());
        return seq->counter.fetch_add(1);
    });
    std::optional<Json> report;
    registry.add_sync("b_report", { "value" }, [&](Json value) -> Result<void> {
        report = std::move(value);
        return {};
    });
    Platform::MemoryAssets pages;
    auto shell = Bench::open_round_trip_shell(app, registry, pages, ROUND_TRIP_SCRIPT);
    if (!shell) {
        state.SkipWithError(shell.error().c_str());
        return;
    }
    for (auto _ : state) {
        report.reset();
        Platform::WindowDefinition window;
        window.label = "bench";
        window.url = "b/round-trip.html";
        (void)(*shell)->close("bench");
        (void)(*shell)->create_window(window);
        if (!(*shell)->run_until([&] { return report.has_value(); }, 120s)) {
            state.SkipWithError("the page did not finish");
            return;
        }
    }
    std::vector<double> intervals;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        intervals.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    std::sort(intervals.begin(), intervals.end());
    state.counters["calls"] = static_cast<double>(arrivals.size());
    state.counters["median_us"] = intervals[intervals.size() / 2];
    state.counters["p90_us"] = intervals[intervals.size() * 9 / 10];
    state.counters["page_mean_us"] = report->at("mean").get<double>() * 1000;
}
BENCHMARK(BM_PageCoreRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// VmHWM of a process, in KiB.
long peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

std::vector<pid_t> descendants(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    if (auto* folder = ::opendir("/proc")) {
        while (auto* entry = ::readdir(folder)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 2));
            char state_char;
            pid_t ppid;
            rest >> state_char >> ppid;
            parent[pid] = ppid;
        }
        ::closedir(folder);
    }
    std::vector<pid_t> out;
    for (auto const& [pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

void BM_StartToFrontendReady(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    std::vector<double> boot_ms, wall_ms;
    double main_peak_mib = 0, total_peak_mib = 0;
    std::regex ready_line(R"(\[boot\] frontend_ready 到达（t=(\d+) ms）)");
    for (auto _ : state) {
        ScopedHome home;
        Child app;
        auto started = std::chrono::steady_clock::now();
        app.start({ QUILL_BINARY_DIR "/src/app/quillstrand" });
        if (!app.wait_for("[boot] frontend_ready 到达", 60s)) {
            state.SkipWithError("the application did not signal ready");
            return;
        }
        wall_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        std::smatch match;
        std::string output = app.output();
        if (std::regex_search(output, match, ready_line))
            boot_ms.push_back(std::stod(match[1]));
        // Peak memory once the window is open and has settled.
        app.wait_for("[boot] 忽略揭示请求", 10s);
        long main_peak = peak_kib(app.pid());
        long total = main_peak;
        for (auto pid : descendants(app.pid()))
            total += peak_kib(pid);
        main_peak_mib = std::max(main_peak_mib, main_peak / 1024.0);
        total_peak_mib = std::max(total_peak_mib, total / 1024.0);
        app.terminate();
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["boot_clock_ms"] = median(boot_ms);
    state.counters["wall_ms"] = median(wall_ms);
    state.counters["peak_rss_main_MiB"] = main_peak_mib;
    state.counters["peak_rss_with_web_MiB"] = total_peak_mib;
}
BENCHMARK(BM_StartToFrontendReady)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
