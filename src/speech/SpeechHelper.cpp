#include "speech/SpeechHelper.h"

#include "common/Files.h"
#include "common/Spawn.h"
#include "lib/Signals.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace Quill::Speech {

namespace fs = std::filesystem;

namespace {

constexpr int PIPE_BYTES = 1 << 20;
constexpr auto LEAVE_GRACE = std::chrono::seconds(1);

std::mutex g_helpers_lock;
std::set<pid_t> g_helpers;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void write_line_to_stderr(std::string_view line)
{
    std::string out(line);
    out.push_back('\n');
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, out.data(), out.size());
}

// The helper's standard error, passed on line by line until it closes.
void forward_log(int fd, std::function<void(std::string_view)> log_line)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            log_line(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty())
        log_line(pending);
    ::close(fd);
}

} // namespace

fs::path default_speech_helper_program()
{
    auto dir = Platform::executable_dir();
    return (dir ? *dir : fs::path(".")) / "quillstrand-speech";
}

Result<std::unique_ptr<SpeechHelper>> SpeechHelper::start(SpeechHelperOptions options)
{
    ignore_broken_pipe_signal();
    if (options.program.empty())
        options.program = default_speech_helper_program();
    if (!options.log_line)
        options.log_line = write_line_to_stderr;

    int input[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    int errors[2] = { -1, -1 };
    auto close_all = [&] {
        for (int* fd : { &input[0], &input[1], &output[0], &output[1], &errors[0], &errors[1] })
            close_fd(*fd);
    };
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        int error = errno;
        close_all();
        return fail(fmt::format("启动朗读进程失败：{}", errno_text(error)));
    }

    // A clip crosses the pipe in one write and one read rather than many page-sized ones (best effort).
    ::fcntl(output[0], F_SETPIPE_SZ, PIPE_BYTES);
    // Answers are read without blocking, and waited for only when none has come.
    if (::fcntl(output[0], F_SETFL, O_NONBLOCK) != 0) {
        int error = errno;
        close_all();
        return fail(fmt::format("启动朗读进程失败：{}", errno_text(error)));
    }

    std::string program = options.program.string();
    SpawnOptions spawn { .program = program,
        .args = { PARENT_PID_ARGUMENT, std::to_string(::getpid()) },
        .environment = current_environment(),
        .input = input[0],
        .output = output[1],
        .error = errors[1],
        // Ends with the application even if the application could not close the helper's input first.
        .parent_death_signal = SIGKILL };
    pid_t pid = -1;
    int spawned;
    {
        std::lock_guard lock(g_helpers_lock);
        auto started = spawn_child(spawn);
        pid = started.pid;
        spawned = started.error;
        if (spawned == 0)
            g_helpers.insert(pid);
    }
    close_fd(input[0]);
    close_fd(output[1]);
    close_fd(errors[1]);
    if (spawned != 0) {
        close_all();
        return fail(fmt::format("启动朗读进程失败（{}）：{}", program, errno_text(spawned)));
    }

    std::unique_ptr<SpeechHelper> helper(new SpeechHelper());
    helper->m_pid = pid;
    helper->m_input = input[1];
    helper->m_output = output[0];
    helper->m_stop_fd = options.stop_fd;
    helper->m_log_reader = std::thread(forward_log, errors[0], std::move(options.log_line));
    return helper;
}

SpeechHelper::~SpeechHelper()
{
    close_fd(m_input);
    close_fd(m_output);
    if (m_pid > 0) {
        auto deadline = std::chrono::steady_clock::now() + LEAVE_GRACE;
        bool reaped = false;
        while (!reaped) {
            auto result = ::waitpid(m_pid, nullptr, WNOHANG);
            if (result == m_pid || (result < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!reaped) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
        std::lock_guard lock(g_helpers_lock);
        g_helpers.erase(m_pid);
    }
    if (m_log_reader.joinable())
        m_log_reader.join();
}

bool SpeechHelper::alive() const
{
    if (!m_alive)
        return false;
    // Looks without reaping: the destructor reaps. No such child means it ended and was reaped elsewhere.
    siginfo_t ended {};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != ECHILD;
    return ended.si_pid == 0;
}

HelperResult<Answer> SpeechHelper::exchange(FrameKind kind, std::string const& payload)
{
    // A helper that ended while nobody asked it anything is seen here, before the request is lost on it.
    if (!alive()) {
        stop_answering();
        return std::unexpected(HelperError { HelperError::Kind::NotSent, "朗读进程已经结束" });
    }
    if (auto written = write_all_to_fd(m_input, encode_frame(kind, payload)); !written) {
        stop_answering();
        return std::unexpected(
            HelperError { HelperError::Kind::NotSent, fmt::format("写给朗读进程失败：{}", written.error()) });
    }
    auto answer = read_answer([&](std::span<char> buffer) { return read_some(buffer); }, MAX_FRAME_PAYLOAD);
    if (!answer) {
        stop_answering();
        return std::unexpected(HelperError { HelperError::Kind::NoAnswer, std::move(answer.error()) });
    }
    return std::move(*answer);
}

Result<std::size_t> SpeechHelper::read_some(std::span<char> buffer)
{
    auto from_inbox = [&] {
        auto count = std::min(buffer.size(), m_inbox_end - m_inbox_begin);
        std::memcpy(buffer.data(), m_inbox.data() + m_inbox_begin, count);
        m_inbox_begin += count;
        return count;
    };
    if (m_inbox_begin < m_inbox_end)
        return from_inbox();
    // A small read (a frame's header, the fields after it) takes whatever has come, so that a short answer costs
    // one call however many fields it has; the rest waits in the inbox.
    bool through_inbox = buffer.size() < m_inbox.size();
    for (;;) {
        auto target = through_inbox ? std::span<char>(m_inbox) : buffer;
        auto count = ::read(m_output, target.data(), target.size());
        if (count >= 0) {
            if (!through_inbox)
                return static_cast<std::size_t>(count);
            m_inbox_begin = 0;
            m_inbox_end = static_cast<std::size_t>(count);
            return from_inbox();
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return fail(fmt::format("读朗读进程失败：{}", errno_text(errno)));
        pollfd fds[2] = { { m_output, POLLIN, 0 }, { m_stop_fd, POLLIN, 0 } };
        if (::poll(fds, m_stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail(fmt::format("等朗读进程失败：{}", errno_text(errno)));
        }
        if (m_stop_fd >= 0 && fds[1].revents != 0)
            return fail("程序正在退出");
    }
}

void SpeechHelper::stop_answering()
{
    m_alive = false;
    // A helper that broke the protocol may still be running: it must not answer anyone again.
    ::kill(m_pid, SIGKILL);
}

HelperResult<void> SpeechHelper::create_tts(TtsEngineConfig const& config)
{
    auto answer = TRY(exchange(FrameKind::CreateTts, encode_engine_config(config)));
    if (answer.kind == FrameKind::Created)
        return {};
    if (answer.kind != FrameKind::Failed) {
        stop_answering();
        return std::unexpected(HelperError { HelperError::Kind::NoAnswer, "朗读进程答非所问" });
    }
    return std::unexpected(HelperError { HelperError::Kind::Refused, "语音库没有建成引擎" });
}

HelperResult<GeneratedAudio> SpeechHelper::generate(TtsGeneration const& generation)
{
    auto answer = TRY(exchange(FrameKind::Generate, encode_generation(generation)));
    if (answer.kind == FrameKind::NoAudio)
        return std::unexpected(HelperError { HelperError::Kind::Refused, "没有声音" });
    if (answer.kind != FrameKind::Audio) {
        stop_answering();
        return std::unexpected(HelperError { HelperError::Kind::NoAnswer, "朗读进程答非所问" });
    }
    return std::move(answer.audio);
}

std::vector<pid_t> live_speech_helpers()
{
    std::lock_guard lock(g_helpers_lock);
    return { g_helpers.begin(), g_helpers.end() };
}

} // namespace Quill::Speech
