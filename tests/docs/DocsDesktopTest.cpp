// doc_reveal through the real GIO opener. Run by tests/files/with-desktop.sh, which provides a throw-away home, a
// private D-Bus session (with or without a stand-in file manager) and a recording default application; without it
// these tests are skipped.

#include "common/System.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "files/DesktopLogs.h"
#include "platform/Opener.h"
#include "support/CommandFixture.h"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class DocsDesktop : public CommandFixture {
protected:
    DocsDesktop()
        : CommandFixture({ [](CommandRegistry& registry) { register_docs_commands(registry); } })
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
        app.manage<Platform::Opener>(std::make_shared<Platform::GioOpener>());
        set_active_account_id("acct1");
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    fs::path opened_log;
    fs::path shown_log;
    bool file_manager { false };
};

} // namespace

TEST_F(DocsDesktop, RevealHandsTheCopysUriToTheDesktop)
{
    // A title that would be an option on a command line, with blanks, "%" and "#" that a URI must escape.
    auto id = call("doc_save", { { "title", "-x 50% #1" }, { "body", "b" }, { "folder", "" } })["id"];
    auto uid = call("doc_get", { { "id", id } })["uid"].get<std::string>();
    auto folder = fs::canonical(home_dir()) / "Documents" / "velmorune" / "未分区";
    auto copy = folder / fmt::format("-x 50% #1-{}.md", uid.substr(4, 8));

    EXPECT_EQ(refusal("doc_reveal", { { "id", 999 } }), "文档不存在（id=999）");
    EXPECT_EQ(call("doc_reveal", { { "id", id } }), Json(nullptr));
    EXPECT_TRUE(fs::exists(copy));
    if (file_manager) {
        auto expected = fmt::format("ShowItems file://{}/Documents/velmorune/%E6%9C%AA%E5%88%86%E5%8C%BA/"
                                    "-x%2050%25%20%231-{}.md",
            fs::canonical(home_dir()).native(), uid.substr(4, 8));
        EXPECT_EQ(lines_of(shown_log), std::vector<std::string> { expected });
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(lines_of(opened_log).empty());
    } else {
        // No file manager on the bus: the folder opens in its default handler (which GIO hands the local path).
        EXPECT_EQ(wait_for_lines(opened_log, 1), std::vector<std::string> { folder.native() });
        EXPECT_TRUE(lines_of(shown_log).empty());
    }
    fs::remove(opened_log);
    fs::remove(shown_log);
}
