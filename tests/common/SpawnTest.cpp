// Starting children: the parent-death signal, which ties a child's life to the thread that started it.
#include "common/Spawn.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace std::chrono_literals;

namespace {

// The child's wait status once it ended within `limit`; nothing while it still runs.
std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

TEST(Spawn, AParentDeathSignalEndsTheChildWithItsStartingThread)
{
    for (int signal : { SIGTERM, 0 }) {
        Spawned spawned;
        // The thread that starts the child ends at once, as a killed parent would.
        std::thread([&] {
            spawned = spawn_child({ .program = "sleep",
                .args = { "30" },
                .environment = current_environment(),
                .search_path = true,
                .parent_death_signal = signal });
        }).join();
        ASSERT_EQ(spawned.error, 0) << signal;
        if (signal == 0) {
            EXPECT_FALSE(ended_within(spawned.pid, 100ms)) << "without the signal the child lives on";
            ::kill(spawned.pid, SIGKILL);
            ::waitpid(spawned.pid, nullptr, 0);
            continue;
        }
        auto status = ended_within(spawned.pid, 5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    }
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
