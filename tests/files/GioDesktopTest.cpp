// The real Trash and opener through GIO. Run by with-desktop.sh, which provides a throw-away home, a private D-Bus
// session and a recording default application; without it these tests are skipped.

#include "common/System.h"
#include "common/UserPath.h"
#include "files/DesktopLogs.h"
#include "files/OtherFileSystem.h"
#include "platform/Opener.h"
#include "platform/Trash.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"
#include "workbench/files/FileCommands.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/Listing.h"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class GioDesktop : public CommandFixture {
protected:
    GioDesktop()
        : CommandFixture({ register_workbench_commands })
    {
    }
    void SetUp() override
    {
        auto opened = env_text("QUILL_OPENED_LOG");
        if (!opened)
            GTEST_SKIP() << "needs tests/files/with-desktop.sh";
        opened_log = *opened;
        shown_log = *env_text("QUILL_SHOWN_LOG");
        file_manager = env_text("QUILL_FILE_MANAGER") == "1";
        CommandFixture::SetUp();
        register_file_states(app);
        work = home_dir() / fmt::format("work-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work);
    }
    fs::path file(std::string const& name, std::string const& text = "hello\n")
    {
        write_text(work / name, text);
        return work / name;
    }
    static std::string uri_of(fs::path const& path) { return "file://" + path.string(); }

    fs::path opened_log;
    fs::path shown_log;
    bool file_manager { false };
    fs::path work;
};

} // namespace

TEST_F(GioDesktop, OpenHandsTheFileUriToTheDefaultApplication)
{
    auto report = file("report.txt");
    auto dash = file("-n");
    auto spaced = file("my notes.txt");
    fs::create_symlink(report, work / "link-to-report");
    EXPECT_EQ(refusal("files_open", { { "path", (work / "missing.txt").string() } }), "路径不存在，无法打开");
    EXPECT_EQ(call("files_open", { { "path", (work / "link-to-report").string() } }), Json(nullptr));
    ASSERT_EQ(wait_for_lines(opened_log, 1).size(), 1u);
    EXPECT_EQ(call("files_open", { { "path", dash.string() }, { "reveal", false } }), Json(nullptr));
    ASSERT_EQ(wait_for_lines(opened_log, 2).size(), 2u);
    EXPECT_EQ(call("files_open", { { "path", spaced.string() } }), Json(nullptr));
    // Each launch is a process of its own: wait for one to log before starting the next, or they race to the log.
    ASSERT_EQ(wait_for_lines(opened_log, 3).size(), 3u);
    EXPECT_EQ(call("files_open", { { "path", work.string() } }), Json(nullptr));
    auto lines = wait_for_lines(opened_log, 4);
    // The missing path launched nothing; the link was resolved; "-n" reached the handler as one absolute item, not
    // an option. GIO hands a handler's %u the local path of a file:// URI.
    std::vector<std::string> expected { report, dash, spaced, work };
    EXPECT_EQ(lines, expected);
    fs::remove(opened_log);
}

TEST_F(GioDesktop, UrlsGoToTheirSchemesHandler)
{
    Platform::GioOpener opener;
    ASSERT_TRUE(opener.open_url("quill-test:hello?x=1"));
    EXPECT_EQ(wait_for_lines(opened_log, 1), std::vector<std::string> { "quill-test:hello?x=1" });
    EXPECT_FALSE(opener.open_url("no-such-scheme-here:x"));
    fs::remove(opened_log);
}

TEST_F(GioDesktop, RevealShowsTheItemInTheFileManagerElseOpensItsFolder)
{
    auto item = file("shown.txt");
    EXPECT_EQ(call("files_open", { { "path", item.string() }, { "reveal", true } }), Json(nullptr));
    if (file_manager) {
        EXPECT_EQ(lines_of(shown_log), std::vector<std::string> { "ShowItems " + uri_of(item) });
        // The call returned after the file manager answered; nothing was opened meanwhile.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(lines_of(opened_log).empty());
    } else {
        EXPECT_EQ(wait_for_lines(opened_log, 1), std::vector<std::string> { work });
        EXPECT_TRUE(lines_of(shown_log).empty());
    }
    fs::remove(opened_log);
}

TEST_F(GioDesktop, TrashAndTheMoveAcrossFileSystems)
{
    auto trash_files = home_dir() / ".local/share/Trash/files";
    auto trash_info = home_dir() / ".local/share/Trash/info";
    auto old = file("old.txt", "old");
    EXPECT_EQ(call("files_trash", { { "path", old.string() } }), Json(nullptr));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(read_text(trash_files / "old.txt"), "old");
    EXPECT_NE(read_text(trash_info / "old.txt.trashinfo").find("Path=" + old.string()), std::string::npos);

    auto elsewhere = other_file_system(work);
    if (!elsewhere)
        GTEST_SKIP() << "/dev/shm shares the home folder's device";
    auto landing = *elsewhere / fmt::format("quill-files-gio-{}", ::getpid());
    fs::create_directories(landing);
    auto tree = work / "tree";
    fs::create_directories(tree / "inner");
    write_text(tree / "inner" / "data.txt", "payload");
    auto moved = call("files_move", { { "src", tree.string() }, { "destDir", landing.string() } });
    EXPECT_EQ(moved, (landing / "tree").string());
    EXPECT_EQ(read_text(landing / "tree" / "inner" / "data.txt"), "payload");
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_text(trash_files / "tree" / "inner" / "data.txt"), "payload");
    EXPECT_TRUE(fs::exists(trash_info / "tree.trashinfo"));

    // A mount without a usable Trash: the item stays where it is, and the failure says why.
    auto stranded = landing / "stranded.txt";
    write_text(stranded, "kept");
    auto refused = refusal("files_trash", { { "path", stranded.string() } });
    EXPECT_TRUE(refused.starts_with("移到废纸篓失败：")) << refused;
    EXPECT_EQ(read_text(stranded), "kept");
    fs::remove_all(landing);
}
