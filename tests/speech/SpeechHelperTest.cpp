#include "speech/SpeechHelper.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace Quill::Speech {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;

// Runs the model builder of the read-aloud tests with Debian's Python.
void build_voice(fs::path const& dir, std::string const& arguments)
{
    auto command = fmt::format("/usr/bin/python3 '{}/tests/reading/tts_models.py' '{}' voice.onnx {}", QUILL_SOURCE_DIR,
        dir.string(), arguments);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink()
    {
        return [this](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        };
    }
    std::string all()
    {
        std::lock_guard guard(lock);
        std::string out;
        for (auto const& line : lines)
            out += line + "\n";
        return out;
    }
};

TtsEngineConfig config_for(fs::path const& dir)
{
    TtsEngineConfig config;
    config.model = (dir / "voice.onnx").string();
    config.tokens = (dir / "tokens.txt").string();
    config.num_threads = 1;
    return config;
}

TEST(SherpaOnnx, LoadsOnlyTheMatchingRelease)
{
    auto loaded = load_sherpa_onnx(sherpa_onnx_library_dir());
    ASSERT_TRUE(loaded) << loaded.error();
    auto other = load_sherpa_onnx(QUILL_FAKE_SHERPA_DIR);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("1.12.0"), std::string::npos) << other.error();
    auto missing = load_sherpa_onnx("/nonexistent");
    ASSERT_FALSE(missing);
}

TEST(SpeechHelper, CreatesAndSpeaks)
{
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    LogLines log;
    auto helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink() });
    ASSERT_TRUE(helper) << helper.error();
    auto created = (*helper)->create_tts(config_for(dir.path()));
    ASSERT_TRUE(created) << created.error() << log.all();
    auto audio = (*helper)->generate({ .text = "你好" });
    ASSERT_TRUE(audio) << audio.error() << log.all();
    EXPECT_EQ(audio->sample_rate, 22050);
    EXPECT_GT(audio->samples.size(), 0u);
    // The tone the model answers: 0.2 s at its rate.
    EXPECT_EQ(audio->samples.size(), 4410u);
    // Requests are answered one after another by the same engine.
    auto again = (*helper)->generate({ .text = "好" });
    ASSERT_TRUE(again) << again.error();
    auto none = (*helper)->generate({ .text = "abc" });
    EXPECT_FALSE(none);
    EXPECT_TRUE((*helper)->alive());
}

// The library in this process with the voice in `dir`; null, with the failure recorded, when that fails.
std::unique_ptr<OfflineTts> local_engine(fs::path const& dir)
{
    auto library = load_sherpa_onnx(sherpa_onnx_library_dir());
    if (!library) {
        ADD_FAILURE() << library.error();
        return nullptr;
    }
    auto local = OfflineTts::create(*library, config_for(dir));
    if (!local) {
        ADD_FAILURE() << local.error();
        return nullptr;
    }
    return std::move(*local);
}

// A helper with an engine for the voice in `dir`; null, with the failure recorded, when that fails.
std::unique_ptr<SpeechHelper> helper_for(fs::path const& dir, bool share, LogLines& log)
{
    auto helper
        = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink(), .share_samples = share });
    if (!helper) {
        ADD_FAILURE() << helper.error();
        return nullptr;
    }
    if (auto created = (*helper)->create_tts(config_for(dir)); !created) {
        ADD_FAILURE() << created.error() << log.all();
        return nullptr;
    }
    return std::move(*helper);
}

TEST(SpeechHelper, ClipsMatchTheLibraryInThisProcessRequestAfterRequest)
{
    // 96 kHz gives a clip larger than a pipe's default capacity.
    TempDir dir;
    build_voice(dir.path(), "characters 你好 --rate 96000");
    auto local = local_engine(dir.path());
    ASSERT_TRUE(local);
    // Through the shared region and inside the frames: every answer must hold exactly what the library made, though
    // the region is written over by each clip.
    for (bool share : { true, false }) {
        LogLines log;
        auto helper = helper_for(dir.path(), share, log);
        ASSERT_TRUE(helper);
        for (auto const* text : { "你好", "好", "abc", "你", "你好" }) {
            auto expected = local->generate({ .text = text });
            auto audio = helper->generate({ .text = text });
            ASSERT_EQ(bool(audio), bool(expected)) << share << text << log.all();
            if (!expected)
                continue;
            EXPECT_EQ(audio->sample_rate, 96000) << share << text;
            EXPECT_EQ(audio->samples.size(), 19200u) << share << text;
            EXPECT_TRUE(audio->samples == expected->samples) << share << text;
        }
        EXPECT_TRUE(helper->alive());
        EXPECT_EQ(log.all().find("共享样本区"), std::string::npos) << log.all();
    }
}

TEST(SpeechHelper, ClipsReadInPlaceHoldTheRegionUntilLetGo)
{
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    auto local = local_engine(dir.path());
    ASSERT_TRUE(local);
    auto expected = local->generate_clip({ .text = "你好" });
    ASSERT_TRUE(expected) << expected.error();
    for (bool share : { true, false }) {
        LogLines log;
        auto helper = helper_for(dir.path(), share, log);
        ASSERT_TRUE(helper);
        auto first = helper->generate_clip({ .text = "你好" });
        ASSERT_TRUE(first) << first.error() << log.all();
        std::optional<HelperClip> clip = std::move(*first);
        EXPECT_EQ(clip->sample_rate(), 22050) << share;
        EXPECT_TRUE(std::ranges::equal(clip->samples(), expected->samples())) << share;
        // A moved clip still holds the region; only its end lets the helper write there again.
        auto moved = std::move(clip);
        clip.reset();
        auto asked = helper->generate({ .text = "好" });
        EXPECT_EQ(bool(asked), !share) << share;
        if (share) {
            EXPECT_EQ(asked.error(), "上一段声音还在共享样本区里读");
        }
        EXPECT_TRUE(helper->alive()) << share;
        EXPECT_TRUE(std::ranges::equal(moved->samples(), expected->samples())) << share;
        moved.reset();
        auto next = helper->generate_clip({ .text = "你好" });
        ASSERT_TRUE(next) << next.error() << log.all();
        EXPECT_TRUE(std::ranges::equal(next->view().samples, expected->samples())) << share;
    }
}

// The bytes of memory the helper's shared region holds.
std::size_t region_bytes(pid_t helper)
{
    struct stat region;
    auto path = fmt::format("/proc/{}/fd/{}", helper, SHARED_SAMPLES_FD);
    if (::stat(path.c_str(), &region) != 0)
        return 0;
    return static_cast<std::size_t>(region.st_blocks) * 512;
}

TEST(SpeechHelper, TheRegionGivesBackALongClipsPagesOnceAShorterFollows)
{
    // 30 s at 96 kHz: 11.5 MB of samples, more than the region keeps.
    TempDir dir;
    auto recording = dir / "long.wav";
    ASSERT_EQ(std::system(
                  fmt::format("sox -n -r 96000 -b 16 -c 1 '{}' synth 30 sine 440 vol 0.5", recording.string()).c_str()),
        0);
    build_voice(dir / "long", fmt::format("characters 你好 --wav '{}'", recording.string()));
    build_voice(dir / "short", "characters 你好");
    auto library = load_sherpa_onnx(sherpa_onnx_library_dir());
    ASSERT_TRUE(library) << library.error();
    auto long_local = OfflineTts::create(*library, config_for(dir / "long"));
    ASSERT_TRUE(long_local) << long_local.error();
    auto long_expected = (*long_local)->generate({ .text = "你好" });
    ASSERT_TRUE(long_expected) << long_expected.error();
    LogLines log;
    auto helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink() });
    ASSERT_TRUE(helper) << helper.error();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE((*helper)->create_tts(config_for(dir / "long"))) << log.all();
        auto clip = (*helper)->generate({ .text = "你好" });
        ASSERT_TRUE(clip) << clip.error() << log.all();
        EXPECT_TRUE(clip->samples == long_expected->samples) << round;
        EXPECT_GE(region_bytes((*helper)->pid()), long_expected->samples.size() * 4) << round;
        ASSERT_TRUE((*helper)->create_tts(config_for(dir / "short"))) << log.all();
        auto short_clip = (*helper)->generate({ .text = "你好" });
        ASSERT_TRUE(short_clip) << short_clip.error() << log.all();
        EXPECT_EQ(short_clip->samples.size(), 4410u);
        // The 8 MB kept, give or take the file system's bookkeeping.
        EXPECT_LE(region_bytes((*helper)->pid()), (8u << 20) + (64u << 10)) << round;
    }
}

TEST(SpeechHelper, RefusedConfigurationLeavesTheHelperRunning)
{
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    LogLines log;
    auto helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink() });
    ASSERT_TRUE(helper) << helper.error();
    auto config = config_for(dir.path());
    config.tokens = (dir / "missing.txt").string();
    EXPECT_FALSE((*helper)->create_tts(config));
    EXPECT_TRUE((*helper)->alive());
    auto audio = (*helper)->generate({ .text = "你好" });
    EXPECT_FALSE(audio);
    ASSERT_TRUE((*helper)->create_tts(config_for(dir.path())));
    EXPECT_TRUE((*helper)->generate({ .text = "你好" }));
}

// A helper that answers whatever bytes the test gives it after reading the first request.
fs::path fake_helper(TempDir const& dir, std::string const& answer_python)
{
    auto path = dir / "fake-helper";
    Testing::write_text(path,
        "#!/usr/bin/python3\n"
        "import os, struct, sys\n"
        "header = sys.stdin.buffer.read(5)\n"
        "sys.stdin.buffer.read(struct.unpack('<I', header[1:5])[0])\n"
        "out = sys.stdout.buffer\n"
            + answer_python + "\nout.flush()\nsys.stdin.buffer.read()\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(SpeechHelper, BrokenAnswersAreEngineFailures)
{
    struct Case {
        char const* name;
        std::string answer;
    };
    for (auto const& [name, answer] : std::vector<Case> {
             { "nothing", "sys.exit(0)" },
             { "cut short", "out.write(bytes([5]) + struct.pack('<I', 100) + b'abc'); out.flush(); sys.exit(0)" },
             { "oversized", "out.write(bytes([5]) + struct.pack('<I', 0xffffffff))" },
             { "unknown kind", "out.write(bytes([99]) + struct.pack('<I', 0))" },
             { "wrong kind", "out.write(bytes([3]) + struct.pack('<I', 0))" },
             { "over ten minutes",
                 "out.write(bytes([5]) + struct.pack('<I', 16) + struct.pack('<iI', 8000, 8000 * 601) + b'\\0' * 8)" },
             { "count against length",
                 "out.write(bytes([5]) + struct.pack('<I', 12) + struct.pack('<iI', 8000, 2) + b'\\0' * 4)" },
             { "rate too high",
                 "out.write(bytes([5]) + struct.pack('<I', 12) + struct.pack('<iI', 1000000, 1) + b'\\0' * 4)" },
             { "stderr only", "sys.stderr.write('line one\\nline two'); sys.exit(3)" },
         }) {
        TempDir dir;
        LogLines log;
        auto helper = SpeechHelper::start({ .program = fake_helper(dir, answer), .log_line = log.sink() });
        ASSERT_TRUE(helper) << helper.error();
        auto audio = (*helper)->generate({ .text = "你好" });
        EXPECT_FALSE(audio) << name;
        EXPECT_FALSE((*helper)->alive()) << name;
        auto pid = (*helper)->pid();
        helper->reset();
        for (auto live : live_speech_helpers()) {
            EXPECT_NE(live, pid) << name;
        }
        if (std::string_view(name) == "stderr only") {
            EXPECT_EQ(log.all(), "line one\nline two\n");
        }
    }
}

TEST(SpeechHelper, BytesBeyondAnAnswerWaitForTheNextRequest)
{
    // Two answers in one write, then the end of the stream: the second is the next request's answer, as if it had
    // come later.
    TempDir dir;
    auto helper = SpeechHelper::start({ .program = fake_helper(dir,
                                            "audio = struct.pack('<iIff', 16000, 2, 0.5, -0.25)\n"
                                            "out.write(bytes([5]) + struct.pack('<I', len(audio)) + audio"
                                            " + bytes([6]) + struct.pack('<I', 0))\n"
                                            "out.flush(); os.close(1)"),
        .log_line = [](std::string_view) {} });
    ASSERT_TRUE(helper) << helper.error();
    auto first = (*helper)->generate({ .text = "你好" });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->samples, (std::vector<float> { 0.5f, -0.25f }));
    auto second = (*helper)->generate({ .text = "你好" });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "没有声音");
    EXPECT_TRUE((*helper)->alive());
}

TEST(SpeechHelper, AHelperThatCannotStartIsAFailure)
{
    auto helper = SpeechHelper::start({ .program = "/nonexistent/quillstrand-speech" });
    ASSERT_FALSE(helper);
    EXPECT_TRUE(helper.error().starts_with("启动朗读进程失败")) << helper.error();
}

TEST(SpeechHelper, StopDescriptorEndsAWait)
{
    TempDir dir;
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // Answers nothing and keeps running.
    auto helper
        = SpeechHelper::start({ .program = fake_helper(dir, "import time; time.sleep(60)"), .stop_fd = stop[0] });
    ASSERT_TRUE(helper) << helper.error();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char byte = 1;
        ASSERT_EQ(::write(stop[1], &byte, 1), 1);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE((*helper)->generate({ .text = "你好" }));
    stopper.join();
    helper->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(live_speech_helpers().empty());
    ::close(stop[0]);
    ::close(stop[1]);
}

// CPU seconds a process has used, from /proc.
double process_cpu_seconds(pid_t pid)
{
    auto text = Testing::read_text(fmt::format("/proc/{}/stat", pid));
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i)
        fields >> field;
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds()
{
    timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(SpeechHelper, NeitherSideSpinsWhileWaitingLong)
{
    // Quick answers in a row let both sides look for the next message without sleeping for a moment; a helper
    // left waiting after them must then sleep.
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    auto helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER });
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE((*helper)->create_tts(config_for(dir.path())));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE((*helper)->generate({ .text = "你好" }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto before = process_cpu_seconds((*helper)->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(process_cpu_seconds((*helper)->pid()) - before, 0.1);

    // The application's wait for an answer that does not come: after two answers (the second one quick), a third
    // request gets none until the stop descriptor ends the wait.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    auto silent = SpeechHelper::start({ .program = fake_helper(dir,
                                            "no_audio = bytes([6]) + struct.pack('<I', 0)\n"
                                            "out.write(no_audio); out.flush()\n"
                                            "header = sys.stdin.buffer.read(5)\n"
                                            "sys.stdin.buffer.read(struct.unpack('<I', header[1:5])[0])\n"
                                            "out.write(no_audio); out.flush()\n"
                                            "sys.stdin.buffer.read(5)\n"
                                            "import time; time.sleep(60)"),
        .stop_fd = stop[0] });
    ASSERT_TRUE(silent) << silent.error();
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE((*silent)->generate({ .text = "你好" }));
    EXPECT_TRUE((*silent)->alive());
    double waited = 0;
    std::thread waiter([&] {
        auto started = thread_cpu_seconds();
        EXPECT_FALSE((*silent)->generate({ .text = "你好" }));
        waited = thread_cpu_seconds() - started;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char byte = 1;
    ASSERT_EQ(::write(stop[1], &byte, 1), 1);
    waiter.join();
    EXPECT_LT(waited, 0.1);
    silent->reset();
    ::close(stop[0]);
    ::close(stop[1]);
}

std::string answer_stream()
{
    return encode_frame(FrameKind::Created, "") + encode_frame(FrameKind::NoAudio, "")
        + encode_frame(FrameKind::Audio, encode_audio(16000, std::vector<float> { 0.5f, -0.25f }.data(), 2))
        + encode_frame(FrameKind::Failed, "skipped");
}

TEST(Frames, ReaderCutsAnyChunkingIntoTheSameFrames)
{
    std::string stream = answer_stream();
    for (std::size_t chunk : { 1u, 2u, 3u, 5u, 7u, 1000u }) {
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(offset, chunk)));
            while (auto frame = reader.next())
                frames.push_back(std::move(*frame));
        }
        ASSERT_EQ(frames.size(), 4u) << chunk;
        EXPECT_FALSE(reader.has_partial());
        EXPECT_EQ(frames[0].kind, FrameKind::Created);
        EXPECT_EQ(frames[1].kind, FrameKind::NoAudio);
        EXPECT_EQ(frames[2].kind, FrameKind::Audio);
        EXPECT_EQ(frames[2].payload, encode_audio(16000, std::vector<float> { 0.5f, -0.25f }.data(), 2));
        EXPECT_EQ(frames[3].kind, FrameKind::Failed);
        EXPECT_EQ(frames[3].payload, "skipped");
    }
    FrameReader limited(8);
    EXPECT_FALSE(limited.feed(encode_frame(FrameKind::Generate, "123456789")));
    EXPECT_FALSE(limited.feed(encode_frame(FrameKind::Created, "")));
}

// A stream handed out at most `chunk` bytes per read.
ReadSome chunked(std::string_view& stream, std::size_t chunk)
{
    return [&stream, chunk](std::span<char> buffer) -> Result<std::size_t> {
        auto count = std::min({ chunk, buffer.size(), stream.size() });
        std::memcpy(buffer.data(), stream.data(), count);
        stream.remove_prefix(count);
        return count;
    };
}

TEST(Frames, AnswersReadAlikeInAnyChunking)
{
    std::vector<float> region { 0.125f, -1.0f, 0.75f, 9.0f };
    std::string bytes = answer_stream() + shared_audio_frame(22050, 3);
    for (std::size_t chunk : { 1u, 2u, 3u, 5u, 7u, 1000u }) {
        std::string_view stream(bytes);
        auto source = chunked(stream, chunk);
        std::vector<Answer> answers;
        for (int i = 0; i < 5; ++i) {
            auto answer = read_answer(source, MAX_FRAME_PAYLOAD, region);
            ASSERT_TRUE(answer) << chunk << ": " << answer.error();
            answers.push_back(std::move(*answer));
        }
        EXPECT_TRUE(stream.empty()) << chunk;
        // The samples of a shared answer are copied out of the region: the helper writes over it next time.
        EXPECT_EQ(answers[4].kind, FrameKind::Audio);
        EXPECT_EQ(answers[4].audio.sample_rate, 22050);
        EXPECT_EQ(answers[4].audio.samples, (std::vector<float> { 0.125f, -1.0f, 0.75f }));
        EXPECT_EQ(answers[0].kind, FrameKind::Created);
        EXPECT_EQ(answers[1].kind, FrameKind::NoAudio);
        EXPECT_EQ(answers[2].kind, FrameKind::Audio);
        EXPECT_EQ(answers[2].audio.sample_rate, 16000);
        EXPECT_EQ(answers[2].audio.samples, (std::vector<float> { 0.5f, -0.25f }));
        EXPECT_EQ(answers[3].kind, FrameKind::Failed);
        // Read in place, the samples stay in the region.
        std::string_view shared_bytes = std::string_view(bytes).substr(answer_stream().size());
        auto in_place = read_answer_in_place(chunked(shared_bytes, chunk), MAX_FRAME_PAYLOAD, region);
        ASSERT_TRUE(in_place) << chunk << ": " << in_place.error();
        EXPECT_EQ(in_place->kind, FrameKind::SharedAudio);
        EXPECT_EQ(in_place->audio.sample_rate, 22050);
        EXPECT_TRUE(in_place->audio.samples.empty());
        EXPECT_EQ(in_place->in_region.data(), region.data());
        EXPECT_EQ(in_place->in_region.size(), 3u);
        auto end = read_answer(source);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error(), "朗读进程已经结束");
    }
}

TEST(Frames, BadAnswersAreRefused)
{
    // An audio frame whose header claims the whole clip, carrying only `sample_bytes` of it.
    auto audio_frame = [](std::int32_t rate, std::uint32_t count, std::size_t sample_bytes) {
        std::string frame = encode_frame(FrameKind::Audio, "");
        std::uint32_t size = 8 + 4 * count;
        std::memcpy(frame.data() + 1, &size, 4);
        frame.append(reinterpret_cast<char const*>(&rate), 4);
        frame.append(reinterpret_cast<char const*>(&count), 4);
        return frame + std::string(sample_bytes, '\0');
    };
    auto audio_payload = [](std::int32_t rate, std::uint32_t count, std::size_t sample_bytes) {
        std::string payload(reinterpret_cast<char const*>(&rate), 4);
        payload.append(reinterpret_cast<char const*>(&count), 4);
        return encode_frame(FrameKind::Audio, payload + std::string(sample_bytes, '\0'));
    };
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    for (auto const& [name, bytes, error] : std::vector<Case> {
             { "empty", "", "朗读进程已经结束" },
             { "header cut", std::string("\5\0", 2), "朗读进程的回答被截断" },
             { "payload cut", encode_frame(FrameKind::Failed, "abc").substr(0, 6), "朗读进程的回答被截断" },
             { "unknown kind", encode_frame(static_cast<FrameKind>(99), ""), "未知的帧类型 99" },
             { "over the limit", encode_frame(FrameKind::Created, "123456789"), "帧太长（9 字节）" },
             { "audio too short", encode_frame(FrameKind::Audio, "1234"), "帧太短" },
             { "rate too high", audio_payload(96'001, 1, 4), "采样率 96001 太高" },
             { "over ten minutes", audio_payload(8000, 8000 * 600 + 1, 0), "声音超过十分钟" },
             { "count against length", audio_payload(8000, 2, 4), "样本数和帧长度对不上" },
             // A ten-minute clip announced and cut off after one sample.
             { "samples cut", audio_frame(96'000, 96'000 * 600, 4), "朗读进程的回答被截断" },
             { "shared beyond the region", shared_audio_frame(8000, 5), "声音超出共享样本区" },
             { "shared with samples inside", audio_payload(8000, 1, 4).replace(0, 1, "\7"), "样本数和帧长度对不上" },
             { "shared rate too high", shared_audio_frame(96'001, 1), "采样率 96001 太高" },
             { "shared over ten minutes", shared_audio_frame(8000, 8000 * 600 + 1), "声音超过十分钟" },
             { "shared cut", shared_audio_frame(8000, 1).substr(0, 9), "朗读进程的回答被截断" },
         }) {
        std::string_view stream(bytes);
        std::vector<float> region(4);
        auto answer = read_answer(
            chunked(stream, 3), std::string_view(name) == "over the limit" ? 8 : MAX_FRAME_PAYLOAD, region);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), error) << name;
    }
}

TEST(Frames, RequestsRoundTrip)
{
    TtsEngineConfig config;
    config.model = "/m/中.onnx";
    config.lexicon = "";
    config.rule_fsts = "/a,/b";
    config.debug = 1;
    config.silence_scale = 0.25f;
    auto decoded = decode_engine_config(encode_engine_config(config));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->model, config.model);
    EXPECT_EQ(decoded->rule_fsts, config.rule_fsts);
    EXPECT_EQ(decoded->debug, 1);
    EXPECT_EQ(decoded->silence_scale, 0.25f);
    EXPECT_EQ(decoded->num_threads, 4);
    auto payload = encode_engine_config(config);
    EXPECT_FALSE(decode_engine_config(payload.substr(0, payload.size() - 1)));
    EXPECT_FALSE(decode_engine_config(payload + "x"));

    TtsGeneration generation { .text = std::string("a\0b", 3), .speed = 2.0f, .sid = 3 };
    auto back = decode_generation(encode_generation(generation));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, generation.text);
    EXPECT_EQ(back->speed, 2.0f);
    EXPECT_EQ(back->sid, 3);
    EXPECT_EQ(back->num_steps, 5);
}

} // namespace
} // namespace Quill::Speech
