#include "mcp/StdioChild.h"

#include "common/Spawn.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "lib/Signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace Quill {

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8 * 1024;

std::mutex g_groups_lock;
std::set<pid_t> g_groups;
std::atomic<int> g_live_readers { 0 };

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Our environment with the stored variables added; a stored name replaces ours.
std::vector<std::string> child_environment(std::map<std::string, std::string> const& added)
{
    std::vector<std::string> entries;
    for (auto& entry : current_environment()) {
        auto name = entry.substr(0, entry.find('='));
        if (!added.contains(name))
            entries.push_back(std::move(entry));
    }
    for (auto const& [name, value] : added)
        entries.push_back(fmt::format("{}={}", name, value));
    return entries;
}

// Whatever the child's standard error holds now, into the channel's tail; false at its end or on an error.
bool take_error_output(int error_output, LineChannel& channel)
{
    char buffer[READ_BUFFER_BYTES];
    for (;;) {
        auto count = ::read(error_output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return count < 0 && errno == EAGAIN;
        channel.note_error_output(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
}

// The reader thread: the child's output, line by line, into the channel, and the end of its standard error kept
// beside. It stops at the end of the output, a read error, a line that is not UTF-8, a line over the limit, a closed
// receiver, or a byte on the wake pipe.
void read_lines(
    int output, int error_output, int wake, std::shared_ptr<LineChannel> channel, std::size_t max_line_bytes)
{
    std::string pending;
    char buffer[READ_BUFFER_BYTES];
    bool overflow = false;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!is_valid_utf8(line))
            return false;
        if (is_blank(line))
            return true;
        return channel->send(std::string(line));
    };
    bool error_open = true;
    for (;;) {
        pollfd fds[3] = { { output, POLLIN, 0 }, { wake, POLLIN, 0 }, { error_open ? error_output : -1, POLLIN, 0 } };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if (fds[2].revents != 0)
            error_open = take_error_output(error_output, *channel);
        if (fds[0].revents == 0)
            continue;
        auto count = ::read(output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // The last line may end without a line break.
            if (count == 0 && !pending.empty())
                deliver(pending);
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(count));
        bool stop = false;
        while (!chunk.empty()) {
            auto end = chunk.find('\n');
            if (end == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            pending.append(chunk.substr(0, end));
            chunk.remove_prefix(end + 1);
            if (pending.size() > max_line_bytes) {
                overflow = true;
                stop = true;
                break;
            }
            if (!deliver(pending)) {
                stop = true;
                break;
            }
            pending.clear();
        }
        if (!stop && pending.size() > max_line_bytes) {
            overflow = true;
            stop = true;
        }
        if (stop)
            break;
    }
    // What the child said last before its output ended belongs with the end the receiver is told about.
    if (error_open)
        take_error_output(error_output, *channel);
    ::close(output);
    ::close(error_output);
    ::close(wake);
    channel->close_sender(overflow);
    g_live_readers.fetch_sub(1);
}

} // namespace

bool LineChannel::send(std::string line)
{
    std::unique_lock lock(m_lock);
    // Back-pressure: wait while the queue is full, unless it is empty (one line always fits).
    m_changed.wait(lock, [&] { return m_receiver_closed || m_lines.empty() || m_queued_bytes < m_max_queued_bytes; });
    if (m_receiver_closed)
        return false;
    m_queued_bytes += line.size();
    m_lines.push_back(std::move(line));
    m_changed.notify_all();
    return true;
}

void LineChannel::note_error_output(std::string_view bytes)
{
    std::lock_guard lock(m_lock);
    m_error_tail.append(bytes);
    if (m_error_tail.size() > ERROR_TAIL_BYTES)
        m_error_tail.erase(0, m_error_tail.size() - ERROR_TAIL_BYTES);
}

std::string LineChannel::error_tail()
{
    std::lock_guard lock(m_lock);
    return m_error_tail;
}

void LineChannel::close_sender(bool overflow)
{
    std::lock_guard lock(m_lock);
    m_sender_closed = true;
    m_overflow = overflow;
    m_changed.notify_all();
}

void LineChannel::close_receiver()
{
    std::lock_guard lock(m_lock);
    m_receiver_closed = true;
    m_lines.clear();
    m_queued_bytes = 0;
    m_changed.notify_all();
}

LineChannel::Received LineChannel::receive_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_until(lock, deadline, [&] { return !m_lines.empty() || m_sender_closed; }))
        return { Status::Timeout, {} };
    if (!m_lines.empty()) {
        auto line = std::move(m_lines.front());
        m_lines.pop_front();
        m_queued_bytes -= line.size();
        m_changed.notify_all();
        return { Status::Line, std::move(line) };
    }
    return { m_overflow ? Status::Overflow : Status::Closed, {} };
}

Result<std::unique_ptr<StdioChild>> StdioChild::start(Options const& options)
{
    ignore_broken_pipe_signal();
    if (trim_white_space(options.program).empty())
        return fail(fmt::format("服务器「{}」没有填启动命令", options.server_name));
    auto start_failure = [&](int error) {
        return fail(fmt::format("启动 MCP 服务器「{}」失败（{}）：{}。检查命令是否在 PATH 里。", options.server_name,
            options.program, without_final_full_stops(std::strerror(error))));
    };

    // Every pipe is close-on-exec, so children started at the same time never hold each other's ends.
    int input[2] = { -1, -1 };
    int output[2] = { -1, -1 };
    int wake[2] = { -1, -1 };
    int error_output[2] = { -1, -1 };
    if (::pipe2(error_output, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(fmt::format("「{}」的 stderr 拿不到", options.server_name));
    // Only our end reads without waiting: the child writes its standard error as it would anywhere.
    ::fcntl(error_output[1], F_SETFL, ::fcntl(error_output[1], F_GETFL) & ~O_NONBLOCK);
    if (::pipe2(input, O_CLOEXEC) != 0) {
        for (int* fd : { &error_output[0], &error_output[1] })
            close_fd(*fd);
        return fail(fmt::format("「{}」的 stdin 拿不到", options.server_name));
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        for (int* fd : { &input[0], &input[1], &error_output[0], &error_output[1] })
            close_fd(*fd);
        return fail(fmt::format("「{}」的 stdout 拿不到", options.server_name));
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        int error = errno;
        for (int* fd : { &input[0], &input[1], &output[0], &output[1], &error_output[0], &error_output[1] })
            close_fd(*fd);
        return start_failure(error);
    }

    // A group of its own, so a server started through a wrapper (npx, a script) is killed with everything it
    // started; its keeper ends that group when we end in any way, a kill or a crash included, since the
    // parent-death signal alone would reach only the first process.
    SpawnOptions spawn { .program = options.program,
        .args = options.args,
        .environment = child_environment(options.env),
        .input = input[0],
        .output = output[1],
        .error = error_output[1],
        .search_path = true,
        .own_process_group = true,
        // A server that ignores the end of its input would otherwise outlive a killed application.
        .parent_death_signal = SIGTERM,
        .group_ends_with_parent = true };
    pid_t pid = -1;
    int spawned;
    {
        // Registered under the same lock the exit path takes, so no child starts unseen while it kills them all.
        std::lock_guard lock(g_groups_lock);
        auto started = spawn_child(spawn);
        pid = started.pid;
        spawned = started.error;
        if (spawned == 0)
            g_groups.insert(pid);
    }
    close_fd(input[0]);
    close_fd(output[1]);
    close_fd(error_output[1]);
    if (spawned != 0) {
        for (int* fd : { &input[1], &output[0], &wake[0], &wake[1], &error_output[0] })
            close_fd(*fd);
        return start_failure(spawned);
    }

    std::unique_ptr<StdioChild> child(new StdioChild());
    child->m_pid = pid;
    child->m_stdin = input[1];
    ::fcntl(child->m_stdin, F_SETFL, ::fcntl(child->m_stdin, F_GETFL) | O_NONBLOCK);
    child->m_wake_write = wake[1];
    child->m_channel = std::make_shared<LineChannel>(options.limits.max_queued_bytes);
    g_live_readers.fetch_add(1);
    child->m_reader
        = std::thread(read_lines, output[0], error_output[0], wake[0], child->m_channel, options.limits.max_line_bytes);
    return child;
}

StdioChild::~StdioChild()
{
    stop();
}

Result<void> StdioChild::write_all(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline, bool& timed_out)
{
    timed_out = false;
    while (!bytes.empty()) {
        auto written = ::write(m_stdin, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return fail(std::strerror(errno));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            return fail("deadline");
        }
        pollfd fd { m_stdin, POLLOUT, 0 };
        if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return fail(std::strerror(errno));
    }
    return {};
}

void StdioChild::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        std::lock_guard lock(g_groups_lock);
        g_groups.erase(m_pid);
    }
    close_fd(m_stdin);
    m_channel->close_receiver();
    // The output ends when the group is gone; the wake byte covers a process that left the group and keeps it open.
    char byte = 1;
    [[maybe_unused]] auto written = ::write(m_wake_write, &byte, 1);
    if (m_reader.joinable())
        m_reader.join();
    close_fd(m_wake_write);
}

void kill_all_stdio_children()
{
    std::lock_guard lock(g_groups_lock);
    for (pid_t group : g_groups)
        ::kill(-group, SIGKILL);
}

int live_stdio_reader_threads()
{
    return g_live_readers.load();
}

} // namespace Quill
