// writing_book_export with the real GTK save dialog on a private Xvfb with a window manager: the user (played by
// xdotool) finds the dialog by its prompt, types a name and presses Return, or presses Escape.

#include "common/UiLanguage.h"
#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "platform/Assets.h"
#include "platform/GtkDialogs.h"
#include "platform/GtkShell.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "support/CommandFixture.h"
#include "writing/Commands.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void register_writing(CommandRegistry& registry)
{
    register_writing_commands(registry);
}

class SaveDialog : public CommandFixture {
protected:
    SaveDialog()
        : CommandFixture({ register_writing })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        fs::create_directories(home.home() / "Documents");
        book = call("writing_book_save",
            { { "title", "雨夜" }, { "body", "# 章\n\n正文" }, { "outline", "" }, { "chars", 2 } })["id"]
                   .get<std::int64_t>();
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        set_ui_english(false);
    }

    // Starts the export, lets `user` act on the dialog window titled `prompt`, and answers the command's result.
    Answer export_with(Platform::GtkShell& shell, std::string const& prompt, std::string const& keys)
    {
        std::thread user([&] {
            auto window = visible_window(prompt);
            if (window.empty())
                return;
            std::system(("xdotool windowactivate --sync " + window + " " + keys).c_str());
        });
        auto answer = bridge.start("writing_book_export", R"({"id":)" + std::to_string(book) + R"(,"format":"txt"})");
        bool answered = shell.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s);
        user.join();
        EXPECT_TRUE(answered) << "the save dialog never answered";
        return answered ? answer.get() : Answer { false, "no answer" };
    }

    ScopedHome home;
    std::int64_t book { 0 };
};

} // namespace

// First in the program: before any test opens the display.
TEST_F(SaveDialog, WithoutADisplayTheExportAnswersNullAndSaysWhy)
{
    Platform::HeadlessShell shell;
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(shell));
    StderrCapture said;
    said.start();
    auto answer = call("writing_book_export", { { "id", book }, { "format", "txt" } });
    EXPECT_EQ(said.stop(), "[writing] 保存对话框打不开：no display to show a file dialog on\n");
    EXPECT_EQ(answer, Json(nullptr));
}

TEST_F(SaveDialog, ANameTypedAndReturnWritesTheFileEscapeWritesNothing)
{
    ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
    Platform::MemoryAssets assets;
    auto shell = make_test_gtk_shell(app, assets);
    ASSERT_TRUE(shell) << shell.error();
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(**shell));

    // The name field holds the offered name, selected: typing replaces it, and the extension is added.
    auto saved = export_with(**shell, "导出这本书", "type --delay 20 chosen && xdotool key --delay 50 Return");
    EXPECT_TRUE(saved.ok) << saved.body;
    auto target = home.home() / "Documents" / "chosen.txt";
    EXPECT_EQ(saved.body, Json(target.string()).dump());
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(read_text(target), "雨夜\n\n章\n\n\u3000\u3000正文\n");

    set_ui_english(true);
    auto accepted = export_with(**shell, "Export book", "key --delay 50 Return");
    EXPECT_TRUE(accepted.ok) << accepted.body;
    EXPECT_EQ(accepted.body, Json((home.home() / "Documents" / "雨夜.txt").string()).dump());

    auto before = std::distance(fs::directory_iterator(home.home() / "Documents"), fs::directory_iterator());
    auto cancelled = export_with(**shell, "Export book", "key --clearmodifiers Escape");
    EXPECT_TRUE(cancelled.ok) << cancelled.body;
    EXPECT_EQ(cancelled.body, "null");
    EXPECT_EQ(std::distance(fs::directory_iterator(home.home() / "Documents"), fs::directory_iterator()), before);
}
