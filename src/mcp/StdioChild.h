#pragma once

#include "common/Result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Quill {

// Limits on what a server's standard output may make us hold.
struct LineChannelOptions {
    // One line longer than this ends the connection (16 MiB by default).
    std::size_t max_line_bytes { 16u << 20 };
    // The reader waits while the lines not yet taken add up to more than this (32 MiB by default).
    std::size_t max_queued_bytes { 32u << 20 };
};

// The lines of one child's standard output, from its reader thread to the request that waits for a reply. Bounded:
// the reader waits while it is full; closing the receiving end wakes it.
class LineChannel {
public:
    enum class Status {
        Line,
        Timeout,
        // The reader stopped: the output ended, could not be read, or held invalid UTF-8.
        Closed,
        // A line passed `max_line_bytes`.
        Overflow,
    };
    struct Received {
        Status status;
        std::string line;
    };

    explicit LineChannel(std::size_t max_queued_bytes)
        : m_max_queued_bytes(max_queued_bytes)
    {
    }

    // At most this much of the end of the child's standard error is kept.
    static constexpr std::size_t ERROR_TAIL_BYTES = 4096;

    // False once the receiver is gone.
    bool send(std::string line);
    // Keeps the last ERROR_TAIL_BYTES of what the child wrote on its standard error.
    void note_error_output(std::string_view bytes);
    // That tail, as bytes; complete once the receiver saw Closed.
    std::string error_tail();
    void close_sender(bool overflow);
    void close_receiver();
    Received receive_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    std::size_t m_queued_bytes { 0 };
    std::size_t m_max_queued_bytes;
    bool m_sender_closed { false };
    bool m_overflow { false };
    bool m_receiver_closed { false };
    std::string m_error_tail;
};

// A server started as a child process in a process group of its own, with its standard streams on pipes, and the
// thread that reads its output into a LineChannel and keeps the end of its standard error there. The group ends
// when the application ends without stopping it (killed, crashed), and when the server itself ends: a keeper of
// ours leads it (SpawnOptions::group_ends_with_parent), and `pid` is the keeper's, the group's id.
class StdioChild {
public:
    struct Options {
        std::string server_name;
        std::string program;
        std::vector<std::string> args;
        // Added to our own environment, replacing variables of the same name.
        std::map<std::string, std::string> env;
        LineChannelOptions limits {};
    };

    // Fails with the texts the user sees: no command, a program that cannot start.
    static Result<std::unique_ptr<StdioChild>> start(Options const& options);
    ~StdioChild();
    StdioChild(StdioChild const&) = delete;
    StdioChild& operator=(StdioChild const&) = delete;

    pid_t pid() const { return m_pid; }
    LineChannel& channel() { return *m_channel; }

    // Writes all of `bytes` to the child's standard input before the deadline; the error is the system's text, or
    // nothing for a deadline that passed.
    Result<void> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline, bool& timed_out);

    // Kills the whole process group, reaps the child, closes its input and ends the reader thread. Idempotent.
    void stop();

private:
    StdioChild() = default;

    pid_t m_pid { -1 };
    int m_stdin { -1 };
    int m_wake_write { -1 };
    std::shared_ptr<LineChannel> m_channel;
    std::thread m_reader;
    bool m_stopped { false };
};

// Kills the process groups of every child still running, at once, without waiting for anything (the exit path's
// first step, so that a hung exchange cannot keep a server alive).
void kill_all_stdio_children();

// How many reader threads are running now (for tests and the exit path's report).
int live_stdio_reader_threads();

} // namespace Quill
