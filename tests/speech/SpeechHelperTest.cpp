#include "speech/SpeechHelper.h"
#include "common/Spawn.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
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
    ASSERT_TRUE(created) << created.error().text << log.all();
    auto audio = (*helper)->generate({ .text = "你好" });
    ASSERT_TRUE(audio) << audio.error().text << log.all();
    EXPECT_EQ(audio->sample_rate, 22050);
    EXPECT_GT(audio->samples.size(), 0u);
    // The tone the model answers: 0.2 s at its rate.
    EXPECT_EQ(audio->samples.size(), 4410u);
    // Requests are answered one after another by the same engine.
    auto again = (*helper)->generate({ .text = "好" });
    ASSERT_TRUE(again) << again.error().text;
    auto none = (*helper)->generate({ .text = "abc" });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, HelperError::Kind::Refused);
    EXPECT_TRUE((*helper)->alive());
}

TEST(SpeechHelper, AHelperStartedFromAPassingThreadServes)
{
    // A helper ends with the application, not with the thread that started it (a command's thread comes and goes).
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    LogLines log;
    Result<std::unique_ptr<SpeechHelper>> helper = fail("not started");
    std::thread([&] {
        helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink() });
    }).join();
    ASSERT_TRUE(helper) << helper.error();
    auto created = (*helper)->create_tts(config_for(dir.path()));
    ASSERT_TRUE(created) << created.error().text << log.all();
    auto audio = (*helper)->generate({ .text = "你好" });
    ASSERT_TRUE(audio) << audio.error().text << log.all();
    EXPECT_EQ(audio->samples.size(), 4410u);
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
std::unique_ptr<SpeechHelper> helper_for(fs::path const& dir, LogLines& log)
{
    auto helper = SpeechHelper::start({ .program = QUILL_SPEECH_HELPER, .log_line = log.sink() });
    if (!helper) {
        ADD_FAILURE() << helper.error();
        return nullptr;
    }
    if (auto created = (*helper)->create_tts(config_for(dir)); !created) {
        ADD_FAILURE() << created.error().text << log.all();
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
    LogLines log;
    auto helper = helper_for(dir.path(), log);
    ASSERT_TRUE(helper);
    for (auto const* text : { "你好", "好", "abc", "你", "你好" }) {
        auto expected = local->generate({ .text = text });
        auto audio = helper->generate({ .text = text });
        ASSERT_EQ(bool(audio), bool(expected)) << text << log.all();
        if (!expected)
            continue;
        EXPECT_EQ(audio->sample_rate, 96000) << text;
        EXPECT_EQ(audio->samples.size(), 19200u) << text;
        EXPECT_TRUE(audio->samples == expected->samples) << text;
    }
    EXPECT_TRUE(helper->alive());
}

TEST(SpeechHelper, ALongClipComesWhole)
{
    // 30 s at 96 kHz: 11.5 MB of samples, many times what the pipe holds at once.
    TempDir dir;
    auto recording = dir / "long.wav";
    ASSERT_EQ(std::system(
                  fmt::format("sox -n -r 96000 -b 16 -c 1 '{}' synth 30 sine 440 vol 0.5", recording.string()).c_str()),
        0);
    build_voice(dir.path(), fmt::format("characters 你好 --wav '{}'", recording.string()));
    auto local = local_engine(dir.path());
    ASSERT_TRUE(local);
    auto expected = local->generate({ .text = "你好" });
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_EQ(expected->samples.size(), 96000u * 30);
    LogLines log;
    auto helper = helper_for(dir.path(), log);
    ASSERT_TRUE(helper);
    for (int round = 0; round < 2; ++round) {
        auto clip = helper->generate({ .text = "你好" });
        ASSERT_TRUE(clip) << clip.error().text << log.all();
        EXPECT_TRUE(clip->samples == expected->samples) << round;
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
    auto refused = (*helper)->create_tts(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HelperError::Kind::Refused);
    EXPECT_TRUE((*helper)->alive());
    auto audio = (*helper)->generate({ .text = "你好" });
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().kind, HelperError::Kind::Refused);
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
        ASSERT_FALSE(audio) << name;
        // The request went out: nothing tells whether the helper acted on it, so it is not sent again.
        EXPECT_EQ(audio.error().kind, HelperError::Kind::NoAnswer) << name;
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
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->samples, (std::vector<float> { 0.5f, -0.25f }));
    auto second = (*helper)->generate({ .text = "你好" });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, HelperError::Kind::Refused);
    EXPECT_EQ(second.error().text, "没有声音");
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
    // Answers nothing and keeps running, for an hour: past the test's own limit, so only the stop ends the wait.
    auto helper
        = SpeechHelper::start({ .program = fake_helper(dir, "import time; time.sleep(3600)"), .stop_fd = stop[0] });
    ASSERT_TRUE(helper) << helper.error();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char byte = 1;
        ASSERT_EQ(::write(stop[1], &byte, 1), 1);
    });
    EXPECT_FALSE((*helper)->generate({ .text = "你好" }));
    stopper.join();
    helper->reset();
    EXPECT_TRUE(live_speech_helpers().empty());
    ::close(stop[0]);
    ::close(stop[1]);
}

// Waits, without reaping it, until our child `pid` has ended.
void wait_until_ended(pid_t pid)
{
    siginfo_t ended {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
}

TEST(SpeechHelper, AHelperThatEndedWhileIdleNeverGetsTheRequest)
{
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    struct Case {
        char const* name;
        // Ends the helper (or its reading) while nothing is asked of it.
        std::function<void(SpeechHelper&)> end;
        fs::path program;
    };
    for (auto const& [name, end, program] : std::vector<Case> {
             { "killed",
                 [](SpeechHelper& helper) {
                     ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
                     wait_until_ended(helper.pid());
                 },
                 QUILL_SPEECH_HELPER },
             // Still running, but nobody reads what is sent to it: the request cannot be written.
             { "input closed", [](SpeechHelper&) {},
                 fake_helper(dir,
                     "os.close(0)\nout.write(bytes([3]) + struct.pack('<I', 0)); out.flush()\n"
                     "import time; time.sleep(60)") },
         }) {
        LogLines log;
        auto helper = SpeechHelper::start({ .program = program, .log_line = log.sink() });
        ASSERT_TRUE(helper) << helper.error();
        auto created = (*helper)->create_tts(config_for(dir.path()));
        ASSERT_TRUE(created) << name << ": " << created.error().text << log.all();
        end(**helper);
        EXPECT_EQ((*helper)->alive(), std::string_view(name) != "killed") << name;
        auto audio = (*helper)->generate({ .text = "你好" });
        ASSERT_FALSE(audio) << name;
        EXPECT_EQ(audio.error().kind, HelperError::Kind::NotSent) << name << ": " << audio.error().text;
        EXPECT_FALSE((*helper)->alive()) << name;
        auto pid = (*helper)->pid();
        helper->reset();
        EXPECT_EQ(std::ranges::count(live_speech_helpers(), pid), 0) << name;
    }
}

// The helper's exit status when started with `arguments` and no input, or -1.
int helper_exit_status(std::vector<std::string> arguments)
{
    auto spawned = spawn_child({ .program = QUILL_SPEECH_HELPER, .args = std::move(arguments) });
    if (spawned.error != 0)
        return -1;
    int status = 0;
    while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpeechHelper, TheHelperServesOnlyTheParentItWasToldOf)
{
    // With no input the helper leaves at once: 0 when it would have served, 1 when its parent is not the one named
    // (it ended before the helper could ask to be signalled), 2 for a command line it does not understand.
    auto self = std::to_string(::getpid());
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    for (auto const& [arguments, status] : std::vector<Case> {
             { {}, 0 },
             { { PARENT_PID_ARGUMENT, self }, 0 },
             { { PARENT_PID_ARGUMENT, std::to_string(::getppid()) }, 1 },
             { { PARENT_PID_ARGUMENT, "1" }, ::getpid() == 1 ? 0 : 1 },
             { { PARENT_PID_ARGUMENT }, 2 },
             { { PARENT_PID_ARGUMENT, "12x" }, 2 },
             { { PARENT_PID_ARGUMENT, "-5" }, 2 },
             { { "--shared-samples" }, 2 },
         }) {
        EXPECT_EQ(helper_exit_status(arguments), status) << fmt::format("{}", fmt::join(arguments, " "));
    }
}

TEST(SpeechHelper, AHelperWhoseParentIsTheFirstProcessServes)
{
    // The probe starts a helper and has it speak; as the first process of a process namespace of its own its id is
    // 1, as an application that is a container's entry point sees it.
    TempDir dir;
    build_voice(dir.path(), "characters 你好");
    auto command
        = fmt::format("unshare {}--pid --fork '{}' '{}' '{}' 2>&1", ::geteuid() == 0 ? "" : "--user --map-root-user ",
            QUILL_SPEECH_PARENT_PROBE, QUILL_SPEECH_HELPER, dir.path().string());
    std::string output;
    int status = -1;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, count);
        status = ::pclose(pipe);
    }
    ASSERT_EQ(status, 0) << command << "\n" << output;
    EXPECT_NE(output.find("pid 1: 4410 samples\n"), std::string::npos) << output;
}

TEST(SpeechHelper, AHelperEndsWithItsParentThoughItsInputStaysOpen)
{
    // A parent that starts a helper, hands it the test's pipe as its input, says the helper's id and waits; the
    // test holds the pipe open, so only the parent's end can end the helper.
    TempDir dir;
    auto parent = dir / "parent";
    Testing::write_text(parent,
        fmt::format("#!/usr/bin/python3\n"
                    "import os, subprocess, sys, time\n"
                    "child = subprocess.Popen(['{}', '{}', str(os.getpid())], stdout=subprocess.DEVNULL)\n"
                    "sys.stdout.write(f'{{child.pid}}\\n'); sys.stdout.flush()\n"
                    "time.sleep(60)\n",
            QUILL_SPEECH_HELPER, PARENT_PID_ARGUMENT));
    fs::permissions(parent, fs::perms::owner_all);
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    auto spawned = spawn_child({ .program = parent.string(), .input = input[0], .output = output[1] });
    ASSERT_EQ(spawned.error, 0);
    ::close(input[0]);
    ::close(output[1]);
    std::string line;
    char byte;
    while (::read(output[0], &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    ::close(output[0]);
    pid_t helper = std::atoi(line.c_str());
    ASSERT_GT(helper, 0) << line;
    // Serving: its input is open and empty.
    auto state = [&] {
        auto stat = Testing::read_text(fmt::format("/proc/{}/stat", helper));
        return stat.empty() ? 'X' : stat[stat.rfind(')') + 2];
    };
    EXPECT_NE(state(), 'Z');
    ASSERT_EQ(::kill(spawned.pid, SIGKILL), 0);
    while (::waitpid(spawned.pid, nullptr, 0) < 0 && errno == EINTR) { }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state() != 'X' && state() != 'Z' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(state() == 'X' || state() == 'Z') << state();
    ::close(input[1]);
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

TEST(SpeechHelper, NeitherSideUsesTheProcessorWhileWaiting)
{
    // A helper left waiting after a burst of quick requests sleeps.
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

    // The application's wait for an answer that does not come, after two quick answers: it sleeps until the stop
    // descriptor ends the wait.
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
    std::string bytes = answer_stream();
    for (std::size_t chunk : { 1u, 2u, 3u, 5u, 7u, 1000u }) {
        std::string_view stream(bytes);
        auto source = chunked(stream, chunk);
        std::vector<Answer> answers;
        for (int i = 0; i < 4; ++i) {
            auto answer = read_answer(source);
            ASSERT_TRUE(answer) << chunk << ": " << answer.error();
            answers.push_back(std::move(*answer));
        }
        EXPECT_TRUE(stream.empty()) << chunk;
        EXPECT_EQ(answers[0].kind, FrameKind::Created);
        EXPECT_EQ(answers[1].kind, FrameKind::NoAudio);
        EXPECT_EQ(answers[2].kind, FrameKind::Audio);
        EXPECT_EQ(answers[2].audio.sample_rate, 16000);
        EXPECT_EQ(answers[2].audio.samples, (std::vector<float> { 0.5f, -0.25f }));
        EXPECT_EQ(answers[3].kind, FrameKind::Failed);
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
             { "first kind past the last", encode_frame(static_cast<FrameKind>(7), ""), "未知的帧类型 7" },
             { "over the limit", encode_frame(FrameKind::Created, "123456789"), "帧太长（9 字节）" },
             { "audio too short", encode_frame(FrameKind::Audio, "1234"), "帧太短" },
             { "rate too high", audio_payload(96'001, 1, 4), "采样率 96001 太高" },
             { "over ten minutes", audio_payload(8000, 8000 * 600 + 1, 0), "声音超过十分钟" },
             { "count against length", audio_payload(8000, 2, 4), "样本数和帧长度对不上" },
             // A ten-minute clip announced and cut off after one sample.
             { "samples cut", audio_frame(96'000, 96'000 * 600, 4), "朗读进程的回答被截断" },
         }) {
        std::string_view stream(bytes);
        auto answer
            = read_answer(chunked(stream, 3), std::string_view(name) == "over the limit" ? 8 : MAX_FRAME_PAYLOAD);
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
