// The child process and its reader on their own, with /bin/sh as the server: how output becomes lines, where the
// reader stops, and the bound on what it holds.

#include "mcp/StdioChild.h"
#include "mcp/McpPeers.h"

#include "common/Spawn.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Quill {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<StdioChild> shell(std::string script, LineChannelOptions limits = {})
{
    auto child = StdioChild::start({ .server_name = "sh",
        .program = "/bin/sh",
        .args = { "-c", std::move(script) },
        .env = {},
        .limits = limits });
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
}

// Every line until the reader stops, and how it stopped.
std::pair<std::vector<std::string>, LineChannel::Status> drain(StdioChild& child)
{
    std::vector<std::string> lines;
    for (;;) {
        auto received = child.channel().receive_until(std::chrono::steady_clock::now() + 10s);
        if (received.status != LineChannel::Status::Line)
            return { lines, received.status };
        lines.push_back(std::move(received.line));
    }
}

TEST(StdioChild, OutputBecomesLines)
{
    struct Case {
        char const* script;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { R"(printf 'a\nb\r\n\n  \n\tc \r\nlast')", { "a", "b", "\tc ", "last" } },
        // Only one CR before the line feed goes; a CR elsewhere stays.
        { R"(printf 'x\r\r\ny\rz\n')", { "x\r", "y\rz" } },
        // A line longer than the 8 KiB read buffer arrives whole.
        { R"(head -c 20000 /dev/zero | tr '\0' 'q'; printf '\nend\n')", { std::string(20000, 'q'), "end" } },
        // Not UTF-8: the reader stops there, and what came after never arrives.
        { R"(printf 'good\n\377\376\nafter\n')", { "good" } },
    };
    for (auto const& [script, lines] : cases) {
        auto child = shell(script);
        ASSERT_TRUE(child);
        auto [got, status] = drain(*child);
        EXPECT_EQ(got, lines) << script;
        EXPECT_EQ(status, LineChannel::Status::Closed) << script;
    }
}

TEST(StdioChild, EnvironmentAddsAndReplaces)
{
    ::setenv("QS_KEPT", "ours", 1);
    ::setenv("QS_REPLACED", "ours", 1);
    auto child = StdioChild::start({ .server_name = "sh",
        .program = "sh",
        .args = { "-c", "echo \"$QS_KEPT $QS_REPLACED $QS_ADDED\"" },
        .env = { { "QS_REPLACED", "theirs" }, { "QS_ADDED", "new value" } } });
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(drain(**child).first, (std::vector<std::string> { "ours theirs new value" }));
    ::unsetenv("QS_KEPT");
    ::unsetenv("QS_REPLACED");
}

TEST(StdioChild, LimitsOnLinesAndQueue)
{
    // One line over the limit: the channel says so instead of holding it.
    auto overflow = shell("head -c 5000 /dev/zero | tr '\\0' 'q'; printf '\\n'", { .max_line_bytes = 4096 });
    ASSERT_TRUE(overflow);
    EXPECT_EQ(drain(*overflow).second, LineChannel::Status::Overflow);

    // A queue of 1 KiB: the reader waits for the receiver instead of reading on; nothing is lost.
    auto bounded = shell("i=0; while [ $i -lt 300 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxx; i=$((i+1)); done",
        { .max_line_bytes = 4096, .max_queued_bytes = 1024 });
    ASSERT_TRUE(bounded);
    std::this_thread::sleep_for(200ms);
    auto [lines, status] = drain(*bounded);
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines[299], "line-299-xxxxxxxxxxxxxxxxxxxxxxxx");
    EXPECT_EQ(status, LineChannel::Status::Closed);
}

TEST(StdioChild, StopEndsTheGroupAndTheReaderEvenWhenBlocked)
{
    // A reader waiting on a full queue, a grandchild holding the output open: stop still returns at once.
    // The grandchild would hold the output for an hour, past the test's own limit: a stop that waited fails.
    auto child = shell("(sleep 3600; echo never) & yes", { .max_line_bytes = 4096, .max_queued_bytes = 1024 });
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(live_stdio_reader_threads(), 1);
    auto group = child->pid();
    child->stop();
    EXPECT_EQ(live_stdio_reader_threads(), 0);
    EXPECT_EQ(Testing::live_in_groups_after_kill({ group }), 0);
}

// A child's parent-death signal follows the thread that started it: a server started from a thread that then ends
// (the runtime's threads come and go) still answers.
TEST(StdioChild, AServerStartedFromAPassingThreadOutlivesIt)
{
    std::unique_ptr<StdioChild> child;
    std::thread([&] { child = shell("read line; echo \"got $line\"; sleep 30"); }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(50ms);
    bool timed_out = false;
    ASSERT_TRUE(child->write_all("ping\n", std::chrono::steady_clock::now() + 5s, timed_out));
    auto received = child->channel().receive_until(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(received.status, LineChannel::Status::Line);
    EXPECT_EQ(received.line, "got ping");
    child->stop();
}

// How long the grandchild that leaves the server's group sleeps: a number of this run's own, so that what an earlier
// run left behind is never counted.
std::string session_sleep_seconds()
{
    return std::to_string(1'000'000 + ::getpid());
}

// Live (not zombie) processes whose command line, its arguments NUL-separated, is exactly `command`.
int processes_running(std::string_view command)
{
    int found = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text != command)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto state = line.rfind(") ");
        if (state != std::string::npos && line.size() > state + 2 && line[state + 2] != 'Z')
            ++found;
    }
    return found;
}

// The application killed outright: the server's whole group ends with it, a child the server left running in the
// background included (the parent-death signal alone reaches only the first process).
TEST(StdioChild, AKilledApplicationTakesTheServersWholeGroupWithIt)
{
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    auto const seconds = session_sleep_seconds();
    auto const session_sleep = std::string("sleep") + '\0' + seconds;
    auto probe = spawn_child({ .program = QUILL_MCP_PARENT_PROBE,
        .args = { fmt::format(
            "setsid sleep {} & sleep 1001 & exec /usr/bin/python3 -c 'import time; time.sleep(1002)'", seconds) },
        .environment = current_environment(),
        .output = output[1] });
    ::close(output[1]);
    ASSERT_EQ(probe.error, 0);
    // Whatever fails below, the application goes (and with it what it started), so nothing outlives the test.
    bool reaped = false;
    auto const end_probe = [&] {
        if (!reaped) {
            ::kill(probe.pid, SIGKILL);
            while (::waitpid(probe.pid, nullptr, 0) < 0 && errno == EINTR) { }
            reaped = true;
        }
    };
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } at_exit { end_probe };
    std::string line;
    char byte;
    while (::read(output[0], &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    ::close(output[0]);
    long group = std::atol(line.c_str());
    ASSERT_GT(group, 0) << line;
    // Once the shell has started them: the keeper, the server and the server's own background child in the group (the
    // count passes through 4 while the shell itself still runs), and the grandchild that started a session of its own
    // in no group of ours.
    EXPECT_TRUE(Testing::eventually(
        [&] { return Testing::live_in_groups({ group }) == 3 && processes_running(session_sleep) == 1; },
        Testing::PATIENCE, 10ms));
    ASSERT_EQ(Testing::live_in_groups({ group }), 3);
    ASSERT_EQ(processes_running(session_sleep), 1);
    end_probe();
    EXPECT_TRUE(Testing::eventually([&] { return Testing::live_in_groups({ group }) == 0; }, Testing::PATIENCE, 10ms));
    EXPECT_TRUE(Testing::eventually([&] { return processes_running(session_sleep) == 0; }, Testing::PATIENCE, 10ms))
        << "a descendant in a session of its own outlived the application";
}

// A server that ends by itself takes its background children along, so its output closes and the request learns
// at once that it is gone.
TEST(StdioChild, AServerThatEndsTakesItsGroupAlong)
{
    auto child = shell("sleep 1003 & echo started; exit 0");
    ASSERT_TRUE(child);
    auto [lines, status] = drain(*child);
    EXPECT_EQ(lines, std::vector<std::string> { "started" });
    EXPECT_EQ(status, LineChannel::Status::Closed);
    EXPECT_EQ(Testing::live_in_groups_after_kill({ child->pid() }), 0);
}

TEST(StdioChild, StartFailures)
{
    auto empty = StdioChild::start({ .server_name = "srv", .program = "  ", .args = {}, .env = {}, .limits = {} });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "服务器「srv」没有填启动命令");
    auto missing = StdioChild::start(
        { .server_name = "srv", .program = "no-such-program-qs", .args = {}, .env = {}, .limits = {} });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "启动 MCP 服务器「srv」失败（no-such-program-qs）：No such file or directory。检查命令是否在 PATH 里。");
}

} // namespace
} // namespace Quill
