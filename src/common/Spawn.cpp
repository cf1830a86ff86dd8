#include "common/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Quill {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

void attach(posix_spawn_file_actions_t& actions, int fd, int target, int flags)
{
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
}

// The file execve runs: the program as given when it names a folder or no search is asked for, else the first
// executable file of that name on PATH (as posix_spawnp looks); empty when there is none.
std::string program_file(std::string const& program, bool search_path)
{
    if (!search_path || program.find('/') != std::string::npos)
        return program;
    char const* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = folders.find(':');
        auto folder = folders.substr(0, colon);
        auto candidate = folder.empty() ? program : std::string(folder) + "/" + program;
        struct stat info { };
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return {};
        folders.remove_prefix(colon + 1);
    }
}

// Places `fd` (or the null device for -1) on `target`, open across the exec. Async-signal-safe.
bool place(int fd, int target, int null_fd)
{
    int source = fd >= 0 ? fd : null_fd;
    if (source == target)
        return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(source, target) == target;
}

[[noreturn]] void child_failed(int report)
{
    int error = errno;
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// The keeper's child, for the keeper's signal handler (the keeper is a process of its own: this is its copy).
volatile sig_atomic_t g_kept_child = 0;

void pass_signal_on(int signal)
{
    if (g_kept_child > 0)
        ::kill(g_kept_child, signal);
}

// Closes every descriptor from `first` on. Async-signal-safe.
void close_from(int first)
{
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    rlimit limit {};
    int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
        : 1 << 16;
    for (int fd = first; fd < last; ++fd)
        ::close(fd);
}

// A keeper's standard streams go to /dev/null and every other descriptor closes: a reader of the child's output sees
// the end when the child ends. Async-signal-safe.
void hold_nothing_open()
{
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int target : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (null_fd >= 0)
            ::dup2(null_fd, target);
        else
            ::close(target);
    }
    close_from(STDERR_FILENO + 1);
}

// The keeper of `child` (see SpawnOptions::death_signal_once), in the forked copy of this process: only
// async-signal-safe calls. It holds nothing of ours open (a reader of the child's output sees the end when the
// child ends), passes SIGINT and SIGTERM on, waits, and ends as the child ended.
[[noreturn]] void keep(pid_t child)
{
    g_kept_child = child;
    hold_nothing_open();
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action { };
        action.sa_handler = signal == SIGINT || signal == SIGTERM ? pass_signal_on : SIG_DFL;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A child that dies of a signal ends the keeper with the same signal: no core file of ours for it.
    ::prctl(PR_SET_DUMPABLE, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            ::_exit(127);
    }
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    int signal = WTERMSIG(status);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
}

// Kills every child of this process listed by the kernel; false when it has none (or the list cannot be read).
// Async-signal-safe: a fixed buffer, no allocation.
bool kill_listed_children()
{
    int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    static char buffer[8192];
    ssize_t got = 0;
    ssize_t total = 0;
    while (total < static_cast<ssize_t>(sizeof buffer)
        && (got = ::read(fd, buffer + total, sizeof buffer - static_cast<std::size_t>(total))) > 0)
        total += got;
    ::close(fd);
    bool any = false;
    pid_t pid = 0;
    for (ssize_t i = 0; i <= total; ++i) {
        if (i < total && buffer[i] >= '0' && buffer[i] <= '9') {
            pid = pid * 10 + (buffer[i] - '0');
            continue;
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            any = true;
        }
        pid = 0;
    }
    return any;
}

// Ends every descendant, then the group with the keeper itself. The keeper is a subreaper: a descendant that left
// the group (`setsid sleep …`) is handed to it when its parent dies, so killing the keeper's children until none
// is left ends the whole tree, whatever sessions and groups it made.
void end_group(int)
{
    for (int round = 0; round < 4096 && kill_listed_children(); ++round) {
        // One of them gone: its orphans are ours now and show in the next list.
        while (::waitpid(-1, nullptr, 0) < 0 && errno == EINTR) { }
    }
    ::kill(0, SIGKILL);
}

// The keeper of a group (see SpawnOptions::group_ends_with_parent), in the forked copy of this process: only
// async-signal-safe calls. Its parent-death signal, and any stop meant for it, end the whole group; so does the
// child's end. It holds nothing of ours open.
[[noreturn]] void keep_group(pid_t child)
{
    hold_nothing_open();
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action { };
        action.sa_handler = signal == SIGTERM || signal == SIGINT || signal == SIGHUP ? end_group : SIG_DFL;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    // A parent-death signal that came before the handler was in place was held: it arrives here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
    end_group(0);
    ::_exit(127);
}

// fork and exec, with only async-signal-safe calls in the child; the exec's failure comes back through `report`.
Spawned spawn_with_death_signal(SpawnOptions const& options, char** argv, char** envp)
{
    auto file = program_file(options.program, options.search_path);
    if (file.empty())
        return { -1, ENOENT };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return { -1, errno };
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return { -1, error };
    }
    pid_t parent = ::getpid();
    bool group_keeper = options.group_ends_with_parent;
    pid_t pid = ::fork();
    if (pid == 0) {
        if ((options.own_process_group || group_keeper) && ::setpgid(0, 0) != 0)
            child_failed(report[1]);
        if (group_keeper) {
            // Held until the keeper's handler is in place, so our end is never missed.
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &held, nullptr);
        }
        // A keeper dies with us; its child gets the signal asked for when the keeper dies, once. A group's keeper
        // takes SIGTERM and ends the group.
        int own_signal = group_keeper ? SIGTERM : options.death_signal_once ? SIGKILL : options.parent_death_signal;
        if (::prctl(PR_SET_PDEATHSIG, own_signal) != 0)
            child_failed(report[1]);
        // The parent may have gone before the signal was asked for: then nobody would send it.
        if (::getppid() != parent) {
            errno = ESRCH;
            child_failed(report[1]);
        }
        if (!place(options.input, STDIN_FILENO, null_fd) || !place(options.output, STDOUT_FILENO, null_fd)
            || !place(options.error, STDERR_FILENO, null_fd))
            child_failed(report[1]);
        int target = STDERR_FILENO;
        for (int fd : options.inherited) {
            if (!place(fd, ++target, null_fd))
                child_failed(report[1]);
        }
        if (group_keeper) {
            pid_t keeper = ::getpid();
            // Descendants that leave the group are still handed to the keeper when their parent ends.
            if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
                child_failed(report[1]);
            pid_t child = ::_Fork();
            if (child < 0)
                child_failed(report[1]);
            if (child > 0) {
                // The report pipe is the child's to close at its exec (or to write its failure into).
                ::close(report[1]);
                keep_group(child);
            }
            if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
                child_failed(report[1]);
            if (::getppid() != keeper) {
                errno = ESRCH;
                child_failed(report[1]);
            }
        } else if (options.death_signal_once) {
            // Held until the keeper passes them on: a stop asked for at once is not lost.
            sigset_t passed;
            sigemptyset(&passed);
            sigaddset(&passed, SIGINT);
            sigaddset(&passed, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &passed, nullptr);
            pid_t keeper = ::getpid();
            pid_t child = ::_Fork();
            if (child < 0)
                child_failed(report[1]);
            if (child > 0)
                keep(child);
            if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
                child_failed(report[1]);
            if (::getppid() != keeper) {
                errno = ESRCH;
                child_failed(report[1]);
            }
        }
        struct sigaction default_action { };
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        ::sigaction(SIGPIPE, &default_action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(file.c_str(), argv, envp);
        child_failed(report[1]);
    }
    int fork_error = errno;
    ::close(report[1]);
    ::close(null_fd);
    if (pid < 0) {
        ::close(report[0]);
        return { -1, fork_error };
    }
    // The report end closes at the exec; an error number arrives instead when the child could not get there.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        return { -1, error };
    }
    return { pid, 0 };
}

// Runs child starts on one thread that lasts as long as the process: the kernel sends a child's parent-death signal
// when the thread that started it ends, not the process, and the threads that ask (the runtime's task threads, a
// worker) come and go. One start at a time.
class LastingStarter {
public:
    static LastingStarter& instance()
    {
        // Never destroyed, its thread never joined: a child may be started until the very end.
        static auto* starter = new LastingStarter();
        return *starter;
    }

    Spawned start(std::function<Spawned()> const& work)
    {
        if (!m_running)
            return work(); // no thread to be had: the child's signal then follows the caller's thread
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_job == nullptr; });
        Job job { &work, {}, false };
        m_job = &job;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return job.done; });
        m_job = nullptr;
        m_changed.notify_all();
        return job.result;
    }

private:
    struct Job {
        std::function<Spawned()> const* work;
        Spawned result;
        bool done;
    };

    LastingStarter()
    {
        try {
            std::thread([this] { run(); }).detach();
            m_running = true;
        } catch (std::system_error const&) {
        }
    }

    void run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_job != nullptr && !m_job->done; });
            m_job->result = (*m_job->work)();
            m_job->done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    Job* m_job { nullptr };
    bool m_running { false };
};

} // namespace

Spawned spawn_child(SpawnOptions const& options)
{
    if (options.parent_death_signal != 0) {
        return LastingStarter::instance().start([&] {
            std::vector<std::string> argv_texts { options.program };
            argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
            auto env_texts = options.environment;
            auto argv = pointers(argv_texts);
            auto envp = pointers(env_texts);
            return spawn_with_death_signal(options, argv.data(), envp.data());
        });
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    attach(actions, options.input, STDIN_FILENO, O_RDONLY);
    attach(actions, options.output, STDOUT_FILENO, O_WRONLY);
    attach(actions, options.error, STDERR_FILENO, O_WRONLY);
    int target = STDERR_FILENO;
    for (int fd : options.inherited)
        posix_spawn_file_actions_adddup2(&actions, fd, ++target);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals stay ignored across exec: give the child back its own SIGPIPE and an empty mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv_texts { options.program };
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto env_texts = options.environment;
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    Spawned spawned;
    auto* spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    spawned.error = spawn(&spawned.pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned.error != 0)
        spawned.pid = -1;
    return spawned;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

} // namespace Quill
