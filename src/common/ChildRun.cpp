#include "common/ChildRun.h"

#include "common/Spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quill {

namespace {

std::mutex g_running_lock;
std::set<pid_t> g_running;

// A line of the output longer than this fails the run: a program that writes without line breaks would otherwise
// grow the pending line without end.
constexpr std::size_t LONGEST_LINE = 16 * 1024 * 1024;

Error errno_error(int number)
{
    return Error::io(std::error_code(number, std::system_category()));
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Reads what is there; false at the end of the stream (or on an error that ends it).
bool drain(int fd, std::string& into)
{
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < buffer.size())
                return true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return true;
        return false;
    }
}

void keep_bounded(std::string& kept, std::string_view more, std::size_t limit)
{
    if (kept.size() < limit)
        kept.append(more.substr(0, limit - kept.size()));
}

} // namespace

ErrorOr<ChildExit> run_child(ChildRunOptions const& options)
{
    int output[2] = { -1, -1 };
    int errors[2] = { -1, -1 };
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        int number = errno;
        for (int* fd : { &output[0], &output[1], &errors[0], &errors[1] })
            close_fd(*fd);
        return std::unexpected(errno_error(number));
    }
    SpawnOptions spawn { .program = options.program,
        .args = options.args,
        .environment = current_environment(),
        .output = output[1],
        .error = errors[1],
        .search_path = options.search_path,
        .own_process_group = true,
        .parent_death_signal = SIGKILL };
    Spawned started;
    {
        // Registered under the lock the way out takes, so no child starts unseen while it kills them all.
        std::lock_guard lock(g_running_lock);
        started = spawn_child(spawn);
        if (started.error == 0)
            g_running.insert(started.pid);
    }
    close_fd(output[1]);
    close_fd(errors[1]);
    if (started.error != 0) {
        close_fd(output[0]);
        close_fd(errors[0]);
        return std::unexpected(errno_error(started.error));
    }
    pid_t pid = started.pid;
    // The system call itself: glibc 2.36's declaration of the wrapper lacks C linkage for C++.
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    ::fcntl(errors[0], F_SETFL, O_NONBLOCK);

    ChildExit ended;
    std::optional<Error> failure;
    std::string pending;
    bool exited = process < 0; // without a process descriptor the end of the streams stands for the end
    auto take_lines = [&](std::string chunk) {
        if (!options.on_output_line) {
            keep_bounded(ended.output, chunk, options.capture_limit);
            return;
        }
        pending.append(chunk);
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            if (auto taken = options.on_output_line(std::string_view(pending).substr(start, end - start)); !taken) {
                failure = std::move(taken).error();
                return;
            }
            start = end + 1;
        }
        pending.erase(0, start);
        if (pending.size() > LONGEST_LINE)
            failure = Error::invalid("程序的一行输出太长");
    };

    while (!failure && (output[0] >= 0 || errors[0] >= 0 || !exited)) {
        std::array<pollfd, 4> watched {};
        nfds_t count = 0;
        auto watch = [&](int fd) {
            watched[count++] = { .fd = fd, .events = POLLIN, .revents = 0 };
            return static_cast<int>(count - 1);
        };
        int out_slot = output[0] >= 0 ? watch(output[0]) : -1;
        int err_slot = errors[0] >= 0 ? watch(errors[0]) : -1;
        int process_slot = !exited ? watch(process) : -1;
        int stop_slot = options.stop_fd >= 0 ? watch(options.stop_fd) : -1;
        if (::poll(watched.data(), count, -1) < 0) {
            if (errno == EINTR)
                continue;
            failure = errno_error(errno);
            break;
        }
        if (stop_slot >= 0 && watched[stop_slot].revents != 0) {
            failure = Error::stopped();
            break;
        }
        if (out_slot >= 0 && watched[out_slot].revents != 0) {
            std::string chunk;
            bool open = drain(output[0], chunk);
            take_lines(std::move(chunk));
            if (!open)
                close_fd(output[0]);
        }
        if (err_slot >= 0 && watched[err_slot].revents != 0) {
            std::string chunk;
            if (!drain(errors[0], chunk))
                close_fd(errors[0]);
            keep_bounded(ended.errors, chunk, options.capture_limit);
        }
        if (process_slot >= 0 && watched[process_slot].revents != 0) {
            exited = true;
            // Whatever the program left behind in its group would keep the streams open.
            ::kill(-pid, SIGKILL);
        }
    }
    if (!failure && !pending.empty() && options.on_output_line) {
        if (auto taken = options.on_output_line(pending); !taken)
            failure = std::move(taken).error();
    }
    if (failure)
        ::kill(-pid, SIGKILL);
    close_fd(output[0]);
    close_fd(errors[0]);
    close_fd(process);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    {
        std::lock_guard lock(g_running_lock);
        g_running.erase(pid);
    }
    if (failure)
        return std::unexpected(std::move(*failure));
    ended.status = status;
    return ended;
}

void kill_running_children()
{
    std::lock_guard lock(g_running_lock);
    for (pid_t group : g_running)
        ::kill(-group, SIGKILL);
}

} // namespace Quill
