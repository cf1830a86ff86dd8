// learn_asr_ready and learn_asr_transcribe: the model check, the recognition in the helper with a stand-in model,
// and the save into the material.
#include "AsrSupport.h"
#include "LearnFixture.h"
#include "commands_decl/Gates.h"
#include "data_scope/DataScope.h"
#include "learn/Commands.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace fs = std::filesystem;

namespace {

// The engine and resource folder of the test running now: the fixture registers the commands before the test body
// chooses them.
std::shared_ptr<AsrEngine const> g_engine;
fs::path g_resource_folder;

void register_with_asr(CommandRegistry& registry)
{
    register_learn_commands(registry,
        { .clock = [] { return LearnFixture::clock.load(); },
            .asr_engine = std::make_shared<ForwardingAsrEngine>(g_engine),
            .asr_resource_folder = g_resource_folder });
}

class LearnAsr : public LearnFixture {
protected:
    LearnAsr()
        : LearnFixture(register_with_asr)
    {
    }

    void SetUp() override
    {
        g_resource_folder = m_dir.path() / "app";
        g_engine = std::make_shared<HelperAsrEngine>(HelperAsrEngineOptions { .program = QUILL_ASR_HELPER });
        LearnFixture::SetUp();
    }

    // The model under the resource folder's "resources", where an installed application keeps it.
    fs::path model_root() const { return g_resource_folder / "resources"; }

    TempDir m_dir;
};

} // namespace

TEST_F(LearnAsr, ReadyOnlyWithTheFolderAndBothFiles)
{
    set_active_account_id(std::nullopt); // no account is needed
    EXPECT_EQ(call("learn_asr_ready"), Json(false));
    fs::create_directories(sense_voice_dir(model_root()));
    write_text(sense_voice_dir(model_root()) / "model.int8.onnx", "x");
    EXPECT_EQ(call("learn_asr_ready"), Json(false)) << "no tokens.txt";
    write_text(sense_voice_dir(model_root()) / "tokens.txt", "x");
    EXPECT_EQ(call("learn_asr_ready"), Json(true));
    set_active_account_id("acct1");
}

TEST_F(LearnAsr, TranscribesFortyFiveSecondsIntoTheMaterialWithoutMovingRev)
{
    ASSERT_TRUE(make_fake_model(model_root()));
    auto wav = m_dir.path() / "talk.wav";
    constexpr std::int64_t SAMPLES = 45 * 16000;
    ASSERT_TRUE(make_speech_wav16k(wav, SAMPLES));
    auto topic = add_topic("课");
    auto id = add_material(topic, "讲座");
    auto rev = scalar("SELECT rev FROM learn_material WHERE id = " + std::to_string(id));
    clock = START + 5000;
    auto answer = call("learn_asr_transcribe", { { "id", id }, { "wavPath", wav.string() } });
    auto expected = fake_model_transcript(SAMPLES);
    EXPECT_EQ(answer, Json(expected));
    EXPECT_EQ(call("learn_material_get", { { "id", id } })["transcript"], Json(expected));
    EXPECT_EQ(scalar("SELECT rev FROM learn_material WHERE id = " + std::to_string(id)), rev);
    EXPECT_EQ(scalar("SELECT updated_at FROM learn_material WHERE id = " + std::to_string(id)), START + 5000);
}

TEST_F(LearnAsr, FailuresAnswerTheirTextsAndKeepTheStoredTranscript)
{
    auto topic = add_topic("课");
    auto id = add_material(topic, "讲座");
    call("learn_material_transcript", { { "id", id }, { "transcript", "旧稿" } });
    auto transcribe = [&](Json arguments) { return refusal("learn_asr_transcribe", std::move(arguments)); };

    // No model anywhere.
    EXPECT_EQ(transcribe({ { "id", id }, { "wavPath", "/nowhere.wav" } }), asr_model_missing_text());
    ASSERT_TRUE(make_fake_model(model_root()));
    // The file is used as it is: a 44.1 kHz recording is refused by its rate.
    auto speech = m_dir.path() / "speech.wav";
    ASSERT_TRUE(make_speech(speech, "你好"));
    EXPECT_EQ(transcribe({ { "id", id }, { "wavPath", speech.string() } }),
        "采样率是 22050 Hz，需要 16000 Hz。先用 16k 单声道转一道再来。");
    // Silence gives no text.
    g_engine = std::make_shared<ScriptedAsrEngine>(std::vector<std::string> { R"({"text":"  ","tokens":[]})" });
    EXPECT_EQ(transcribe({ { "id", id }, { "wavPath", speech.string() } }),
        "这段音频没有识别出文字（可能整段是静音或纯音乐）。");
    // A material deleted meanwhile fails at the save, after the recognition.
    g_engine = std::make_shared<ScriptedAsrEngine>(std::vector<std::string> { R"({"text":"你好","tokens":["你好"]})" });
    auto gone = add_material(topic, "已删");
    call("learn_material_delete", { { "id", gone } });
    EXPECT_EQ(transcribe({ { "id", gone }, { "wavPath", speech.string() } }),
        "这份学习材料已不存在（id=" + std::to_string(gone) + "）");
    EXPECT_EQ(call("learn_material_get", { { "id", id } })["transcript"], Json("旧稿"));
    // The guest scope is refused before the model is looked for.
    set_active_account_id(std::nullopt);
    EXPECT_EQ(transcribe({ { "id", id }, { "wavPath", speech.string() } }), require_signed_in_scope().error());
    set_active_account_id("acct1");
}

TEST_F(LearnAsr, TheLanguageDefaultsToChinese)
{
    ASSERT_TRUE(make_fake_model(model_root()));
    struct Recorder final : AsrEngine {
        mutable std::vector<std::string> languages;
        ErrorOr<void> run(
            AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const override
        {
            languages.push_back(run.language);
            EXPECT_GE(run.threads, 1);
            EXPECT_LE(run.threads, 8);
            return on_window({ 1, 1, R"({"text":"好","tokens":["好"]})" });
        }
    };
    auto recorder = std::make_shared<Recorder>();
    g_engine = recorder;
    auto id = add_material(add_topic("课"), "讲座");
    EXPECT_EQ(call("learn_asr_transcribe", { { "id", id }, { "wavPath", "/a.wav" } }), Json("[00:00] 好"));
    call("learn_asr_transcribe", { { "id", id }, { "wavPath", "/a.wav" }, { "language", "en" } });
    EXPECT_EQ(recorder->languages, (std::vector<std::string> { "zh", "en" }));
}
