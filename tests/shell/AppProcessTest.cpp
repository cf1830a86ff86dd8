// The application as the user starts it: the real executable on a private Xvfb.
#include "shell/ShellTestSupport.h"
#include "support/TestSupport.h"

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

template<typename F>
bool eventually(F condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display().ready()) << "Xvfb did not start"; }

    // Starts the application and waits until its main window is on screen.
    void start_first()
    {
        ASSERT_TRUE(first.start({ EXECUTABLE }));
        ASSERT_TRUE(first.wait_for("[boot] 主窗口显示（", 60s)) << first.output();
        ASSERT_TRUE(eventually([] { return x_window_viewable(TITLE); }, 10s));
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
        EXPECT_TRUE(lines_in_order(output,
            { "[boot] 主窗口显示（兜底超时：前端没有发就绪信号，t=", "[boot] frontend_ready 到达（t=",
                "[boot] 忽略揭示请求（前端首帧就绪，t=" }))
            << output;
    }
    auto reveals = 0;
    for (auto at = output.find("[boot] 主窗口显示（"); at != std::string::npos;
         at = output.find("[boot] 主窗口显示（", at + 1))
        ++reveals;
    EXPECT_EQ(reveals, 1);

    Child second;
    ASSERT_TRUE(second.start({ EXECUTABLE, "--ignored" }));
    EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
    EXPECT_NE(second.output().find("[boot] 进程启动 pid="), std::string::npos);
    EXPECT_EQ(second.output().find("[boot] 进入 setup"), std::string::npos) << second.output();
    EXPECT_EQ(
        first.output().find("[boot] 进入 setup", first.output().find("[boot] 进入 setup") + 1), std::string::npos);
    EXPECT_FALSE(first.wait_exit(100ms).has_value()) << "the running instance must keep running";
    EXPECT_TRUE(x_window_viewable(TITLE));
}

TEST_F(AppProcess, ASecondLaunchRebuildsADestroyedMainWindow)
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
    ASSERT_TRUE(eventually([] { return !x_window_viewable(TITLE); }, 10s));

    Child second;
    ASSERT_TRUE(second.start({ EXECUTABLE }));
    EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
    ASSERT_TRUE(first.wait_for("[boot] 主窗口不存在，已按配置重建\n", 10s)) << first.output();
    EXPECT_TRUE(eventually([] { return x_window_viewable(TITLE); }, 10s));
    auto trace = read_text(home.home() / ".config/com.brackenfel.quillstrand/record-trace.log");
    EXPECT_TRUE(lines_in_order(trace,
        { "s [boot] 主窗口查不到 → 准备重建\n", "s [boot] 开始 build 主窗口\n", "s [boot] build 主窗口已返回\n" }))
        << trace;
}

TEST(AppWithoutDisplay, SaysSoAndEnds)
{
    ScopedHome home;
    Child app;
    ASSERT_TRUE(app.start({ EXECUTABLE }, { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } }));
    EXPECT_EQ(app.wait_exit(20s), 1);
    EXPECT_NE(app.output().find("quillstrand needs a graphical desktop"), std::string::npos) << app.output();
    EXPECT_EQ(app.output().find("[boot] 进入 setup"), std::string::npos);
}
