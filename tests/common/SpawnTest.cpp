// Starting children: the parent-death signal, which ties a child's life to this process.
#include "common/Spawn.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace std::chrono_literals;

TEST(Spawn, AParentDeathSignalEndsTheChildWithTheProcessNotItsStartingThread)
{
    // The probe starts `sleep 60` with the signal from a thread that ends at once (as the runtime's threads do) and
    // says its id; the test holds nothing of the sleep's, so only the probe's end can end it.
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    auto probe = spawn_child({ .program = QUILL_SPAWN_PARENT_PROBE, .output = output[1] });
    ::close(output[1]);
    ASSERT_EQ(probe.error, 0);
    std::string line;
    char byte;
    while (::read(output[0], &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    ::close(output[0]);
    pid_t child = std::atoi(line.c_str());
    ASSERT_GT(child, 0) << line;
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
