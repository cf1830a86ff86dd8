#include "common/ChildProcess.h"

#include "common/Files.h"

#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace Quill {

static int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

Result<ChildProcess> ChildProcess::start(SpawnOptions const& options)
{
    auto spawned = spawn_child(options);
    if (spawned.pid < 0)
        return fail(fmt::format("{}: {}", options.program, errno_text(spawned.error)));
    // The child is not reaped before this point, so its number cannot have been reused yet.
    int pidfd = open_pidfd(spawned.pid);
    if (pidfd < 0) {
        int error = errno;
        ::kill(spawned.pid, SIGKILL);
        ::waitpid(spawned.pid, nullptr, 0);
        return fail(fmt::format("pidfd_open: {}", errno_text(error)));
    }
    return ChildProcess(spawned.pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::exchange(other.m_pidfd, -1))
    , m_reaped(other.m_reaped)
    , m_exit(other.m_exit)
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_reaped = other.m_reaped;
        m_exit = other.m_exit;
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

void ChildProcess::release()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
}

Result<ProcessExit> ChildProcess::wait()
{
    if (m_reaped)
        return m_exit;
    if (m_pidfd < 0)
        return fail("no child to wait for");
    siginfo_t info {};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return fail(fmt::format("waitid: {}", errno_text(errno)));
    m_reaped = true;
    if (info.si_code == CLD_EXITED)
        m_exit = ProcessExit { .code = info.si_status, .signal = 0 };
    else
        m_exit = ProcessExit { .code = -1, .signal = info.si_status };
    return m_exit;
}

int ChildProcess::send_signal(int signal) const
{
    if (m_pidfd < 0)
        return ESRCH;
    if (::syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) < 0)
        return errno;
    return 0;
}

} // namespace Quill
