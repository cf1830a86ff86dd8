// The folder chooser on a private Xvfb with a window manager: the user (played by xdotool) sees the prompt as the
// window's title and presses Escape.

#include "lib/TestBridge.h"
#include "platform/Assets.h"
#include "platform/GtkDialogs.h"
#include "platform/GtkShell.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "support/TestSupport.h"
#include "workbench/files/FileCommands.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

// First in the program: before any test opens the display.
TEST(FolderPickerHeadless, WithoutADisplayTheCommandSaysSo)
{
    Platform::HeadlessShell shell;
    App app;
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(shell));
    CommandRegistry registry;
    register_file_commands(registry);
    TestBridge bridge(app, registry);
    auto answer = bridge.call("files_pick_folder", Json { { "mode", "copy" } });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "打不开系统选择框：no display to show a file dialog on");
}

TEST(FolderPickerLive, TitledWithThePromptAndEscapeAnswersNull)
{
    // GTK keeps its recent files and settings below the home folder: a throw-away one.
    ScopedHome home;
    ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
    Platform::MemoryAssets assets;
    App app;
    auto shell = make_test_gtk_shell(app, assets);
    ASSERT_TRUE(shell) << shell.error();
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(**shell));
    CommandRegistry registry;
    register_file_commands(registry);
    TestBridge bridge(app, registry);

    std::string title;
    std::thread user([&] {
        auto window = visible_window("Move to which folder");
        if (window.empty())
            return;
        auto name = command_output("xdotool getwindowname " + window).value_or("");
        title = name.substr(0, name.find('\n'));
        std::system(("xdotool windowactivate --sync " + window + " key --clearmodifiers Escape").c_str());
    });
    auto answer = bridge.start("files_pick_folder", R"({"mode":"move","lang":"en"})");
    bool answered = (*shell)->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s);
    user.join();
    ASSERT_TRUE(answered) << "the chooser never answered";
    auto result = answer.get();
    EXPECT_TRUE(result.ok) << result.body;
    EXPECT_EQ(result.body, "null");
    EXPECT_EQ(title, "Move to which folder?");
}
