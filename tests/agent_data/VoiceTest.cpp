// agent_voice_transcribe: spoken clips from espeak-ng made into WAV, MP3 and WebM by ffmpeg, converted by the real
// conversion and recognised by a stand-in that answers fixed segments for sound and none for silence.

#include "DataFixture.h"
#include "agent/TurnState.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "learn/AsrSupport.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"

#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;

namespace fs = std::filesystem;

namespace {

// What the stand-in saw of the work folder while it recognised.
struct Seen {
    fs::path folder;
    unsigned folder_mode { 0 };
    // Names with permission bits, sorted by name, so the tests can index them: "input.wav" comes
    // before "upload.*".
    std::vector<std::pair<std::string, unsigned>> files;
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
};

// Guards g_seen between run(), which writes it, and the test body, whichever thread the command
// recognises on.
std::mutex g_seen_lock;
std::optional<Seen> g_seen;

// Uses lstat, so a link would report its own mode. The mask drops the file type, and a failed call
// gives 0, which matches no expected mode.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The caller must keep at + size within bytes. The cast to unsigned char stops sign extension: 80
// 3E 00 00 gives 0x3E80, which is 16000.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < size; ++index)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + index])) << (8 * index);
    return value;
}

// The largest sample magnitude of a 16-bit PCM WAVE file's data chunk.
int peak_of(std::string_view wav)
{
    // Chunks start after the 12 bytes of "RIFF", the file size and "WAVE".
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        auto size = little_endian(wav, at + 4, 4);
        if (wav.substr(at, 4) == "data") {
            int peak = 0;
            // The end is the smaller of file end and chunk end, so a size field larger than the
            // file reads nothing past it. offset + 1 keeps both bytes of a sample inside.
            for (std::size_t offset = at + 8; offset + 1 < std::min<std::size_t>(wav.size(), at + 8 + size);
                 offset += 2)
                peak = std::max(
                    peak, std::abs(static_cast<int>(static_cast<std::int16_t>(little_endian(wav, offset, 2)))));
            return peak;
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return 0;
}

// Records the work folder first, because the command has removed it by the time the test looks.
// After that the answer depends on the peak of the converted audio, so a conversion that lost the
// sound would show up as silence.
class StandInRecogniser final : public AsrEngine {
public:
    ErrorOr<void> run(AsrRun const& run, std::function<ErrorOr<void>(AsrWindow const&)> const& on_window) const override
    {
        Seen seen;
        seen.folder = run.wav.parent_path();
        seen.folder_mode = mode_of(seen.folder);
        for (auto const& entry : fs::directory_iterator(seen.folder))
            seen.files.emplace_back(entry.path().filename().string(), mode_of(entry.path()));
        std::sort(seen.files.begin(), seen.files.end());
        auto wav = read_text(run.wav);
        // With the "fmt " chunk first, the channel count lies at byte 22 and the sample rate at
        // byte 24.
        seen.channels = static_cast<std::uint16_t>(little_endian(wav, 22, 2));
        seen.sample_rate = little_endian(wav, 24, 4);
        {
            std::lock_guard guard(g_seen_lock);
            g_seen = seen;
        }
        // Wrong settings end in an error, so the calling test fails with the values in the
        // message.
        if (run.threads != 4 || run.language != "auto")
            return std::unexpected(Error::message(fmt::format("threads {} language {}", run.threads, run.language)));
        // 300 is about one percent of the 16-bit range. Silence still yields one window, but with
        // empty text.
        if (peak_of(wav) < 300)
            return on_window({ 1, 1, R"({"text":"","tokens":[]})" });
        // The blanks around the first text are deliberate: the expected answer has none at its
        // ends and a single space between the segments.
        TRY(on_window({ 1, 2, R"({"text":" 今天 ","tokens":["今天"]})" }));
        return on_window({ 2, 2, R"({"text":"天气很好","tokens":["天气","很好"]})" });
    }
};

// register_voice() receives nothing but the registry, so the options reach the command through
// this global.
DataToolOptions g_options;
std::atomic<bool> g_fail_job { false };

void register_voice(CommandRegistry& registry)
{
    register_voice_command(registry, g_options);
}

// SetUp() fills the options and TMPDIR before the base fixture sets up, and TearDown() clears the
// globals so that no engine or failure flag carries over to the next test.
class Voice : public DataFixture {
protected:
    Voice()
        : DataFixture({ register_voice })
    {
    }
    void SetUp() override
    {
        // Moves the command's work folders below m_work, where work_left() can look for them.
        m_tmp.set("TMPDIR", m_work.path().string());
        g_options = {};
        g_options.asr_engine = std::make_shared<StandInRecogniser>();
        g_options.asr_resource_folder = m_resources.path();
        // Throws an exception instead of returning an Error, to imitate a job that ends
        // abnormally.
        g_options.task_probe = [] {
            if (g_fail_job)
                throw std::runtime_error("boom");
        };
        DataFixture::SetUp();
    }
    void TearDown() override
    {
        g_options = {};
        g_fail_job = false;
        DataFixture::TearDown();
    }
    // The model files under the resource folder's "resources", where an installed application keeps them.
    void install_model()
    {
        auto folder = sense_voice_dir(m_resources.path() / "resources");
        fs::create_directories(folder);
        // The content does not matter, as StandInRecogniser never opens the model.
        write_text(folder / SENSE_VOICE_MODEL_FILE, "stand-in");
        write_text(folder / SENSE_VOICE_TOKENS_FILE, "stand-in");
    }
    Json arguments(std::string const& mime, std::string_view bytes)
    {
        return { { "mime", mime }, { "data", base64_encode(bytes) }, { "lang", "auto" } };
    }
    // A clip made by ffmpeg from espeak-ng's speech, in the given container.
    std::string clip(std::string const& name, std::vector<std::string> codec)
    {
        // The speech is synthesised once per test and reused for the other containers.
        auto speech = m_clips.path() / "speech.wav";
        if (!fs::exists(speech)) {
            auto spoken = make_speech(speech, "今天天气很好");
            EXPECT_TRUE(spoken) << spoken.error();
        }
        auto out = m_clips.path() / name;
        // The codec options follow the input, so they apply to the output; with none, ffmpeg picks
        // by the file extension. -nostdin keeps it off the test's input.
        std::vector<std::string> args { "-nostdin", "-hide_banner", "-loglevel", "error", "-i", speech.string() };
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back("-y");
        args.push_back(out.string());
        auto made = run_tool("ffmpeg", args);
        EXPECT_TRUE(made) << made.error();
        return read_text(out);
    }
    // Work folders of the command in the temporary folder (the audio tools leave their own things there too).
    bool work_left()
    {
        bool left = false;
        for (auto const& entry : fs::directory_iterator(m_work.path())) {
            if (!entry.path().filename().string().starts_with("zvk-"))
                continue;
            // Reports each leftover by path, so the caller's failure need not name it.
            ADD_FAILURE() << "left behind: " << entry.path();
            left = true;
        }
        return left;
    }

    TempDir m_work;
    TempDir m_resources;
    TempDir m_clips;
    // Declared last and so destroyed first, while the folder TMPDIR names still exists.
    ScopedEnv m_tmp;
};

TEST(VoiceExtension, ChosenByCaseSensitiveSubstrings)
{
    struct Case {
        std::string_view mime;
        std::string_view extension;
    };
    // "audio/webm;codecs=opus" contains none of the known words and falls back to "m4a", as do
    // upper-case "WAV" and an empty type.
    Case const cases[]
        = { { "audio/mpeg", "mp3" }, { "audio/x-wav", "wav" }, { "audio/wav", "wav" }, { "audio/mp3", "mp3" },
              { "audio/ogg", "m4a" }, { "WAV", "m4a" }, { "audio/webm;codecs=opus", "m4a" }, { "", "m4a" } };
    for (auto const& each : cases)
        EXPECT_EQ(voice_extension(each.mime), each.extension) << each.mime;
}

TEST_F(Voice, ClipsInThreeContainersAreConvertedAndRecognised)
{
    install_model();
    struct Case {
        std::string name;
        std::vector<std::string> codec;
        std::string mime;
        std::string upload;
    };
    // The WebM clip is uploaded as "upload.m4a", so its conversion has to go by the content and
    // not by the extension.
    Case const cases[] = {
        { "clip.wav", {}, "audio/wav", "upload.wav" },
        { "clip.mp3", { "-c:a", "libmp3lame" }, "audio/mpeg", "upload.mp3" },
        { "clip.webm", { "-c:a", "libopus" }, "audio/webm;codecs=opus", "upload.m4a" },
    };
    for (auto const& each : cases) {
        EXPECT_EQ(
            call("agent_voice_transcribe", arguments(each.mime, clip(each.name, each.codec))), Json("今天 天气很好"))
            << each.name;
        // Taken after call() has returned: run() locks the same mutex, and holding it across the
        // call would deadlock.
        std::lock_guard guard(g_seen_lock);
        ASSERT_TRUE(g_seen) << each.name;
        EXPECT_EQ(g_seen->folder.parent_path(), m_work.path());
        EXPECT_TRUE(g_seen->folder.filename().string().starts_with("zvk-voice-")) << g_seen->folder;
        EXPECT_EQ(g_seen->folder_mode, 0700u);
        // An assertion, because the next lines index both entries.
        ASSERT_EQ(g_seen->files.size(), 2u);
        EXPECT_EQ(g_seen->files[0].first, "input.wav");
        EXPECT_EQ(g_seen->files[1], std::pair(each.upload, 0600u));
        EXPECT_EQ(g_seen->sample_rate, 16000u);
        EXPECT_EQ(g_seen->channels, 1u);
        EXPECT_FALSE(work_left()) << each.name;
        // Cleared so that the next container cannot pass on the values of this one.
        g_seen.reset();
    }
}

TEST_F(Voice, SilenceAndUnreadableAudioFailAndLeaveNothing)
{
    install_model();
    auto silence = m_clips.path() / "silence.wav";
    // One second of digital silence converts without error, so the refusal comes from the empty
    // recognition.
    ASSERT_TRUE(run_tool("ffmpeg",
        { "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t",
            "1", "-y", silence.string() }));
    EXPECT_EQ(
        refusal("agent_voice_transcribe", arguments("audio/wav", read_text(silence))), "这段录音里没有识别出文字。");
    EXPECT_FALSE(work_left());

    // These bytes fail earlier, in the conversion. Just the prefix is compared, since the rest is
    // the reason given for the failure.
    auto garbled = refusal("agent_voice_transcribe", arguments("audio/ogg", "this is not audio at all"));
    EXPECT_TRUE(garbled.starts_with("音频转码失败：")) << garbled;
    EXPECT_FALSE(work_left());
}

TEST_F(Voice, PayloadAndModelChecksComeFirst)
{
    // No model installed: the payload is judged before the model is looked for.
    struct Case {
        Json data;
        std::string answer;
    };
    // The rows follow the order of the checks: base64, emptiness, size, model. A data URL is
    // refused, not stripped of its prefix. The large payload is one byte over the limit, and
    // "RIFF" passes the payload checks and so reaches the model check.
    Case const cases[] = {
        { "@@@@", "附件内容不是合法的 base64" },
        { "data:audio/wav;base64,AAAA", "附件内容不是合法的 base64" },
        { "", "附件是空的" },
        { base64_encode(std::string(ATTACHMENT_MAX_BYTES + 1, 'a')), "附件超过 25 MB，没有保存。" },
        { base64_encode("RIFF"), "语音模型不在：先跑 pnpm fetch:asr-model（约 228 MB，之后随包分发）。" },
    };
    for (auto const& each : cases) {
        EXPECT_EQ(
            refusal("agent_voice_transcribe", { { "mime", "audio/wav" }, { "data", each.data }, { "lang", "auto" } }),
            each.answer);
    }
    EXPECT_FALSE(work_left());
}

TEST_F(Voice, AnAbnormalEndIsReportedAndTheFolderRemoved)
{
    install_model();
    g_fail_job = true;
    // "RIFF" is no complete recording, yet the answer speaks of transcription and not of
    // conversion, so the exception is what gets reported.
    auto answer = refusal("agent_voice_transcribe", arguments("audio/wav", "RIFF"));
    EXPECT_TRUE(answer.starts_with("语音转写失败：")) << answer;
    EXPECT_FALSE(work_left());
}

} // namespace
