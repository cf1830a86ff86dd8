// Starting children: the parent-death signal, which ties a child's life to this process.
#include "common/Spawn.h"
#include "common/ChildProcess.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace std::chrono_literals;

namespace {

struct Probe {
    pid_t pid { -1 };
    int error { 0 };
    // The pid of the child the probe started, as it said; 0 when it said none.
    pid_t child { 0 };
};

Probe start_probe(std::vector<std::string> arguments)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return { .error = errno };
    auto spawned = spawn_child({ .program = QUILL_SPAWN_PARENT_PROBE,
        .args = std::move(arguments),
        .environment = current_environment(),
        .output = output[1] });
    ::close(output[1]);
    std::string line;
    char byte;
    while (spawned.error == 0 && ::read(output[0], &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    ::close(output[0]);
    return { spawned.pid, spawned.error, std::atoi(line.c_str()) };
}

} // namespace

TEST(Spawn, AParentDeathSignalEndsTheChildWithTheProcessNotItsStartingThread)
{
    // The probe starts `sleep 60` with the signal from a thread that ends at once (as the runtime's threads do) and
    // says its id; the test holds nothing of the sleep's, so only the probe's end can end it.
    auto probe = start_probe({});
    ASSERT_EQ(probe.error, 0);
    pid_t child = probe.child;
    ASSERT_GT(child, 0);
    auto state = [&] {
        auto stat = Testing::read_text("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() ? 'X' : stat[stat.rfind(')') + 2];
    };
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(state(), 'X') << "the child ended with the thread that asked for it";
    EXPECT_NE(state(), 'Z') << "the child ended with the thread that asked for it";
    ASSERT_EQ(::kill(probe.pid, SIGKILL), 0);
    while (::waitpid(probe.pid, nullptr, 0) < 0 && errno == EINTR) { }
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (state() != 'X' && state() != 'Z' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(state() == 'X' || state() == 'Z') << state();
}

TEST(Spawn, FailuresOfTheForkedStartAreErrorNumbers)
{
    struct Case {
        char const* program;
        bool search_path;
        int error;
    };
    Testing::TempDir folder;
    auto plain = (folder / "plain.txt").string();
    Testing::write_text(plain, "not a program\n");
    ::chmod(plain.c_str(), 0644);
    for (auto const& c : { Case { "no-such-program-qs", true, ENOENT }, Case { "/nonexistent/bin/x", false, ENOENT },
             Case { plain.c_str(), false, EACCES } }) {
        auto spawned = spawn_child({ .program = c.program,
            .environment = current_environment(),
            .search_path = c.search_path,
            .parent_death_signal = SIGTERM });
        EXPECT_EQ(spawned.error, c.error) << c.program;
        EXPECT_EQ(spawned.pid, -1) << c.program;
    }
    // The standard streams arrive where they were asked for.
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    auto echoed = spawn_child({ .program = "/bin/sh",
        .args = { "-c", "echo out; echo err >&2" },
        .environment = current_environment(),
        .output = output[1],
        .error = output[1],
        .parent_death_signal = SIGTERM });
    ::close(output[1]);
    ASSERT_EQ(echoed.error, 0);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    ::waitpid(echoed.pid, &status, 0);
    EXPECT_EQ(got, "out\nerr\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, ASignalSentOnceArrivesOnceThoughTheParentHasManyThreads)
{
    // The probe has seventeen threads when it is killed; its child counts the SIGTERMs it gets.
    Testing::TempDir folder;
    auto counted = folder / "count";
    auto probe = start_probe({ "once", counted.string() });
    ASSERT_EQ(probe.error, 0);
    ASSERT_GT(probe.child, 0);
    // The child's handler is in place once it runs its own program.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(probe.pid, SIGKILL), 0);
    while (::waitpid(probe.pid, nullptr, 0) < 0 && errno == EINTR) { }
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (Testing::read_text(counted).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Testing::read_text(counted), "1\n");
}

TEST(Spawn, AKeptChildTakesStopsThroughItsKeeperWhichEndsAsTheChildEnded)
{
    struct Case {
        char const* script;
        // Sent once the child said "ready".
        int stop;
        ProcessExit exit;
    };
    // The loop's pause is a child of the shell, so the trap runs within 50 ms of the signal.
    Case const cases[] = {
        { "trap 'echo bye; exit 7' INT; echo ready; while :; do sleep 0.05; done", SIGINT, { .code = 7 } },
        { "trap 'exit 9' TERM; echo ready; while :; do sleep 0.05; done", SIGTERM, { .code = 9 } },
        { "echo ready; kill -USR1 $$", 0, { .code = -1, .signal = SIGUSR1 } },
        { "echo ready; exit 3", 0, { .code = 3 } },
    };
    for (auto const& c : cases) {
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        auto child = ChildProcess::start({ .program = "/bin/sh",
            .args = { "-c", c.script },
            .environment = current_environment(),
            .output = output[1],
            .own_process_group = true,
            .parent_death_signal = SIGINT,
            .death_signal_once = true });
        ::close(output[1]);
        ASSERT_TRUE(child) << child.error();
        std::string said;
        char buffer[64];
        while (said.find("ready\n") == std::string::npos) {
            auto got = ::read(output[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(said, "ready\n") << c.script;
        if (c.stop) {
            EXPECT_EQ(child->send_signal(c.stop), 0) << c.script;
        }
        auto ended = child->wait();
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ(ended->code, c.exit.code) << c.script;
        EXPECT_EQ(ended->signal, c.exit.signal) << c.script;
        // The output ends with the child: the keeper holds none of it.
        pollfd readable { .fd = output[0], .events = POLLIN, .revents = 0 };
        ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(Testing::PATIENCE).count())), 1)
            << c.script;
        std::string rest;
        for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
            rest.append(buffer, static_cast<std::size_t>(got));
        EXPECT_EQ(rest, c.stop == SIGINT ? "bye\n" : "") << c.script;
        ::close(output[0]);
    }
}
