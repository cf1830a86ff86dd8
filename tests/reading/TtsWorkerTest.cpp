#include "reading/TtsWorker.h"
#include "common/Error.h"
#include "reading/Tts.h"
#include "support/TestSupport.h"

#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace Quill {
namespace {

namespace fs = std::filesystem;
using Testing::read_text;
using Testing::TempDir;
using Testing::write_text;

// Engines that answer a fixed clip and record what they were asked.
struct Recorder {
    std::mutex lock;
    int creations { 0 };
    int refusals_left { 0 };
    std::int32_t sample_rate { 16000 };
    // The failures the next requests meet, in order; an engine that fails other than Refused can take no more.
    std::deque<Speech::HelperError::Kind> failures;
    // Engines created before this many creations have ended while idle.
    int ended_before { 0 };
    std::vector<Speech::TtsEngineConfig> configs;
    std::vector<Speech::TtsGeneration> generations;
};

class RecordingEngine final : public TtsEngine {
public:
    RecordingEngine(std::shared_ptr<Recorder> recorder, int number)
        : m_recorder(std::move(recorder))
        , m_number(number)
    {
    }
    Speech::HelperResult<Speech::GeneratedAudio> generate(Speech::TtsGeneration const& generation) override
    {
        std::lock_guard guard(m_recorder->lock);
        if (m_number < m_recorder->ended_before)
            return std::unexpected(Speech::HelperError { Speech::HelperError::Kind::NotSent, "ended" });
        m_recorder->generations.push_back(generation);
        if (!m_recorder->failures.empty()) {
            auto kind = m_recorder->failures.front();
            m_recorder->failures.pop_front();
            m_ended = kind != Speech::HelperError::Kind::Refused;
            return std::unexpected(Speech::HelperError { kind, "failed" });
        }
        if (generation.text.find("silent") != std::string::npos)
            return std::unexpected(Speech::HelperError { Speech::HelperError::Kind::Refused, "没有声音" });
        return Speech::GeneratedAudio { m_samples, m_recorder->sample_rate };
    }
    bool usable() const override
    {
        std::lock_guard guard(m_recorder->lock);
        return !m_ended && m_number >= m_recorder->ended_before;
    }

private:
    std::shared_ptr<Recorder> m_recorder;
    int m_number;
    bool m_ended { false };
    std::vector<float> m_samples { 0.5f, -0.5f, 1.0f };
};

class RecordingFactory final : public TtsEngineFactory {
public:
    explicit RecordingFactory(std::shared_ptr<Recorder> recorder)
        : m_recorder(std::move(recorder))
    {
    }
    Result<std::unique_ptr<TtsEngine>> create(Speech::TtsEngineConfig const& config, int) override
    {
        std::lock_guard guard(m_recorder->lock);
        m_recorder->configs.push_back(config);
        if (m_recorder->refusals_left > 0) {
            --m_recorder->refusals_left;
            return fail("refused");
        }
        return std::unique_ptr<TtsEngine>(std::make_unique<RecordingEngine>(m_recorder, m_recorder->creations++));
    }

private:
    std::shared_ptr<Recorder> m_recorder;
};

class TtsWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto const& voice : TTS_VOICES) {
            auto model = tts_model_dir(root(), voice);
            fs::create_directories(model);
            write_text(model / voice.model_file, "onnx");
            write_text(model / "tokens.txt", "a 0\n");
        }
        auto started = TtsWorker::start(root(), cache(), std::make_shared<RecordingFactory>(recorder));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
    }

    fs::path root() const { return dir / "models"; }
    fs::path cache() const { return dir / "cache" / "tts"; }
    Result<std::string> say(std::string text, std::string voice = "", float rate = 1.0f)
    {
        return tts_say_body(*worker->channel(), std::move(text), std::move(voice), rate);
    }

    TempDir dir;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<TtsWorker> worker;
};

TEST_F(TtsWorkerTest, VoiceChoiceAndRateDecideTheClip)
{
    auto female = say("你好", "builtin:female");
    ASSERT_TRUE(female) << female.error();
    EXPECT_EQ(fs::path(*female).parent_path(), cache());
    // An unknown id and an empty id speak with the first voice, from the same clip.
    EXPECT_EQ(say("你好", "nobody"), female);
    EXPECT_EQ(say("你好", ""), female);
    auto male = say("你好", "builtin:male");
    ASSERT_TRUE(male);
    EXPECT_NE(*male, *female);
    // 2.0 and 3.0 speak at one speed but keep their own clips; 0.1 speaks at the slowest speed.
    auto fast = say("你好", "", 2.0f);
    auto faster = say("你好", "", 3.0f);
    auto slow = say("你好", "", 0.1f);
    ASSERT_TRUE(fast && faster && slow);
    EXPECT_NE(*fast, *faster);

    std::lock_guard guard(recorder->lock);
    EXPECT_EQ(recorder->creations, 2);
    ASSERT_EQ(recorder->generations.size(), 5u);
    EXPECT_EQ(recorder->generations[1].sid, 0);
    EXPECT_EQ(recorder->generations[2].speed, 2.0f);
    EXPECT_EQ(recorder->generations[3].speed, 2.0f);
    EXPECT_EQ(recorder->generations[4].speed, 0.5f);
    EXPECT_EQ(recorder->generations[0].silence_scale, 0.2f);
    EXPECT_EQ(recorder->generations[0].num_steps, 5);
    EXPECT_EQ(recorder->configs[0].model, (tts_model_dir(root(), TTS_VOICES[0]) / TTS_VOICES[0].model_file).string());
    EXPECT_EQ(recorder->configs[1].model, (tts_model_dir(root(), TTS_VOICES[1]) / TTS_VOICES[1].model_file).string());
}

TEST_F(TtsWorkerTest, NulIsRemovedBeforeSynthesisButKeptInTheKey)
{
    auto with_nul = say(std::string("中\0文", 7));
    auto without = say("中文");
    ASSERT_TRUE(with_nul && without);
    EXPECT_NE(*with_nul, *without);
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->generations.size(), 2u);
    EXPECT_EQ(recorder->generations[0].text, "中文");
}

TEST_F(TtsWorkerTest, FailuresAreMessagesAndTheWorkerGoesOn)
{
    recorder->refusals_left = 1;
    auto refused = say("你好");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        ui_error_string("tts.synth",
            { "创建朗读引擎失败（模型目录：" + tts_model_dir(root(), TTS_VOICES[0]).string() + "）" },
            "朗读失败：创建朗读引擎失败（模型目录：" + tts_model_dir(root(), TTS_VOICES[0]).string() + "）"));
    // The slot stayed empty: the next request creates the engine again.
    EXPECT_TRUE(say("你好"));

    auto english = say("hello", "builtin:male");
    ASSERT_FALSE(english);
    EXPECT_EQ(english.error(), ui_error_string("tts.synth", { "没有能念en的模型" }, "朗读失败：没有能念en的模型"));

    auto silent = say("你好 silent");
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().find("这一句没有合成出声音"), std::string::npos);

    // A missing model file is named with its folder; the engine is not asked.
    fs::remove(tts_model_dir(root(), TTS_VOICES[1]) / TTS_VOICES[1].model_file);
    auto missing = say("你好", "builtin:male");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("内置朗读音色缺失（" + tts_model_dir(root(), TTS_VOICES[1]).string() + "）。"),
        std::string::npos)
        << missing.error();

    // A cache folder that cannot be made.
    fs::remove_all(dir / "cache");
    write_text(dir / "cache", "not a folder");
    auto no_cache = say("新的一句");
    ASSERT_FALSE(no_cache);
    EXPECT_NE(no_cache.error().find("建缓存目录失败："), std::string::npos) << no_cache.error();
    std::lock_guard guard(recorder->lock);
    EXPECT_EQ(recorder->creations, 1);
}

TEST_F(TtsWorkerTest, ARequestNoEngineSawGoesToANewOne)
{
    using Kind = Speech::HelperError::Kind;
    struct Case {
        char const* name;
        // Whether the engine of the first request has ended by the second.
        bool ended_while_idle;
        std::vector<Kind> failures;
        bool spoken;
        int creations;
        // Of the second request, by engines that took it.
        std::size_t generations;
    };
    for (auto const& [name, ended_while_idle, failures, spoken, creations, generations] : std::vector<Case> {
             { "ended while idle", true, {}, true, 2, 1 },
             { "not sent", false, { Kind::NotSent }, true, 2, 2 },
             { "not sent twice", false, { Kind::NotSent, Kind::NotSent }, false, 2, 2 },
             // The engine may have acted on it (and ended on it): no second try.
             { "no answer", false, { Kind::NoAnswer }, false, 1, 1 },
             { "refused", false, { Kind::Refused }, false, 1, 1 },
         }) {
        TempDir cache_dir;
        auto case_recorder = std::make_shared<Recorder>();
        auto started = TtsWorker::start(root(), cache_dir.path(), std::make_shared<RecordingFactory>(case_recorder));
        ASSERT_TRUE(started) << started.error();
        auto say_here
            = [&](std::string text) { return tts_say_body(*(*started)->channel(), std::move(text), "", 1.0f); };
        ASSERT_TRUE(say_here("第一句")) << name;
        {
            std::lock_guard guard(case_recorder->lock);
            if (ended_while_idle)
                case_recorder->ended_before = case_recorder->creations;
            case_recorder->failures.assign(failures.begin(), failures.end());
        }
        auto second = say_here("第二句");
        EXPECT_EQ(bool(second), spoken) << name << ": " << (second ? *second : second.error());
        if (!spoken) {
            EXPECT_NE(second.error().find("这一句没有合成出声音"), std::string::npos) << name;
        }
        std::lock_guard guard(case_recorder->lock);
        EXPECT_EQ(case_recorder->creations, creations) << name;
        EXPECT_EQ(case_recorder->generations.size(), 1 + generations) << name;
        for (std::size_t i = 1; i < case_recorder->generations.size(); ++i)
            EXPECT_EQ(case_recorder->generations[i].text, "第二句") << name;
    }
}

TEST_F(TtsWorkerTest, SampleRateZeroIsWrittenAsOne)
{
    recorder->sample_rate = 0;
    auto clip = say("你好");
    ASSERT_TRUE(clip);
    auto bytes = read_text(*clip);
    ASSERT_EQ(bytes.size(), 44u + 6);
    EXPECT_EQ(bytes.substr(24, 8), std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
    EXPECT_EQ(bytes.substr(44), std::string("\xff\x3f\x01\xc0\xff\x7f", 6));
}

void set_mtime(fs::path const& path, std::int64_t seconds)
{
    timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(TtsWorkerTest, PruningFollowsASynthesisButNeverAHit)
{
    auto hit = say("你好");
    ASSERT_TRUE(hit);
    set_mtime(*hit, 5'000);
    fs::create_directories(cache() / "sub");
    write_text(cache() / "OLD.WAV", "x");
    set_mtime(cache() / "OLD.WAV", 1);
    for (int i = 0; i < 400; ++i) {
        auto clip = cache() / tts_clip_name(0xabc000 + i);
        write_text(clip, "w");
        set_mtime(clip, 10'000 + i);
    }
    auto oldest = cache() / tts_clip_name(0xabc000);
    set_mtime(oldest, 100);
    // 401 clips: a hit changes nothing.
    EXPECT_EQ(say("你好"), hit);
    EXPECT_EQ(tts_cache_entries(cache()).size(), 401u);
    // A synthesis brings 402 down to 400: the two oldest go.
    ASSERT_TRUE(say("再见"));
    EXPECT_EQ(tts_cache_entries(cache()).size(), 400u);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(*hit));
    EXPECT_TRUE(fs::exists(cache() / "OLD.WAV"));
    EXPECT_TRUE(fs::exists(cache() / "sub"));
}

TEST_F(TtsWorkerTest, RequestsAreAnsweredInTheOrderSent)
{
    std::vector<OneShot<TtsAnswer>::Receiver> answers;
    for (int i = 0; i < 20; ++i) {
        auto [reply, answer] = OneShot<TtsAnswer>::make();
        ASSERT_TRUE(
            worker->channel()->send(TtsRequest { "第" + std::to_string(i) + "句", "", 1.0f, std::move(reply) }));
        answers.push_back(std::move(answer));
    }
    for (auto& answer : answers) {
        auto received = answer.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(received.value);
        EXPECT_TRUE(*received.value);
    }
    std::lock_guard guard(recorder->lock);
    ASSERT_EQ(recorder->generations.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(recorder->generations[i].text, "第" + std::to_string(i) + "句");
}

TEST_F(TtsWorkerTest, AStoppedWorkerRefusesRequests)
{
    worker->stop();
    auto answer = say("你好");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ui_error_string("tts.worker", {}, "朗读线程已经不在了。"));
}

} // namespace
} // namespace Quill
