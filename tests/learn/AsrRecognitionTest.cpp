// Recognition through the helper process with the real library and a stand-in model, the helper's lines, and audio
// conversion through ffmpeg.
#include "AsrSupport.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "learn/asr/HelperLines.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;

namespace fs = std::filesystem;

namespace {

HelperAsrEngine helper_engine(int stop_fd = -1, std::string* log = nullptr)
{
    return HelperAsrEngine({ .program = QUILL_ASR_HELPER, .stop_fd = stop_fd, .log = [log](std::string_view text) {
                                if (log)
                                    log->append(text);
                            } });
}

std::string text_of(ErrorOr<std::vector<TranscriptSegment>> const& result)
{
    return result ? transcript_text(*result) : "failed: " + result.error().to_string();
}

// The recognition helpers still running as children of this process.
int helpers_left()
{
    int count = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto stat = read_text(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(quillstrand-asr)") == std::string::npos)
            continue;
        int parent = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent);
        count += parent == ::getpid();
    }
    return count;
}

// The header fields of a WAVE file: channels, rate, bits per sample, format tag.
struct WaveHeader {
    int format = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
};
WaveHeader wave_header(fs::path const& path)
{
    auto bytes = read_text(path);
    WaveHeader header;
    if (bytes.size() < 36 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return header;
    auto at = bytes.find("fmt ");
    if (at == std::string::npos)
        return header;
    auto u16 = [&](std::size_t offset) {
        return int(std::uint8_t(bytes[offset])) | int(std::uint8_t(bytes[offset + 1])) << 8;
    };
    header.format = u16(at + 8);
    header.channels = u16(at + 10);
    header.rate = u16(at + 12) | u16(at + 14) << 16;
    header.bits = u16(at + 22);
    return header;
}

class AsrRecognition : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = make_fake_model(m_dir.path() / "root");
        ASSERT_TRUE(made) << made.error();
    }

    fs::path root() const { return m_dir.path() / "root"; }
    fs::path path(std::string const& name) const { return m_dir.path() / name; }

    TempDir m_dir;
};

} // namespace

TEST(AsrHelperLines, WrittenLinesReadBackAndMalformedOnesAreRefused)
{
    std::vector<AsrHelperLine> lines { AsrWaveLine { 16000, 720000 }, AsrReadyLine {},
        AsrWindowLine { 2, 3, R"({"text":"你好","tokens":["你"]})" } };
    for (auto const& line : lines) {
        auto text = asr_helper_line(line);
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        auto back = parse_asr_helper_line(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->index(), line.index()) << text;
        EXPECT_EQ(asr_helper_line(*back), text);
    }
    for (std::string_view bad :
        { "", "[]", "not json", R"({"ready":false})", R"({"ready":true,"x":1})", R"({"rate":16000})",
            R"({"rate":-1,"samples":5})", R"({"rate":16000,"samples":1.5})", R"({"rate":16000,"samples":"5"})",
            R"({"window":0,"total":3,"result":""})", R"({"window":4,"total":3,"result":""})",
            R"({"window":1,"total":0,"result":""})", R"({"window":1,"total":3,"result":{}})",
            R"({"window":1,"total":3})", R"({"window":1,"total":3,"result":"","more":1})",
            R"({"window":1,"total":18446744073709551615,"result":""})", "{\"ready\":true}\n{\"ready\":true}" }) {
        EXPECT_FALSE(parse_asr_helper_line(bad)) << bad;
    }
}

TEST_F(AsrRecognition, FortyFiveSecondsGiveThreeWindowsWithTheModelsExactTranscriptAndEvents)
{
    constexpr std::int64_t SAMPLES = 45 * 16000;
    auto wav = path("speech.wav");
    auto made = make_speech_wav16k(wav, SAMPLES);
    ASSERT_TRUE(made) << made.error();
    std::vector<Json> events;
    std::string log;
    auto engine = helper_engine(-1, &log);
    auto segments = transcribe_wav_chunked(engine, root(), wav, 3, 42, [&](std::string_view name, Json const& payload) {
        EXPECT_EQ(name, "learn:asr");
        events.push_back(payload);
    });
    ASSERT_TRUE(segments) << segments.error().to_string() << log;
    EXPECT_EQ(transcript_text(*segments), fake_model_transcript(SAMPLES));
    EXPECT_GT(segments->size(), 60u);
    EXPECT_FLOAT_EQ(segments->back().start > 40.0f, true);
    ASSERT_EQ(events.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(events[i].dump(),
            Json({ { "id", 42 }, { "stage", "recognize" }, { "done", i + 1 }, { "total", 3 } }).dump());
    // The same file without events, in another language: the same text (the stand-in model ignores the language).
    auto plain = transcribe_wav(engine, root(), wav, "en", 1);
    EXPECT_EQ(text_of(plain), fake_model_transcript(SAMPLES));
}

TEST_F(AsrRecognition, WindowCountsFollowTheSampleCount)
{
    struct Case {
        std::int64_t samples;
        std::uint32_t windows;
    };
    for (auto [samples, windows] : { Case { 0, 0 }, Case { 320000, 1 }, Case { 320001, 2 } }) {
        auto wav = path(fmt::format("{}.wav", samples));
        if (samples == 0) {
            auto made = run_tool("ffmpeg",
                { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-frames:a", "0",
                    "-c:a", "pcm_s16le", "-y", wav.string() });
            ASSERT_TRUE(made) << made.error();
        } else {
            auto made = make_speech_wav16k(wav, samples);
            ASSERT_TRUE(made) << made.error();
        }
        std::vector<std::uint32_t> done;
        auto segments
            = transcribe_wav_chunked(helper_engine(), root(), wav, 1, 1, [&](std::string_view, Json const& payload) {
                  EXPECT_EQ(payload["total"], windows);
                  done.push_back(payload["done"].get<std::uint32_t>());
              });
        ASSERT_TRUE(segments) << samples << ": " << segments.error().to_string();
        EXPECT_EQ(done.size(), windows) << samples;
        EXPECT_EQ(transcript_text(*segments), fake_model_transcript(samples)) << samples;
    }
}

TEST_F(AsrRecognition, BadFilesPathsAndModelsGiveTheirTexts)
{
    auto hz44 = path("44k.wav");
    auto speech = path("speech22k.wav");
    ASSERT_TRUE(make_speech(speech, "你好"));
    ASSERT_TRUE(run_tool("ffmpeg",
        { "-nostdin", "-loglevel", "error", "-i", speech.string(), "-ar", "44100", "-ac", "1", "-c:a", "pcm_s16le",
            "-y", hz44.string() }));
    auto float_wav = path("float.wav");
    ASSERT_TRUE(run_tool("ffmpeg",
        { "-nostdin", "-loglevel", "error", "-i", speech.string(), "-ar", "16000", "-c:a", "pcm_f32le", "-y",
            float_wav.string() }));
    auto text_file = path("notes.wav");
    write_text(text_file, "just some text, no audio\n");
    auto good = path("good.wav");
    ASSERT_TRUE(make_speech_wav16k(good, 16000));
    auto empty_root = path("empty-root");
    fs::create_directories(sense_voice_dir(empty_root));
    auto broken_root = path("broken-root");
    ASSERT_TRUE(make_fake_model(broken_root, FakeModel::Broken));
    auto plain_root = path("plain-root");
    ASSERT_TRUE(make_fake_model(plain_root, FakeModel::Plain));
    auto bad_name = path(std::string("bad\xff.wav"));
    // The good file with its data chunk claiming 2 GiB and 4 GiB: the library behind the helper took such a size on
    // trust (gigabytes reserved, or an abort blamed on the model).
    auto lying = [&](char const* name, std::uint32_t declared) {
        auto bytes = read_text(good);
        auto at = bytes.find("data");
        EXPECT_NE(at, std::string::npos);
        for (int index = 0; index < 4; ++index)
            bytes[at + 4 + index] = static_cast<char>(declared >> (8 * index));
        write_text(path(name), bytes);
        return path(name);
    };
    auto claims_2g = lying("claims-2g.wav", 0x80000000u);
    auto claims_4g = lying("claims-4g.wav", 0xFFFFFFFFu);
    auto pipe = path("pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    auto read_text_of
        = [](fs::path const& file) { return "读音频失败：" + file.string() + "（sherpa-onnx 只认 16-bit PCM WAV）"; };
    auto no_recognizer = [](fs::path const& root) {
        return "创建识别器失败（模型目录：" + sense_voice_dir(root).string() + "）。模型可能损坏，";
    };
    struct Case {
        char const* what;
        fs::path root;
        fs::path wav;
        std::string language;
        std::string text; // the whole failure text, or its start for the recogniser
    };
    std::vector<Case> cases {
        { "model missing", empty_root, good, "zh",
            "语音模型不在：" + (sense_voice_dir(empty_root) / "model.int8.onnx").string() + "、"
                + (sense_voice_dir(empty_root) / "tokens.txt").string() + "\n" + ASR_MODEL_FETCH_HINT },
        { "44.1 kHz", root(), hz44, "zh", "采样率是 44100 Hz，需要 16000 Hz。先用 16k 单声道转一道再来。" },
        { "float samples", root(), float_wav, "zh", read_text_of(float_wav) },
        { "a text file", root(), text_file, "zh", read_text_of(text_file) },
        { "no file", root(), path("absent.wav"), "zh", read_text_of(path("absent.wav")) },
        { "data claimed 2 GiB", root(), claims_2g, "zh", read_text_of(claims_2g) },
        { "data claimed 4 GiB", root(), claims_4g, "zh", read_text_of(claims_4g) },
        { "a pipe", root(), pipe, "zh", read_text_of(pipe) },
        { "path not UTF-8", root(), bad_name, "zh", "音频路径不是合法 UTF-8：" + path("bad\xef\xbf\xbd.wav").string() },
        { "path with NUL", root(), fs::path(std::string("a\0b.wav", 7)), "zh",
            std::string("音频路径含有空字符：") + std::string("a\0b.wav", 7) },
        { "language with NUL", root(), good, std::string("z\0h", 3), "识别语言含有空字符" },
        { "random bytes as the model", broken_root, good, "zh", no_recognizer(broken_root) },
        { "a network without metadata", plain_root, good, "zh", no_recognizer(plain_root) },
    };
    for (auto const& c : cases) {
        auto result = transcribe_wav(helper_engine(), c.root, c.wav, c.language, 2);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind(), Error::Kind::Message) << c.what;
        EXPECT_EQ(result.error().text().substr(0, c.text.size()), c.text) << c.what;
        if (c.text.ends_with("模型可能损坏，"))
            EXPECT_GT(result.error().text().size(), c.text.size()) << c.what << ": the sentence on fetching it again";
        else
            EXPECT_EQ(result.error().text(), c.text) << c.what;
    }
    EXPECT_EQ(helpers_left(), 0);
    // No helper came near what the lying headers asked for.
    rusage children {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 512 * 1024) << "KiB";
}

TEST_F(AsrRecognition, StoppingKillsTheHelperMidRun)
{
    auto wav = path("long.wav");
    ASSERT_TRUE(make_speech_wav16k(wav, 3 * 320000));
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    auto engine = helper_engine(stop[0]);
    std::vector<std::uint32_t> seen;
    auto ran = engine.run({ .model_dir = sense_voice_dir(root()), .wav = wav, .language = "zh", .threads = 1 },
        [&](AsrWindow const& window) -> ErrorOr<void> {
            seen.push_back(window.number);
            // Asked to stop after the first window: the helper is killed before it can finish the others.
            EXPECT_EQ(::write(stop[1], "x", 1), 1);
            return {};
        });
    ::close(stop[0]);
    ::close(stop[1]);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), Error::Kind::Stopped);
    EXPECT_LT(seen.size(), 3u);
    EXPECT_EQ(helpers_left(), 0);
}

TEST_F(AsrRecognition, ARecogniserInDebugModeShowsTheConfigurationWeHandedOver)
{
    // The library prints the configuration it read: our paths, threads and language in their fields show that the
    // declared layout matches the library's.
    auto wav = path("short.wav");
    ASSERT_TRUE(make_speech_wav16k(wav, 16000));
    std::string log;
    auto engine = helper_engine(-1, &log);
    auto model_dir = sense_voice_dir(root());
    auto ran = engine.run({ .model_dir = model_dir, .wav = wav, .language = "yue", .threads = 3, .debug = true },
        [](AsrWindow const&) -> ErrorOr<void> { return {}; });
    ASSERT_TRUE(ran) << ran.error().to_string() << log;
    EXPECT_NE(log.find("model=\"" + (model_dir / "model.int8.onnx").string() + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("tokens=\"" + (model_dir / "tokens.txt").string() + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("language=\"yue\""), std::string::npos) << log;
    EXPECT_NE(log.find("num_threads=3"), std::string::npos) << log;
    EXPECT_NE(log.find("use_itn=True"), std::string::npos) << log;
    EXPECT_NE(log.find("feature_dim=80"), std::string::npos) << log;
}

TEST(AsrScripted, WindowResultsBecomeSegmentsTwentySecondsApartAndBadOnesFail)
{
    TempDir dir;
    ASSERT_TRUE(make_fake_model(dir.path()));
    ScriptedAsrEngine engine(
        { R"({"text":"甲。","tokens":["甲","。"],"timestamps":[1.0,1.5]})", R"({"text":" 乙 ","tokens":["乙"]})" });
    auto segments = transcribe_wav(engine, dir.path(), "any.wav", "zh", 0);
    EXPECT_EQ(text_of(segments), "[00:01] 甲。\n[00:20] 乙");
    for (std::string bad : { R"({"text":"x"})", R"({"text":1,"tokens":[]})", "not json" }) {
        ScriptedAsrEngine broken({ R"({"text":"甲","tokens":["甲"]})", bad });
        auto result = transcribe_wav(broken, dir.path(), "any.wav", "zh", 1);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().text(), "这一段没有返回结果") << bad;
    }
}

TEST(AsrConvert, AudioOfEveryContainerBecomesAWaveTheLibraryReads)
{
    TempDir dir;
    ASSERT_TRUE(make_fake_model(dir.path() / "root"));
    auto speech = dir.path() / "speech.wav";
    ASSERT_TRUE(make_speech(speech, "hello world"));
    struct Case {
        char const* name;
        std::vector<std::string> encode; // ffmpeg arguments between input and output
        std::optional<std::string> format;
    };
    std::vector<Case> cases {
        { "espeak.wav", {}, std::nullopt },
        { "speech.mp3", { "-c:a", "libmp3lame" }, std::nullopt },
        { "speech.m4a", { "-c:a", "aac", "-f", "mp4", "-movflags", "frag_keyframe+empty_moov" }, std::string("mp4") },
        { "speech.webm", { "-c:a", "libopus" }, std::nullopt },
        { "-x.wav", {}, std::nullopt },
        { "concat:a|b", { "-f", "wav" }, std::nullopt },
    };
    for (auto const& c : cases) {
        auto input = dir.path() / c.name;
        std::vector<std::string> args { "-nostdin", "-loglevel", "error", "-i", speech.string() };
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.insert(args.end(), { "-y", "file:" + input.string() });
        auto encoded = run_tool("ffmpeg", args);
        ASSERT_TRUE(encoded) << c.name << ": " << encoded.error();
        auto output = dir.path() / (std::string("out-") + c.name + ".wav");
        auto converted = convert_to_wav16k(input, output, { .format = c.format });
        ASSERT_TRUE(converted) << c.name << ": " << converted.error().to_string();
        auto header = wave_header(output);
        EXPECT_EQ(header.format, 1) << c.name;
        EXPECT_EQ(header.channels, 1) << c.name;
        EXPECT_EQ(header.rate, 16000) << c.name;
        EXPECT_EQ(header.bits, 16) << c.name;
        auto segments = transcribe_wav(helper_engine(), dir.path() / "root", output, "en", 1);
        EXPECT_TRUE(segments) << c.name << ": " << segments.error().to_string();
    }
    // The odd names were read as files: nothing else appeared beside them.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(AsrConvert, FailuresSayWhatFfmpegSaid)
{
    TempDir dir;
    auto text_file = dir.path() / "notes.mp3";
    write_text(text_file, "only text\n");
    auto failed = convert_to_wav16k(text_file, dir.path() / "out.wav");
    ASSERT_FALSE(failed);
    auto const& text = failed.error().text();
    EXPECT_TRUE(text.starts_with("音频转码失败：")) << text;
    EXPECT_GT(text.size(), std::string("音频转码失败：").size()) << "ffmpeg's own line follows";
    EXPECT_EQ(text.find('\n', text.size() - 1), std::string::npos) << "trimmed";
    EXPECT_FALSE(fs::exists(dir.path() / "out.wav"));
    // A playlist in a downloaded file cannot make ffmpeg fetch anything.
    auto playlist = dir.path() / "list.m3u8";
    write_text(playlist, "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n");
    auto remote = convert_to_wav16k(playlist, dir.path() / "out2.wav", { .format = "hls" });
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().text().starts_with("音频转码失败：")) << remote.error().text();
}

TEST_F(AsrRecognition, EightBitAndStereoFilesAreRead)
{
    // The library reads 8-bit samples and takes the first of several channels; only the rate is checked.
    auto source = path("source.wav");
    ASSERT_TRUE(make_speech_wav16k(source, 40000));
    struct Case {
        char const* name;
        std::vector<std::string> encode;
    };
    for (auto const& c :
        { Case { "u8.wav", { "-c:a", "pcm_u8" } }, Case { "stereo.wav", { "-ac", "2", "-c:a", "pcm_s16le" } } }) {
        std::vector<std::string> args { "-nostdin", "-loglevel", "error", "-i", source.string() };
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.insert(args.end(), { "-y", path(c.name).string() });
        ASSERT_TRUE(run_tool("ffmpeg", args)) << c.name;
        auto segments = transcribe_wav(helper_engine(), root(), path(c.name), "zh", 1);
        EXPECT_EQ(text_of(segments), fake_model_transcript(40000)) << c.name;
    }
}

// The real model, where a machine has it: QUILL_ASR_MODEL_ROOT names the resource root holding its folder.
TEST(AsrRealModel, RecognisesChineseAndEnglishSpeech)
{
    char const* model_root = std::getenv("QUILL_ASR_MODEL_ROOT");
    if (!model_root || !*model_root)
        GTEST_SKIP() << "QUILL_ASR_MODEL_ROOT does not name a folder holding the 242 MB model";
    TempDir dir;
    struct Case {
        char const* words;
        char const* language;
        char const* expected;
    };
    for (auto const& c : { Case { "今天天气很好", "zh", "天气" }, Case { "hello world", "en", "hello" } }) {
        auto speech = dir.path() / "speech.wav";
        auto wav = dir.path() / "speech16k.wav";
        ASSERT_TRUE(make_speech(speech, c.words));
        ASSERT_TRUE(convert_to_wav16k(speech, wav));
        auto started = std::chrono::steady_clock::now();
        auto segments = transcribe_wav(helper_engine(), model_root, wav, c.language, 8);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(segments) << segments.error().to_string();
        auto text = ascii_lower(transcript_text(*segments));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        ASSERT_FALSE(segments->empty());
        EXPECT_GE(segments->front().start, 0.0f);
        std::printf("%s: %.2f s with 8 threads (model load included): %s\n", c.words, took, text.c_str());
    }
}
