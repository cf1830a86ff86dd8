// The asset pickers with the real GTK chooser on a private Xvfb with a window manager: the user (played by xdotool)
// finds the chooser by its prompt, types a path and presses Return, or presses Escape.

#include "AssetFixture.h"
#include "common/UiLanguage.h"
#include "platform/Assets.h"
#include "platform/GtkDialogs.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Picked {
    Answer answer;
    std::string title;
};

class AssetPickersLive : public AssetFixture {
protected:
    void TearDown() override
    {
        set_ui_english(false);
        AssetFixture::TearDown();
    }

    // Starts `command`, lets the user press `keys` in the chooser whose title begins with `title_start`, and answers
    // the command's result with the chooser's whole title.
    Picked pick(Platform::GtkShell& shell, std::string_view command, Json const& arguments,
        std::string const& title_start, std::string const& keys)
    {
        Picked picked;
        std::thread user([&] {
            auto window = visible_window(title_start);
            if (window.empty())
                return;
            auto name = command_output("xdotool getwindowname " + window).value_or("");
            picked.title = name.substr(0, name.find('\n'));
            std::system(("xdotool windowactivate --sync " + window + " " + keys).c_str());
        });
        auto answer = bridge.start(command, arguments.dump());
        bool answered = shell.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s);
        user.join();
        EXPECT_TRUE(answered) << "the chooser titled " << title_start << "… never answered";
        picked.answer = answered ? answer.get() : Answer { false, "no answer" };
        return picked;
    }
};

} // namespace

TEST_F(AssetPickersLive, TitledWithThePromptTypedPathChosenEscapeCancels)
{
    ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
    Platform::MemoryAssets assets;
    auto shell = make_test_gtk_shell(app, assets);
    ASSERT_TRUE(shell) << shell.error();
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(**shell));

    // A name with a space: the answer is the file's path, not its URI.
    auto file = make_file("pictures/sunny day.png", "png");
    auto chosen = pick(**shell, "asset_pick_files", Json::object(), "选择要导入的素材",
        "key ctrl+l sleep 0.5 type --delay 20 '" + file.string() + "' && sleep 0.5 && xdotool key --delay 50 Return");
    EXPECT_EQ(chosen.title, "选择要导入的素材（可多选）");
    EXPECT_TRUE(chosen.answer.ok) << chosen.answer.body;
    EXPECT_EQ(chosen.answer.body, Json::array({ file.string() }).dump());

    set_ui_english(true);
    auto cancelled
        = pick(**shell, "asset_pick_files", Json::object(), "Choose Assets to Import", "key --clearmodifiers Escape");
    EXPECT_EQ(cancelled.title, "Choose Assets to Import (multiple)");
    EXPECT_TRUE(cancelled.answer.ok) << cancelled.answer.body;
    EXPECT_EQ(cancelled.answer.body, "[]");

    auto folder = pick(**shell, "asset_pick_folder", Json { { "purpose", "export" } }, "选择复制到哪里",
        "key --clearmodifiers Escape");
    EXPECT_EQ(folder.title, "选择复制到哪里");
    EXPECT_TRUE(folder.answer.ok) << folder.answer.body;
    EXPECT_EQ(folder.answer.body, "null");
}
