// Running a program to its end: start failures as error numbers, bounded capture, lines as they come, and stopping,
// which kills the whole process group.
#include "common/ChildRun.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;

TEST(ChildRun, StartFailuresCaptureAndExitStatus)
{
    auto missing = run_child({ .program = "/nonexistent/program" });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    EXPECT_EQ(missing.error().code(), ENOENT);

    // Far more than the bound on both streams: each keeps its first bytes, and the program still ends normally.
    auto loud = run_child({ .program = "/bin/sh",
        .args = { "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 3" },
        .capture_limit = 1000 });
    ASSERT_TRUE(loud) << loud.error().to_string();
    EXPECT_TRUE(WIFEXITED(loud->status) && WEXITSTATUS(loud->status) == 3) << loud->status;
    EXPECT_EQ(loud->output, std::string(1000, 'a'));
    EXPECT_EQ(loud->errors, std::string(1000, 'b'));

    // Standard input is the null device: a program reading it ends at once.
    auto reader = run_child({ .program = "cat", .search_path = true });
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->output, "");
}

TEST(ChildRun, LinesComeOneByOneAndAFailingLineEndsTheRun)
{
    std::vector<std::string> lines;
    auto whole = run_child({ .program = "/bin/sh",
        .args = { "-c", "printf 'one\\ntwo\\nlast without break'" },
        .on_output_line = [&](std::string_view line) -> ErrorOr<void> {
            lines.emplace_back(line);
            return {};
        } });
    ASSERT_TRUE(whole);
    EXPECT_EQ(lines, (std::vector<std::string> { "one", "two", "last without break" }));

    // Refusing the first line kills the program, which would otherwise sleep on (for an hour: past the test's own
    // limit, so a run that waited for it fails).
    auto refused = run_child({ .program = "/bin/sh",
        .args = { "-c", "echo first; exec sleep 3600" },
        .on_output_line = [](std::string_view) -> ErrorOr<void> { return std::unexpected(Error::invalid("no")); } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Invalid);
}

TEST(ChildRun, StoppingKillsTheWholeGroup)
{
    // The program starts a grandchild that keeps the output open; stopping must end both.
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    pid_t grandchild = 0;
    auto ran = run_child({ .program = "/bin/sh",
        .args = { "-c", "sleep 30 & echo $!; wait" },
        .on_output_line = [&](std::string_view line) -> ErrorOr<void> {
            grandchild = std::stoi(std::string(line));
            EXPECT_EQ(::write(stop[1], "x", 1), 1);
            return {};
        },
        .stop_fd = stop[0] });
    ::close(stop[0]);
    ::close(stop[1]);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), Error::Kind::Stopped);
    ASSERT_GT(grandchild, 0);
    // The grandchild was killed with its group (and reaped by init): no live process of that id remains.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto alive = [&] {
        auto stat = Testing::read_text("/proc/" + std::to_string(grandchild) + "/stat");
        return !stat.empty() && stat[stat.rfind(')') + 2] != 'Z';
    };
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(alive());
}
