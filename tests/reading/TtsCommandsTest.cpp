// Read-aloud through its commands, with the real speech library in real helper processes and voice folders built
// by the Python model builder.

#include "common/Error.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/RunEvents.h"
#include "lib/TestBridge.h"
#include "platform/Paths.h"
#include "reading/Commands.h"
#include "reading/Tts.h"
#include "reading/TtsPaths.h"
#include "reading/TtsWorker.h"
#include "speech/SpeechHelper.h"
#include "support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace Quill {
namespace {

namespace fs = std::filesystem;
using Testing::read_text;
using Testing::TempDir;
using Testing::TtsPaths;
using Testing::write_text;

// Passes every engine through while counting what it was asked.
class CountingFactory final : public TtsEngineFactory {
public:
    explicit CountingFactory(std::shared_ptr<TtsEngineFactory> inner)
        : m_inner(std::move(inner))
    {
    }
    Result<std::unique_ptr<TtsEngine>> create(Speech::TtsEngineConfig const& config, int stop_fd) override
    {
        ++creations;
        auto engine = TRY(m_inner->create(config, stop_fd));
        return std::unique_ptr<TtsEngine>(std::make_unique<Counted>(std::move(engine), generations));
    }

    std::atomic<int> creations { 0 };
    std::atomic<int> generations { 0 };

private:
    class Counted final : public TtsEngine {
    public:
        Counted(std::unique_ptr<TtsEngine> inner, std::atomic<int>& count)
            : m_inner(std::move(inner))
            , m_count(count)
        {
        }
        Speech::HelperResult<Speech::GeneratedAudio> generate(Speech::TtsGeneration const& generation) override
        {
            ++m_count;
            return m_inner->generate(generation);
        }
        bool usable() const override { return m_inner->usable(); }

    private:
        std::unique_ptr<TtsEngine> m_inner;
        std::atomic<int>& m_count;
    };
    std::shared_ptr<TtsEngineFactory> m_inner;
};

struct HelperLog {
    std::mutex lock;
    std::string text;
    std::string all()
    {
        std::lock_guard guard(lock);
        return text;
    }
};

class TtsCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start(bool debug = false, fs::path program = QUILL_SPEECH_HELPER, std::function<void()> task_probe = {})
    {
        HelperEngineOptions helper_options;
        helper_options.helper.program = std::move(program);
        helper_options.helper.log_line = [log = log](std::string_view line) {
            std::lock_guard guard(log->lock);
            log->text.append(line).push_back('\n');
        };
        helper_options.debug = debug;
        engines = std::make_shared<CountingFactory>(helper_engine_factory(std::move(helper_options)));
        ReadingCommandOptions options;
        options.tts_engines = engines;
        options.task_probe = std::move(task_probe);
        registry = std::make_unique<CommandRegistry>();
        register_reading_commands(*registry, std::move(options));
        bridge = std::make_unique<TestBridge>(app, *registry);
    }

    void TearDown() override
    {
        // The exit path: no helper outlives it.
        stop_tts_worker();
        EXPECT_TRUE(Speech::live_speech_helpers().empty());
    }

    fs::path resources() const { return dir / "app" / "resources"; }
    fs::path model_dir(std::size_t row, fs::path const& root) const { return tts_model_dir(root, TTS_VOICES[row]); }
    fs::path model_dir(std::size_t row) const { return model_dir(row, resources()); }

    // Builds one voice's folder with the Python model builder.
    void build_voice(std::size_t row, std::string const& arguments, std::optional<fs::path> root = std::nullopt)
    {
        auto folder = model_dir(row, root.value_or(resources()));
        auto command = fmt::format("/usr/bin/python3 '{}/tests/reading/tts_models.py' '{}' '{}' {}", QUILL_SOURCE_DIR,
            folder.string(), TTS_VOICES[row].model_file, arguments);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void build_voices(std::string const& arguments = "characters 你好世界一二三")
    {
        build_voice(0, arguments);
        build_voice(1, arguments);
    }

    Result<Json> say(std::string const& text, std::string const& voice = "", double rate = 1.0)
    {
        return bridge->call("reading_tts_say", Json { { "text", text }, { "voice", voice }, { "rate", rate } });
    }
    // The error of a call that must fail.
    std::string refusal(std::string const& text, std::string const& voice = "", double rate = 1.0)
    {
        auto answer = say(text, voice, rate);
        EXPECT_FALSE(answer) << text << " -> " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }
    std::string clip(std::string const& text, std::string const& voice = "", double rate = 1.0)
    {
        auto answer = say(text, voice, rate);
        EXPECT_TRUE(answer && answer->is_string())
            << text << " -> " << (answer ? answer->dump() : answer.error()) << "\n"
            << log->all();
        return answer && answer->is_string() ? answer->get<std::string>() : std::string();
    }
    std::string sync_log() const { return read_text(dir / "data" / "mail-sync.log"); }

    static std::string synth_error(std::string const& message)
    {
        return ui_error_string("tts.synth", { message }, "朗读失败：" + message);
    }
    std::string creation_error(std::size_t row) const
    {
        return synth_error("创建朗读引擎失败（模型目录：" + model_dir(row).string() + "）");
    }

    TempDir dir;
    TtsPaths paths { dir.path() };
    App app { paths };
    std::shared_ptr<HelperLog> log = std::make_shared<HelperLog>();
    std::shared_ptr<CountingFactory> engines;
    std::unique_ptr<CommandRegistry> registry;
    std::unique_ptr<TestBridge> bridge;
};

// The samples of a 16-bit mono clip after its 44-byte header.
std::vector<std::int16_t> clip_samples(std::string const& bytes)
{
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

std::uint32_t header_u32(std::string const& bytes, std::size_t offset)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST_F(TtsCommandsTest, AChineseSentenceBecomesAClipAndTheSecondCallIsAHit)
{
    EXPECT_EQ(bridge->call("reading_tts_available"), Json(false));
    build_voice(0, "characters 你好世界");
    // One voice alone is not enough.
    EXPECT_EQ(bridge->call("reading_tts_available"), Json(false));
    build_voice(1, "characters 你好世界");
    EXPECT_EQ(bridge->call("reading_tts_available"), Json(true));

    auto path = clip("\n  你好世界\u3000");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir / "cache" / "tts");
    auto bytes = read_text(path);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(header_u32(bytes, 24), 22050u);
    EXPECT_EQ(header_u32(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(clip_samples(bytes).size(), 4410u);
    EXPECT_EQ(engines->creations, 1);
    EXPECT_EQ(engines->generations, 1);

    // Without the voice's model folder, the same request (trimmed the same) still answers the clip, asking no
    // helper. (A second complete root keeps the voices available; the worker keeps the root it started with.)
    build_voice(0, "characters 你好世界", dir / "app");
    build_voice(1, "characters 你好世界", dir / "app");
    fs::remove_all(model_dir(0));
    EXPECT_EQ(clip("你好世界"), path);
    EXPECT_EQ(engines->generations, 1);
    fs::remove_all(dir / "app");
    EXPECT_EQ(bridge->call("reading_tts_available"), Json(false));
    EXPECT_EQ(refusal("你好世界"), ui_error_string("tts.missing", {}, "内置朗读音色还没装好（缺少模型文件）。"));
}

TEST_F(TtsCommandsTest, AnEspeakRecordingComesBackSampleForSample)
{
    auto recording = dir / "recording.wav";
    auto raw = dir / "recording.raw";
    ASSERT_EQ(std::system(fmt::format("espeak-ng -v cmn -w '{}' '你好世界'", recording.string()).c_str()), 0);
    ASSERT_EQ(
        std::system(fmt::format("sox '{}' -t raw -e signed -b 16 '{}'", recording.string(), raw.string()).c_str()), 0);
    auto rate = header_u32(read_text(recording), 24);
    build_voices("characters 你好世界 --wav '" + recording.string() + "'");

    auto path = clip("你好世界", "builtin:male", 1.5);
    ASSERT_FALSE(path.empty());
    auto bytes = read_text(path);
    EXPECT_EQ(header_u32(bytes, 24), rate);
    auto samples = clip_samples(bytes);
    auto recorded = read_text(raw);
    std::vector<std::int16_t> original(recorded.size() / 2);
    std::memcpy(original.data(), recorded.data(), original.size() * 2);
    ASSERT_GT(samples.size(), original.size() / 2);
    ASSERT_LE(samples.size(), original.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], pcm16_sample(static_cast<float>(original[i]) / 32768.0f)) << "sample " << i;
}

TEST_F(TtsCommandsTest, ALexiconVoiceSpeaksThroughItsLexicon)
{
    build_voices("lexicon 你好世界");
    ASSERT_TRUE(fs::exists(model_dir(0) / "lexicon.txt"));
    auto path = clip("你好");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(clip_samples(read_text(path)).size(), 4410u);
}

TEST_F(TtsCommandsTest, ANumberRuleMakesDigitsSpeakable)
{
    // Only "一" is a token: "1号" is silent unless a rule turns the digit into it.
    build_voices("characters 一");
    // A byte-level transducer: every byte to itself, except "1" to the three bytes of "一".
    std::string rules;
    for (int byte = 1; byte < 256; ++byte) {
        if (byte != '1')
            rules += fmt::format("0 0 {} {}\n", byte, byte);
    }
    rules += "0 1 49 228\n1 2 0 184\n2 0 0 128\n0\n";
    write_text(dir / "number.txt", rules);
    ASSERT_EQ(std::system(fmt::format(
                  "fstcompile '{}' '{}'", (dir / "number.txt").string(), (model_dir(1) / "number.fst").string())
                              .c_str()),
        0);

    EXPECT_EQ(refusal("1号", "builtin:female"), synth_error("这一句没有合成出声音"));
    auto path = clip("1号", "builtin:male");
    ASSERT_FALSE(path.empty()) << log->all();
    EXPECT_GT(clip_samples(read_text(path)).size(), 0u);
}

TEST_F(TtsCommandsTest, DebugCreationEchoesEveryValueInItsPlace)
{
    start(true);
    build_voices();
    // The first call starts the worker with this model root.
    EXPECT_EQ(refusal("hello"), synth_error("没有能念en的模型"));
    // A second complete root keeps the voices "available" while the worker's own root loses a token table.
    build_voice(0, "characters 你好世界一二三", dir / "app");
    build_voice(1, "characters 你好世界一二三", dir / "app");
    fs::remove(model_dir(0) / "tokens.txt");
    write_text(model_dir(0) / "lexicon.txt", "你 p0 p1\n");
    write_text(model_dir(0) / "date.fst", "");
    write_text(model_dir(0) / "phone.fst", "");
    fs::create_directories(model_dir(0) / "dict");

    EXPECT_EQ(refusal("你好"), creation_error(0));
    auto echoed = log->all();
    auto folder = model_dir(0).string();
    for (auto const& expected : std::vector<std::string> {
             fmt::format("vits=OfflineTtsVitsModelConfig(model=\"{}/{}\", lexicon=\"{}/lexicon.txt\", "
                         "tokens=\"{}/tokens.txt\", data_dir=\"\", noise_scale=0.667, noise_scale_w=0.8, "
                         "length_scale=1)",
                 folder, TTS_VOICES[0].model_file, folder, folder),
             "num_threads=4, debug=True, provider=\"cpu\")",
             fmt::format("rule_fsts=\"{}/date.fst,{}/phone.fst\", rule_fars=\"\", max_num_sentences=1, "
                         "silence_scale=0.2)",
                 folder, folder),
             "matcha=OfflineTtsMatchaModelConfig(acoustic_model=\"\", vocoder=\"\"",
             "supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"\"",
         })
        EXPECT_NE(echoed.find(expected), std::string::npos) << expected << "\n" << echoed;

    // The slot stayed empty: with the token table back the next request creates the engine and speaks.
    fs::copy_file(model_dir(1) / "tokens.txt", model_dir(0) / "tokens.txt");
    for (auto name : { "lexicon.txt", "date.fst", "phone.fst", "dict" })
        fs::remove_all(model_dir(0) / name);
    EXPECT_FALSE(clip("你好").empty());
    EXPECT_EQ(engines->creations, 2);
}

TEST_F(TtsCommandsTest, VoiceFoldersThatEndTheLibrarysProcessOnlyEndTheHelper)
{
    build_voices();
    // Each broken folder in turn: the slot stays empty, so the next request tries the next folder.
    build_voice(0, "characters 你好世界一二三 --no-sample-rate");
    EXPECT_EQ(refusal("你好"), creation_error(0));

    write_text(model_dir(0) / TTS_VOICES[0].model_file, "");
    EXPECT_EQ(refusal("你好"), creation_error(0));

    write_text(model_dir(0) / TTS_VOICES[0].model_file, "not a model at all");
    EXPECT_EQ(refusal("你好"), creation_error(0));

    fs::remove_all(model_dir(0));
    build_voice(0, "lexicon 你好世界一二三 --no-lexicon");
    EXPECT_EQ(refusal("你好"), creation_error(0));

    // A folder that is created but ends the helper during synthesis: no sound, and the next request starts afresh.
    fs::remove_all(model_dir(0));
    build_voice(0, "lexicon 你好世界一二三 --no-eos");
    EXPECT_EQ(refusal("你好"), synth_error("这一句没有合成出声音"));
    EXPECT_EQ(refusal("你好"), synth_error("这一句没有合成出声音"));
    EXPECT_EQ(engines->creations, 6);

    // This process lives on, and a sound folder speaks again.
    fs::remove_all(model_dir(0));
    build_voice(0, "characters 你好世界一二三");
    EXPECT_FALSE(clip("你好").empty());
    EXPECT_TRUE(sync_log().find("[tts] 合成失败：" + creation_error(0)) != std::string::npos) << sync_log();
}

TEST_F(TtsCommandsTest, AHelperThatEndedWhileIdleIsReplacedForTheNextRequest)
{
    build_voices();
    EXPECT_FALSE(clip("你好").empty());
    auto helpers = Speech::live_speech_helpers();
    ASSERT_EQ(helpers.size(), 1u);
    // Killed (say, by the system short of memory) while it waits for work; the helper is our child, so the test can
    // wait for its end without reaping it.
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    siginfo_t ended {};
    while (::waitid(P_PID, static_cast<id_t>(helpers[0]), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }

    EXPECT_FALSE(clip("世界").empty());
    EXPECT_EQ(engines->creations, 2);
    auto now = Speech::live_speech_helpers();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], helpers[0]);
}

TEST_F(TtsCommandsTest, TextNoVoiceSpeaksAndFoldersThatFail)
{
    // Blank text answers "" before anything is looked for, voices or not.
    EXPECT_EQ(say("\u3000 \n\t"), Json(""));
    EXPECT_EQ(refusal("你好"), ui_error_string("tts.missing", {}, "内置朗读音色还没装好（缺少模型文件）。"));
    build_voices();
    paths.cache_fails = true;
    EXPECT_EQ(refusal("你好"), ui_error_string("tts.cache", { "缓存目录坏了" }, "取缓存目录失败：缓存目录坏了"));
    // None of these were logged, and no worker was started.
    EXPECT_FALSE(fs::exists(dir / "data" / "mail-sync.log"));
    EXPECT_EQ(engines->creations, 0);
    paths.cache_fails = false;

    for (auto text : { "hello", "12345", "ひらがな", "，。" })
        EXPECT_EQ(refusal(text, "builtin:male"), synth_error("没有能念en的模型")) << text;
    EXPECT_NE(sync_log().find("[tts] 合成失败：" + synth_error("没有能念en的模型")), std::string::npos);

    // Rates of any size, and a text with a NUL in it.
    for (double rate : { 0.0, -3.0, 1e40, 2.0, 3.0 })
        EXPECT_FALSE(clip("你好", "", rate).empty()) << rate;
    EXPECT_FALSE(clip(std::string("你\0好", 7)).empty());
    EXPECT_FALSE(clip(std::string(20000, 'a') + "你好").empty());
    EXPECT_EQ(engines->creations, 1);

    // Arguments are required and typed.
    EXPECT_FALSE(bridge->call("reading_tts_say", Json { { "text", "你好" }, { "voice", "" } }));
    EXPECT_FALSE(bridge->call("reading_tts_say", Json { { "text", "你好" }, { "voice", "" }, { "rate", "fast" } }));
}

TEST_F(TtsCommandsTest, AnAbnormalTaskEndIsTheTaskCodeAndIsNotLogged)
{
    start(false, QUILL_SPEECH_HELPER, [] { throw std::runtime_error("boom"); });
    build_voices();
    EXPECT_EQ(refusal("你好"), ui_error_string("tts.task", { "朗读任务异常结束" }, "朗读任务失败：朗读任务异常结束"));
    EXPECT_FALSE(fs::exists(dir / "data" / "mail-sync.log"));
}

TEST_F(TtsCommandsTest, ConcurrentCallsAreAllAnswered)
{
    build_voices();
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 20; ++i) {
        auto text = std::string(i % 2 ? "你好" : "世界") + std::to_string(i);
        calls.push_back(bridge->start("reading_tts_say",
            Json { { "text", text }, { "voice", i % 3 ? "builtin:male" : "" }, { "rate", 1.0 } }.dump()));
    }
    std::set<std::string> paths_seen;
    for (auto& call : calls) {
        auto answer = call.get();
        ASSERT_TRUE(answer.ok) << answer.body;
        paths_seen.insert(answer.body);
    }
    EXPECT_EQ(paths_seen.size(), 20u);
    EXPECT_EQ(engines->creations, 2);
}

TEST_F(TtsCommandsTest, AnExitWithARequestInFlightLeavesNoHelper)
{
    // A helper that creates its engine and then never answers a synthesis.
    auto slow = dir / "slow-helper";
    write_text(slow,
        "#!/usr/bin/python3\n"
        "import struct, sys, time\n"
        "header = sys.stdin.buffer.read(5)\n"
        "sys.stdin.buffer.read(struct.unpack('<I', header[1:5])[0])\n"
        "sys.stdout.buffer.write(bytes([3]) + struct.pack('<I', 0)); sys.stdout.buffer.flush()\n"
        "time.sleep(120)\n");
    fs::permissions(slow, fs::perms::owner_all);
    start(false, slow);
    build_voices();
    auto call = bridge->start("reading_tts_say", Json { { "text", "你好" }, { "voice", "" }, { "rate", 1.0 } }.dump());
    // Wait until the helper is running and has been asked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engines->generations == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(engines->generations, 1);
    auto helpers = Speech::live_speech_helpers();
    ASSERT_EQ(helpers.size(), 1u);

    // The application's exit path, which runs the exit hooks twice on a normal quit.
    FeatureList features { reading_feature() };
    on_run_event(app, features, Platform::RunEvent { Platform::RunEventKind::ExitRequested, std::nullopt, false });
    on_run_event(app, features, Platform::RunEvent { Platform::RunEventKind::Exit, std::nullopt, false });
    EXPECT_TRUE(Speech::live_speech_helpers().empty());
    EXPECT_NE(::kill(helpers[0], 0), 0);
    auto answer = call.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("这一句没有合成出声音"), std::string::npos) << answer.body;
    // Later calls find the worker gone.
    EXPECT_EQ(refusal("你好"), ui_error_string("tts.worker", {}, "朗读线程已经不在了。"));
}

} // namespace
} // namespace Quill
