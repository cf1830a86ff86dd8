#pragma once

#include "common/Result.h"
#include "common/Spawn.h"

#include <string>
#include <sys/types.h>

namespace Quill {

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
    int code { 0 };
    int signal { 0 };
    bool success() const { return signal == 0 && code == 0; }
};

// A started child program held by a pidfd: waiting and signalling go through that descriptor, so a signal can never
// reach another process that got the same number after the child was reaped.
class ChildProcess {
public:
    // Starts `options` (no shell: its program and argument vector as they are). The error is the system's text.
    static Result<ChildProcess> start(SpawnOptions const& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    // Closes the descriptor; a child still running is left to run.
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd; }

    // Blocks until the child ends and reaps it; a second call answers the first outcome.
    Result<ProcessExit> wait();
    // Sends `signal` through the pidfd; the error number (ESRCH once the child has ended) or 0.
    int send_signal(int signal) const;

private:
    ChildProcess(pid_t pid, int pidfd)
        : m_pid(pid)
        , m_pidfd(pidfd)
    {
    }
    void release();

    pid_t m_pid { -1 };
    int m_pidfd { -1 };
    bool m_reaped { false };
    ProcessExit m_exit {};
};

} // namespace Quill
