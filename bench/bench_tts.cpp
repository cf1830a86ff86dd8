// Read-aloud: a 10-second clip synthesised through the speech helper against the same generation called in this
// process (engines loaded before the clock starts); writing 60 s of samples as a clip against sox converting the
// same float samples; a 300-character paragraph from `reading_tts_say` to its answer, beside the helper and the
// library alone on the same voice; and the latency of a cache hit through the command bridge.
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

// The helper program: QUILL_SPEECH_HELPER from the environment when set (to time another build's helper with its
// own benchmark), else the one built beside this benchmark.
char const* helper_program()
{
    char const* chosen = std::getenv("QUILL_SPEECH_HELPER");
    return chosen && *chosen ? chosen : QUILL_SPEECH_HELPER;
}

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
    auto helper = Speech::SpeechHelper::start({ .program = helper_program(), .log_line = [](std::string_view) {} });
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
            // Both sides end with the samples ready to be written: in the library's buffer here, read from the pipe
            // into this process there.
            auto started = Bench::Clock::now();
            auto clip = (*local)->generate_clip(generation);
            best_local = std::min(best_local, Bench::seconds_since(started));
            started = Bench::Clock::now();
            auto through = (*helper)->generate(generation);
            best_helper = std::min(best_helper, Bench::seconds_since(started));
            if (!clip || !through || !std::ranges::equal(clip->samples(), through->samples)) {
                state.SkipWithError("the two clips differ");
                return;
            }
            samples = through->samples.size();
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

// 300 characters of plain Chinese prose, about as much as a reader's paragraph.
constexpr char const* PARAGRAPH
    = "秋天的早晨，山谷里起了一层薄薄的雾。村口那棵老槐树下，几位老人已经坐在石凳上，一边喝着热茶，一边说起今年的收成。"
      "田里的稻子早就割完了，谷仓堆得满满的，孩子们在晒谷场上追来跑去，笑声传得很远。河边的水车慢慢地转着，发出吱呀吱呀"
      "的"
      "声音，好像在给这个安静的村子唱一首古老的歌。太阳升起来以后，雾气渐渐散开，远处的山峰露出了青色的轮廓。集市上开始"
      "热闹"
      "起来，卖菜的、卖布的、卖糖人的摊子一个挨着一个，吆喝声此起彼伏。一位年轻的母亲牵着女儿的手，在人群里慢慢地走，女"
      "儿指"
      "着糖人，眼睛亮亮的，不肯再往前挪一步。母亲笑了笑，从口袋里摸出两枚硬币，买下一只小兔子模样的糖人。女儿高兴地捧着"
      "它，"
      "舍不得吃，一路上看了又看。";

// The paragraph turned by `shift` characters: as long, spoken with the same tokens, and never a cache hit of another.
std::string turned_paragraph(std::size_t shift)
{
    std::vector<std::string> characters;
    for (std::string_view text(PARAGRAPH); !text.empty();) {
        auto length = static_cast<unsigned char>(text[0]) < 0x80 ? 1u : 3u;
        characters.emplace_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i)
        out += characters[(i + shift) % characters.size()];
    return out;
}

// Voices, folders and a bridge made once: the read-aloud worker is started once per process and kept. Both voices
// answer espeak-ng reading the paragraph (about 107 s of samples at 22 050 Hz).
struct BridgeSetup {
    BridgeSetup()
    {
        auto recording = dir / "paragraph.wav";
        run_or_die(fmt::format("espeak-ng -v cmn -w '{}' '{}'", recording.string(), PARAGRAPH));
        for (auto const& voice : TTS_VOICES) {
            run_or_die(fmt::format(
                "/usr/bin/python3 '{}/tests/reading/tts_models.py' '{}' '{}' characters '你好{}' --wav '{}'",
                QUILL_SOURCE_DIR, tts_model_dir(dir / "app" / "resources", voice).string(), voice.model_file, PARAGRAPH,
                recording.string()));
        }
        ReadingCommandOptions options;
        options.tts_engines
            = helper_engine_factory({ .helper = { .program = helper_program(), .log_line = [](std::string_view) {} } });
        register_reading_commands(registry, std::move(options));
    }
    Testing::TempDir dir;
    Testing::TtsPaths paths { dir.path() };
    App app { paths };
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

BridgeSetup& bridge_setup()
{
    static BridgeSetup setup;
    return setup;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int PARAGRAPH_ROUNDS = 30;

void BM_ParagraphSay(benchmark::State& state)
{
    auto& setup = bridge_setup();
    auto model_dir = tts_model_dir(setup.dir / "app" / "resources", TTS_VOICES[0]);
    auto config = tts_engine_config(model_dir, TTS_VOICES[0]);
    auto library = Speech::load_sherpa_onnx(Speech::sherpa_onnx_library_dir());
    if (!library) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    auto local = Speech::OfflineTts::create(*library, config);
    auto helper = Speech::SpeechHelper::start({ .program = helper_program(), .log_line = [](std::string_view) {} });
    if (!local || !helper || !(*helper)->create_tts(config)) {
        state.SkipWithError("engine");
        return;
    }
    // The first call starts the worker and its helper; every timed call then synthesises a paragraph not yet heard.
    static std::size_t shift = 0;
    auto say = [&] {
        return setup.bridge.call(
            "reading_tts_say", Json { { "text", turned_paragraph(shift++) }, { "voice", "" }, { "rate", 1.0 } });
    };
    if (!say()) {
        state.SkipWithError("first call");
        return;
    }
    Speech::TtsGeneration generation { .text = turned_paragraph(0), .sid = 0, .silence_scale = 0.2f, .num_steps = 5 };
    std::vector<double> say_ms, helper_ms, library_ms;
    double seconds = 0;
    for (auto _ : state) {
        for (int round = 0; round < PARAGRAPH_ROUNDS; ++round) {
            auto started = Bench::Clock::now();
            auto answer = say();
            say_ms.push_back(Bench::seconds_since(started) * 1e3);
            started = Bench::Clock::now();
            auto through = (*helper)->generate(generation);
            helper_ms.push_back(Bench::seconds_since(started) * 1e3);
            started = Bench::Clock::now();
            auto clip = (*local)->generate_clip(generation);
            library_ms.push_back(Bench::seconds_since(started) * 1e3);
            if (!answer || !through || !clip || through->samples.size() != clip->samples().size()) {
                state.SkipWithError("a synthesis failed");
                return;
            }
            seconds = static_cast<double>(clip->samples().size()) / clip->sample_rate();
        }
        state.SetIterationTime(median(say_ms) / 1e3);
    }
    state.counters["clip_s"] = seconds;
    state.counters["say_p50_ms"] = median(say_ms);
    state.counters["say_min_ms"] = std::ranges::min(say_ms);
    state.counters["say_max_ms"] = std::ranges::max(say_ms);
    state.counters["helper_p50_ms"] = median(helper_ms);
    state.counters["library_p50_ms"] = median(library_ms);
}

void BM_CacheHitThroughBridge(benchmark::State& state)
{
    auto& setup = bridge_setup();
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
BENCHMARK(BM_ParagraphSay)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHitThroughBridge)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
