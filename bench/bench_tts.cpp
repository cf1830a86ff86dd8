// Read-aloud: a 10-second clip synthesised through the speech helper against the same generation called in this
// process (engines loaded before the clock starts); writing 60 s of samples as a clip against sox converting the
// same float samples; and the latency of a cache hit through the command bridge.
#include "BenchClock.h"
#include "common/System.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/TestBridge.h"
#include "reading/Commands.h"
#include "reading/Tts.h"
#include "reading/TtsPaths.h"
#include "reading/TtsWorker.h"
#include "speech/SherpaOnnx.h"
#include "speech/SpeechHelper.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <fmt/format.h>
#include <random>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 5;
// A clip through the helper takes well under a millisecond with the test model, so one stolen time slice on this
// shared machine outweighs what is measured: each side takes the best of more rounds.
constexpr int CLIP_ROUNDS = 30;

void run_or_die(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::abort();
    }
}

// A voice folder whose model answers a 10-second espeak-ng recording.
struct EspeakVoice {
    EspeakVoice()
    {
        auto recording = dir / "once.wav";
        run_or_die(fmt::format("espeak-ng -v cmn -w '{}' '你好世界，今天天气很好。'", recording.string()));
        run_or_die(fmt::format("sox '{}' '{}' repeat 20 trim 0 10", recording.string(), (dir / "ten.wav").string()));
        run_or_die(fmt::format("/usr/bin/python3 '{}/tests/reading/tts_models.py' '{}' voice.onnx characters 你好 "
                               "--wav '{}'",
            QUILL_SOURCE_DIR, (dir / "voice").string(), (dir / "ten.wav").string()));
        config.model = (dir / "voice" / "voice.onnx").string();
        config.tokens = (dir / "voice" / "tokens.txt").string();
    }
    Testing::TempDir dir;
    Speech::TtsEngineConfig config;
};

void BM_TenSecondClipHelperVsInProcess(benchmark::State& state)
{
    // The helper keeps its freed clip buffers instead of returning them to the system; give this process the same
    // allocator settings, so that the reference does not pay page faults the helper has been spared.
    keep_freed_memory_for_reuse();
    EspeakVoice voice;
    auto library = Speech::load_sherpa_onnx(Speech::sherpa_onnx_library_dir());
    if (!library) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    auto local = Speech::OfflineTts::create(*library, voice.config);
    auto helper = Speech::SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = [](std::string_view) {} });
    if (!local || !helper || !(*helper)->create_tts(voice.config)) {
        state.SkipWithError("engine");
        return;
    }
    Speech::TtsGeneration generation { .text = "你好" };
    double helper_seconds = 0;
    double local_seconds = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        double best_helper = 1e9;
        double best_local = 1e9;
        for (int round = 0; round < CLIP_ROUNDS; ++round) {
            // Both sides end with the samples ready to be written and no copy of them: in the library's buffer here,
            // in the helper's shared region there.
            auto started = Bench::Clock::now();
            auto clip = (*local)->generate_clip(generation);
            best_local = std::min(best_local, Bench::seconds_since(started));
            started = Bench::Clock::now();
            auto through = (*helper)->generate_clip(generation);
            best_helper = std::min(best_helper, Bench::seconds_since(started));
            if (!clip || !through || !std::ranges::equal(clip->samples(), through->samples())) {
                state.SkipWithError("the two clips differ");
                return;
            }
            samples = through->samples().size();
        }
        helper_seconds = best_helper;
        local_seconds = best_local;
        state.SetIterationTime(best_helper);
    }
    state.counters["clip_s"] = static_cast<double>(samples) / 22050.0;
    state.counters["helper_ms"] = helper_seconds * 1e3;
    state.counters["in_process_ms"] = local_seconds * 1e3;
    state.counters["ratio"] = local_seconds > 0 ? helper_seconds / local_seconds : 0;
}

void BM_WavWriteVsSox(benchmark::State& state)
{
    Testing::TempDir dir;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> samples(22050 * 60);
    for (auto& value : samples)
        value = sample(random);
    Testing::write_text(dir / "in.f32", std::string(reinterpret_cast<char const*>(samples.data()), samples.size() * 4));
    auto sox = fmt::format(
        "sox -t f32 -r 22050 -c 1 '{}' -b 16 '{}'", (dir / "in.f32").string(), (dir / "sox.wav").string());
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        double best_ours = 1e9;
        double best_sox = 1e9;
        for (int round = 0; round < ROUNDS; ++round) {
            auto started = Bench::Clock::now();
            if (!write_wav_clip(dir / "ours.wav", 22050, samples)) {
                state.SkipWithError("write");
                return;
            }
            best_ours = std::min(best_ours, Bench::seconds_since(started));
            started = Bench::Clock::now();
            run_or_die(sox);
            best_sox = std::min(best_sox, Bench::seconds_since(started));
        }
        ours = best_ours;
        reference = best_sox;
        state.SetIterationTime(best_ours);
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["sox_ms"] = reference * 1e3;
    // Throughput ratio: ours over sox's on the same samples.
    state.counters["ratio"] = ours > 0 ? reference / ours : 0;
}

// Voices, folders and a bridge made once: the read-aloud worker is started once per process and kept.
struct BridgeSetup {
    BridgeSetup()
    {
        for (auto const& voice : TTS_VOICES) {
            run_or_die(fmt::format("/usr/bin/python3 '{}/tests/reading/tts_models.py' '{}' '{}' characters 你好",
                QUILL_SOURCE_DIR, tts_model_dir(dir / "app" / "resources", voice).string(), voice.model_file));
        }
        ReadingCommandOptions options;
        options.tts_engines = helper_engine_factory(
            { .helper = { .program = QUILL_SPEECH_HELPER, .log_line = [](std::string_view) {} } });
        register_reading_commands(registry, std::move(options));
    }
    Testing::TempDir dir;
    Testing::TtsPaths paths { dir.path() };
    App app { paths };
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

void BM_CacheHitThroughBridge(benchmark::State& state)
{
    static BridgeSetup setup;
    Json arguments { { "text", "你好" }, { "voice", "" }, { "rate", 1.0 } };
    if (!setup.bridge.call("reading_tts_say", arguments)) {
        state.SkipWithError("first call");
        return;
    }
    for (auto _ : state) {
        auto answer = setup.bridge.call("reading_tts_say", arguments);
        benchmark::DoNotOptimize(answer);
    }
}

} // namespace

BENCHMARK(BM_TenSecondClipHelperVsInProcess)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavWriteVsSox)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHitThroughBridge)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
