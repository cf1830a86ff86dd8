// The download of a video's audio track: download_video_audio of 100 MB from a cpp-httplib server on the loopback
// address (the guard, the streamed GET, the 64 KiB writes, the progress events) against Debian's curl writing the
// same URL to a file in the same run (`curl -s -o <file> <url>`). Reported: the throughput, the growth of the
// resident set during a download (flat: the body is never held whole) and the events sent.
#include "LoopbackHost.h"
#include "common/ChildRun.h"
#include "learn/media/VideoSite.h"
#include "support/TestSupport.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/wait.h>

using namespace Quill;

namespace {

constexpr std::size_t AUDIO_BYTES = 100 * 1024 * 1024;

class AudioServer : public LoopbackHost {
public:
    AudioServer()
        : LoopbackHost("media.test", [](httplib::Server& server) {
            server.Get("/audio.m4a", [](httplib::Request const&, httplib::Response& response) {
                // Served from one small buffer, so the server's own memory stays out of the figures.
                response.set_content_provider(
                    AUDIO_BYTES, "audio/mp4", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        static std::string const piece(256 * 1024, 'a');
                        (void)offset;
                        return sink.write(piece.data(), std::min(length, piece.size()));
                    });
            });
        })
    {
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/audio.m4a", port()); }
};

AudioServer& audio_server()
{
    static AudioServer server;
    return server;
}

// The resident set of this process in KiB.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace

static void BM_DownloadVideoAudio100MB(benchmark::State& state)
{
    auto& server = audio_server();
    Testing::TempDir dir;
    auto target = dir.path() / "audio.m4a";
    std::atomic<int> events { 0 };
    AsrEventSink sink = [&](std::string_view, Json const&) { ++events; };
    long growth = 0;
    int most_events = 0;
    for (auto _ : state) {
        events = 0;
        auto before = resident_kib();
        auto done = download_video_audio(server.url(), target, 1, sink);
        growth = std::max(growth, resident_kib() - before);
        if (!done) {
            state.SkipWithError(done.error().to_string().c_str());
            break;
        }
        most_events = std::max(most_events, events.load());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * AUDIO_BYTES));
    state.counters["rss_growth_kib"] = static_cast<double>(growth);
    state.counters["events"] = most_events;
}
BENCHMARK(BM_DownloadVideoAudio100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

static void BM_CurlToFileReference100MB(benchmark::State& state)
{
    auto& server = audio_server();
    Testing::TempDir dir;
    auto target = dir.path() / "audio.m4a";
    for (auto _ : state) {
        auto ended = run_child(
            { .program = "curl", .args = { "-s", "-o", target.string(), server.url() }, .search_path = true });
        if (!ended || !WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) {
            state.SkipWithError("curl did not fetch the file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * AUDIO_BYTES));
}
BENCHMARK(BM_CurlToFileReference100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
