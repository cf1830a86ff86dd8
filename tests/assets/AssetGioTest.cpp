// asset_open through the real GIO opener, in the throw-away desktop of tests/files/with-desktop.sh (its recording
// default application appends each item it is asked to open to $QUILL_OPENED_LOG).

#include "assets/Commands.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "files/DesktopLogs.h"
#include "platform/Opener.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class AssetGio : public CommandFixture {
protected:
    AssetGio()
        : CommandFixture({ register_assets_commands })
    {
    }
    void SetUp() override
    {
        auto opened = env_text("QUILL_OPENED_LOG");
        ASSERT_TRUE(opened) << "run through tests/files/with-desktop.sh, which sets up the desktop";
        opened_log = *opened;
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        app.manage<Platform::Opener>(std::make_shared<Platform::GioOpener>());
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    fs::path opened_log;
};

} // namespace

TEST_F(AssetGio, OpenHandsTheAssetsFileToTheDefaultApplication)
{
    auto file = home_dir() / "Documents" / "素材" / ".其他" / "notes.txt";
    fs::create_directories(file.parent_path());
    write_text(file, "plain words\n");
    auto connection = raw();
    ASSERT_TRUE(connection.execute("INSERT INTO asset (uid, kind, title, path, storage, created_at, updated_at) "
                                   "VALUES ('asset:gio', 'other', 'notes', ?1, 'copy', 1, 1)",
        file.string()));
    auto id = connection.last_insert_rowid();
    EXPECT_EQ(call("asset_open", { { "id", id }, { "reveal", false } }), Json(nullptr));
    EXPECT_EQ(wait_for_lines(opened_log, 1), std::vector<std::string> { file.string() });
    fs::remove(opened_log);
}
