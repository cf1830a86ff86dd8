// Screen recording on a private Xvfb, each against a direct run of the same ffmpeg command line in the same run:
// - from the call of the recording command until the movie's first bytes are written, against starting ffmpeg
//   directly until its file has its first bytes;
// - from the stop command to the recording command's answer, against SIGINT to the exit of the direct run;
// - ffmpeg's share of one processor while it records 1280 × 800 at 30 frames a second (veryfast), reported for
//   both.
#include "common/ChildProcess.h"
#include "lib/States.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "shot/Shot.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <fmt/format.h>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first bytes of the movie: a still screen (this Xvfb shows nothing that moves) compresses so well that 64 KiB
// take many seconds to come, which would measure the encoder rather than the start.
constexpr std::uintmax_t FIRST_BYTES = 0;

VirtualDisplay& display()
{
    static VirtualDisplay instance(false, "1280x800x24");
    return instance;
}

// Polls the file's size every 2 ms until it exceeds FIRST_BYTES; false after 20 s.
bool wait_written(fs::path const& file)
{
    auto const deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        std::error_code error;
        if (fs::file_size(file, error) > FIRST_BYTES && !error)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The processor seconds a process has used so far.
double cpu_seconds(pid_t pid)
{
    auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoul(field);
        if (index == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Recorder {
    ScopedHome home;
    Platform::HeadlessShell shell;
    App app;
    Recorder()
    {
        app.set_shell(&shell);
        app.manage(std::make_shared<ShotState>());
        app.manage(std::make_shared<Recording>());
        app.manage<Platform::ScreenCapture>(std::make_shared<Platform::MaimCapture>());
        Platform::WindowDefinition main_window;
        (void)shell.create_window(main_window);
        shell.set_monitors({ [] {
            Platform::MonitorInfo screen;
            screen.size = { 1280, 800 };
            screen.work_size = { 1280, 800 };
            screen.primary = true;
            return screen;
        }() });
    }
};

std::vector<std::string> direct_arguments(fs::path const& file)
{
    return recorder_arguments({ .display = display().name(),
        .area = { .x = 0, .y = 0, .width = 1280, .height = 800 },
        .draw_mouse = true,
        .audio_input = {},
        .file = file });
}

void BM_RecordingStartThroughCommand(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Recorder recorder;
    double stop_seconds = 0;
    double cpu_share = 0;
    for (auto _ : state) {
        auto const called = Clock::now();
        auto running = std::async(std::launch::async, [&] { return shot_record_interactive(recorder.app, {}); });
        auto folder = *screenshot_dir(recorder.app.paths());
        // The file appears once the command has chosen it; then it grows.
        fs::path file;
        while (file.empty() && Clock::now() - called < 20s) {
            std::error_code error;
            for (auto const& entry : fs::directory_iterator(folder, error))
                file = entry.path();
            if (file.empty())
                std::this_thread::sleep_for(1ms);
        }
        if (file.empty() || !wait_written(file)) {
            state.SkipWithError("the recording wrote nothing");
            (void)record_stop(recorder.app);
            return;
        }
        auto const written = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(written - called).count());
        pid_t pid = process_at_or_below(recorder.app.state<Recording>()->process->pid(), "ffmpeg");
        double const cpu_before = cpu_seconds(pid);
        std::this_thread::sleep_for(1s);
        cpu_share += cpu_seconds(pid) - cpu_before;
        auto const stopping = Clock::now();
        (void)record_stop(recorder.app);
        auto answer = running.get();
        stop_seconds += std::chrono::duration<double>(Clock::now() - stopping).count();
        if (!answer || !*answer) {
            state.SkipWithError("the recording kept nothing");
            return;
        }
        fs::remove(**answer);
    }
    state.counters["stop_ms"] = stop_seconds * 1000 / double(state.iterations());
    state.counters["ffmpeg_cpu_share"] = cpu_share / double(state.iterations());
}
BENCHMARK(BM_RecordingStartThroughCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RecordingStartDirect(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    TempDir folder;
    double stop_seconds = 0;
    double cpu_share = 0;
    int round = 0;
    for (auto _ : state) {
        auto file = folder / fmt::format("direct-{}.mov", round++);
        auto const called = Clock::now();
        auto child = ChildProcess::start({ .program = "ffmpeg",
            .args = direct_arguments(file),
            .environment = current_environment(),
            .search_path = true });
        if (!child || !wait_written(file)) {
            state.SkipWithError("ffmpeg wrote nothing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - called).count());
        double const cpu_before = cpu_seconds(child->pid());
        std::this_thread::sleep_for(1s);
        cpu_share += cpu_seconds(child->pid()) - cpu_before;
        auto const stopping = Clock::now();
        child->send_signal(SIGINT);
        (void)child->wait();
        stop_seconds += std::chrono::duration<double>(Clock::now() - stopping).count();
        fs::remove(file);
    }
    state.counters["stop_ms"] = stop_seconds * 1000 / double(state.iterations());
    state.counters["ffmpeg_cpu_share"] = cpu_share / double(state.iterations());
}
BENCHMARK(BM_RecordingStartDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
