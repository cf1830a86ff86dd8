// The application as the user starts it: the real executable on a private Xvfb.
#include "shell/ShellTestSupport.h"
#include "support/TestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

std::string const EXECUTABLE = QUILL_BINARY_DIR "/src/app/quillstrand";
std::string const TITLE = "velmorune工作台";

VirtualDisplay& display()
{
    static VirtualDisplay instance;
    return instance;
}

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display().ready()) << "Xvfb did not start"; }

    // Starts the application and waits until its main window is on screen.
    void start_first()
    {
        ASSERT_TRUE(first.start({ EXECUTABLE }));
        ASSERT_TRUE(first.wait_for("[boot] 主窗口显示（", 60s)) << first.output();
        ASSERT_TRUE(eventually([] { return x_window_viewable(TITLE); }, PATIENCE, 50ms));
    }

    ScopedHome home;
    Child first;
};

} // namespace

TEST_F(AppProcess, StartRevealsAfterTheFirstFrameAndASecondLaunchHandsOver)
{
    start_first();
    ASSERT_TRUE(first.wait_for("[boot] frontend_ready 到达（t=", 60s)) << first.output();
    // Whichever of the first frame and the 2.5 s fallback comes first reveals the window; the other only says so.
    // (On a loaded machine the page may be slower than the fallback.)
    auto const& output = first.output();
    bool by_frame = output.find("[boot] 主窗口显示（前端首帧就绪，t=") != std::string::npos;
    EXPECT_TRUE(lines_in_order(
        output, { "[boot] 进程启动 pid=", "[boot] 进入 setup pid=", " —— 走到这里说明本进程已成为单实例主角\n" }))
        << output;
    if (by_frame) {
        EXPECT_TRUE(lines_in_order(output, { "[boot] frontend_ready 到达（t=", "[boot] 主窗口显示（前端首帧就绪，t=" }))
            << output;
        // Past the fallback's time the log still says nothing about a missing ready signal.
        EXPECT_FALSE(first.wait_for("兜底超时", 4s)) << first.output();
    } else {
        // The page's signal is logged first, the ignored reveal after it.
        EXPECT_TRUE(first.wait_for("[boot] 忽略揭示请求（前端首帧就绪，t=", PATIENCE)) << first.output();
        EXPECT_TRUE(lines_in_order(output,
            { "[boot] 主窗口显示（兜底超时：前端没有发就绪信号，t=", "[boot] frontend_ready 到达（t=",
                "[boot] 忽略揭示请求（前端首帧就绪，t=" }))
            << output;
    }
    EXPECT_EQ(count_occurrences(output, "[boot] 主窗口显示（"), 1u);

    Child second;
    ASSERT_TRUE(second.start({ EXECUTABLE, "--ignored" }));
    EXPECT_EQ(second.wait_exit(PATIENCE), 0) << second.output();
    EXPECT_NE(second.output().find("[boot] 进程启动 pid="), std::string::npos);
    EXPECT_EQ(second.output().find("[boot] 进入 setup"), std::string::npos) << second.output();
    EXPECT_EQ(
        first.output().find("[boot] 进入 setup", first.output().find("[boot] 进入 setup") + 1), std::string::npos);
    EXPECT_FALSE(first.wait_exit(100ms).has_value()) << "the running instance must keep running";
    EXPECT_TRUE(x_window_viewable(TITLE));
}

// Without a tray nothing could bring a closed window back: closing the only window closes it natively and the
// application ends with code 0; the next launch is a fresh primary instance.
TEST_F(AppProcess, ClosingTheOnlyWindowWithoutATrayEndsTheProcess)
{
    ::umask(022);
    start_first();
    // Every folder the application made for itself is the user's alone, WebKit's stores included.
    for (auto const* folder :
        { ".local/share/com.brackenfel.quillstrand", ".local/share/com.brackenfel.quillstrand/webview/interface",
            ".cache/com.brackenfel.quillstrand/webview/sites", ".config/com.brackenfel.quillstrand" }) {
        struct stat info { };
        ASSERT_EQ(::lstat((home.home() / folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_TRUE(x_send_close(TITLE));
    EXPECT_EQ(first.wait_exit(PATIENCE), 0) << first.output();
    EXPECT_NE(first.output().find("[shell] 最后一个窗口已关闭，应用退出\n"), std::string::npos) << first.output();

    Child second;
    ASSERT_TRUE(second.start({ EXECUTABLE }));
    ASSERT_TRUE(second.wait_for("[boot] 进入 setup pid=", 60s)) << second.output();
    ASSERT_TRUE(eventually([] { return x_window_viewable(TITLE); }, PATIENCE, 50ms));
    ASSERT_TRUE(x_send_close(TITLE));
    EXPECT_EQ(second.wait_exit(PATIENCE), 0) << second.output();
}

// A desktop log-out (SIGHUP) or a plain kill (SIGTERM) ends the application through its normal exit, exit hooks
// included, with code 0 rather than death by the signal.
TEST_F(AppProcess, TermAndHangUpEndTheApplicationTheNormalWay)
{
    for (int signal : { SIGTERM, SIGHUP }) {
        Child app;
        ASSERT_TRUE(app.start({ EXECUTABLE }));
        ASSERT_TRUE(app.wait_for("[boot] 主窗口显示（", 60s)) << app.output();
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_EQ(app.wait_exit(PATIENCE), 0) << signal << app.output();
        EXPECT_NE(app.output().find("[shell] 收到结束信号，应用照常退出\n"), std::string::npos) << app.output();
    }
}

namespace {

// The application with a tray host on a session bus of the test's own.
class AppWithTray : public AppProcess {
protected:
    void SetUp() override
    {
        AppProcess::SetUp();
        ASSERT_TRUE(host.ready()) << host.output();
    }

    // Starts the application and waits for its window and its tray item.
    void start(Child& app)
    {
        ASSERT_TRUE(app.start({ EXECUTABLE }, { { "DBUS_SESSION_BUS_ADDRESS", host.address() } }));
        ASSERT_TRUE(app.wait_for("[boot] 主窗口显示（", 60s)) << app.output();
        ASSERT_TRUE(eventually([] { return x_window_viewable(TITLE); }, PATIENCE, 50ms));
        ASSERT_TRUE(eventually([&] { return host.item().has_value(); }, PATIENCE, 50ms))
            << host.output() << app.output();
    }

    // The item registers before its menu is exported: the entry is looked for until it is there.
    bool click(std::string const& label)
    {
        return eventually(
            [&] {
                auto at = host.item();
                return at
                    && command_output(host.client_line({ "click", at->first, at->second, label }) + " 2>/dev/null")
                           .has_value();
            },
            PATIENCE, 50ms);
    }

    TrayHostBus host;
};

// The database file the application made below the test's home.
std::optional<std::filesystem::path> database_below(std::filesystem::path const& home)
{
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == "quillstrand.db")
            return it->path();
    }
    return std::nullopt;
}

} // namespace

// With a tray the close button minimises until the user chose "exit" as the close action; Quit from the tray and the
// close button with "exit" both end the process with code 0.
TEST_F(AppWithTray, QuitAndTheExitCloseActionEndWithCodeZero)
{
    ASSERT_NO_FATAL_FAILURE(start(first));
    ASSERT_TRUE(x_send_close(TITLE));
    ASSERT_TRUE(first.wait_for("[close] ui.close_action 未设置，按默认最小化\n", PATIENCE)) << first.output();
    EXPECT_FALSE(first.wait_exit(500ms).has_value()) << "a close without the exit action keeps the application";
    ASSERT_TRUE(click("退出")) << host.output() << first.output();
    EXPECT_EQ(first.wait_exit(PATIENCE), 0) << first.output();

    auto database = database_below(home.home());
    ASSERT_TRUE(database);
    ASSERT_TRUE(command_output("sqlite3 '" + database->string()
        + "' \"INSERT OR REPLACE INTO pref (key, value, updated_at) VALUES ('ui.close_action', 'exit', 0)\""));

    Child again;
    ASSERT_NO_FATAL_FAILURE(start(again));
    ASSERT_TRUE(x_send_close(TITLE));
    EXPECT_EQ(again.wait_exit(PATIENCE), 0) << again.output();
    EXPECT_NE(again.output().find("[close] ui.close_action = exit\n"), std::string::npos) << again.output();
}

TEST(AppWithoutDisplay, SaysSoAndEnds)
{
    ScopedHome home;
    Child app;
    ASSERT_TRUE(app.start({ EXECUTABLE }, { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } }));
    EXPECT_EQ(app.wait_exit(PATIENCE), 1);
    EXPECT_NE(app.output().find("quillstrand needs a graphical desktop"), std::string::npos) << app.output();
    EXPECT_EQ(app.output().find("[boot] 进入 setup"), std::string::npos);
}
