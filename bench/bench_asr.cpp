// Speech recognition: converting a long AAC recording with convert_to_wav16k against the same ffmpeg command
// started bare; recognising a long WAV through the helper process (parse, segments and all) against the same
// recognition called in this process, with the parent's memory growth meanwhile; and cutting a window's tokens into
// segments against a plain split of the same text at its sentence ends.
// QUILL_BENCH_ASR_MINUTES sets the length of the recordings (default 120).
#include "BenchClock.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "learn/asr/Transcript.h"
#include "speech/SherpaOnnx.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace Quill;
namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;

int minutes()
{
    char const* chosen = std::getenv("QUILL_BENCH_ASR_MINUTES");
    int value = chosen ? std::atoi(chosen) : 0;
    return value > 0 ? value : 120;
}

void run_or_die(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

// The recordings and the stand-in model, made once.
struct Material {
    Material()
    {
        auto seconds = minutes() * 60;
        run_or_die(
            fmt::format("espeak-ng -v cmn -w '{}' '今天天气很好，我们去公园散步。'", (dir / "once.wav").string()));
        // Speech repeated for the whole length, as AAC in MP4 (what the video site sends) and as the WAV to recognise.
        run_or_die(fmt::format("ffmpeg -nostdin -loglevel error -stream_loop -1 -i '{}' -t {} -ac 1 -ar 16000 -c:a aac "
                               "-b:a 48k -y '{}'",
            (dir / "once.wav").string(), seconds, aac().string()));
        run_or_die(fmt::format("ffmpeg -nostdin -loglevel error -stream_loop -1 -i '{}' -t {} -ac 1 -ar 16000 -c:a "
                               "pcm_s16le -y '{}'",
            (dir / "once.wav").string(), seconds, wav().string()));
        run_or_die(fmt::format("/usr/bin/python3 '{}/tests/learn/asr/make_fake_sense_voice.py' '{}'", QUILL_SOURCE_DIR,
            sense_voice_dir(dir).string()));
    }

    fs::path aac() const { return dir / "long.m4a"; }
    fs::path wav() const { return dir / "long.wav"; }

    Testing::TempDir temp;
    fs::path dir { temp.path() };
};

Material& material()
{
    static Material made;
    return made;
}

// The parent's resident set now and at its peak, in megabytes.
std::pair<double, double> resident_mb()
{
    auto status = Testing::read_text("/proc/self/status");
    auto field = [&](std::string_view name) {
        auto at = status.find(name);
        return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + name.size()) / 1024.0;
    };
    return { field("VmRSS:"), field("VmHWM:") };
}

// The same ffmpeg run, started with posix_spawnp and waited for: no capture, no process group, no death signal.
bool bare_ffmpeg(std::vector<std::string> const& args)
{
    std::vector<std::string> texts { "ffmpeg" };
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ConvertVsBareFfmpeg(benchmark::State& state)
{
    auto& made = material();
    auto output = made.dir / "converted.wav";
    auto args = convert_to_wav16k_arguments(made.aac(), output, std::string("mp4"));
    double ours = 1e9;
    double bare = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            auto started = Bench::Clock::now();
            if (!bare_ffmpeg(args)) {
                state.SkipWithError("bare ffmpeg failed");
                return;
            }
            bare = std::min(bare, Bench::seconds_since(started));
            started = Bench::Clock::now();
            if (auto converted = convert_to_wav16k(made.aac(), output, { .format = "mp4" }); !converted) {
                state.SkipWithError(converted.error().to_string().c_str());
                return;
            }
            ours = std::min(ours, Bench::seconds_since(started));
        }
        state.SetIterationTime(ours);
    }
    fs::remove(output);
    state.counters["audio_min"] = minutes();
    state.counters["ours_s"] = ours;
    state.counters["bare_ffmpeg_s"] = bare;
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

void BM_HelperVsInProcess(benchmark::State& state)
{
    auto& made = material();
    auto library = Speech::load_sherpa_onnx_asr(Speech::sherpa_onnx_library_dir());
    if (!library) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    HelperAsrEngine engine({ .program = QUILL_ASR_HELPER });
    auto model_dir = sense_voice_dir(made.dir);
    double helper_s = 1e9;
    double local_s = 1e9;
    double grown_mb = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            // The whole parent path: the helper, its lines, the results read and cut into segments. The peak is
            // reset first (clear_refs 5), so the in-process run of an earlier round does not count.
            {
                std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
                if (clear) {
                    std::fputs("5", clear);
                    std::fclose(clear);
                }
            }
            auto before = resident_mb();
            auto started = Bench::Clock::now();
            auto through = transcribe_wav(engine, made.dir, made.wav(), "zh", 8);
            helper_s = std::min(helper_s, Bench::seconds_since(started));
            if (!through) {
                state.SkipWithError(through.error().to_string().c_str());
                return;
            }
            grown_mb = std::max(grown_mb, resident_mb().second - before.first);
            segments = through->size();
            // The library alone in this process: read, make the recogniser, decode every window.
            started = Bench::Clock::now();
            auto wave = Speech::LibraryWave::read(*library, made.wav().c_str());
            auto recognizer = Speech::OfflineRecognizer::create(*library,
                { .model = (model_dir / SENSE_VOICE_MODEL_FILE).string(),
                    .tokens = (model_dir / SENSE_VOICE_TOKENS_FILE).string(),
                    .language = "zh",
                    .threads = 8 });
            if (!wave || !recognizer) {
                state.SkipWithError("in-process recogniser");
                return;
            }
            auto samples = wave->samples();
            for (std::size_t first = 0; first < samples.size(); first += ASR_WINDOW_SAMPLES)
                benchmark::DoNotOptimize((*recognizer)
                                             ->decode(samples.subspan(first,
                                                 std::min<std::size_t>(ASR_WINDOW_SAMPLES, samples.size() - first))));
            local_s = std::min(local_s, Bench::seconds_since(started));
        }
        state.SetIterationTime(helper_s);
    }
    state.counters["audio_min"] = minutes();
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["helper_s"] = helper_s;
    state.counters["in_process_s"] = local_s;
    state.counters["ratio"] = local_s > 0 ? helper_s / local_s : 0;
    state.counters["parent_rss_growth_mb"] = grown_mb;
}

// One window's worth of tokens: 20 s of "今天天气很好，我们去公园散步。" at a token every 60 ms.
struct Window {
    std::vector<std::string> tokens;
    std::vector<float> timestamps;
    std::string text;
};
Window window_tokens()
{
    static constexpr std::string_view SENTENCE[]
        = { "今", "天", "天", "气", "很", "好", "，", "我", "们", "去", "公", "园", "散", "步", "。" };
    Window window;
    for (std::size_t i = 0; i < 333; ++i) {
        window.tokens.emplace_back(SENTENCE[i % std::size(SENTENCE)]);
        window.timestamps.push_back(0.06f * static_cast<float>(i));
        window.text += window.tokens.back();
    }
    return window;
}

void BM_CutWindowVsPlainSplit(benchmark::State& state)
{
    auto window = window_tokens();
    std::optional<std::vector<float>> timestamps = window.timestamps;
    constexpr int CUTS = 2000;
    double ours = 1e9;
    double plain = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            auto started = Bench::Clock::now();
            for (int i = 0; i < CUTS; ++i)
                benchmark::DoNotOptimize(asr_transcript_lines(window.tokens, timestamps, window.text, 20.0f));
            ours = std::min(ours, Bench::seconds_since(started) / CUTS);
            // The reference: the window's text split after each "。" into strings, no times, no lengths.
            started = Bench::Clock::now();
            for (int i = 0; i < CUTS; ++i) {
                std::vector<std::string> pieces;
                std::string_view rest = window.text;
                for (auto end = rest.find("。"); end != std::string_view::npos; end = rest.find("。")) {
                    pieces.emplace_back(rest.substr(0, end + 3));
                    rest.remove_prefix(end + 3);
                }
                if (!rest.empty())
                    pieces.emplace_back(rest);
                benchmark::DoNotOptimize(pieces);
            }
            plain = std::min(plain, Bench::seconds_since(started) / CUTS);
        }
        state.SetIterationTime(ours);
    }
    state.counters["ours_us"] = ours * 1e6;
    state.counters["plain_split_us"] = plain * 1e6;
    state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}

} // namespace

BENCHMARK(BM_ConvertVsBareFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelperVsInProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutWindowVsPlainSplit)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
