/*
 * Checks the ways an asset's file leaves the library: opened or revealed, copied into a folder, or
 * listed on the clipboard. SetUp gives the app a recording opener and an in-memory clipboard, so
 * the commands run without a desktop and the tests read back what reached them. Copies are judged
 * on disk by name, size and content. Where a test needs threads or another opener, it calls the
 * functions beneath the commands.
 */
#include "AssetFixture.h"
#include "assets/FileActions.h"
#include "platform/Clipboard.h"
#include "platform/Opener.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class AssetFileActionTest : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        app.manage<Platform::Opener>(opener);
        app.manage<Platform::Clipboard>(clipboard);
    }
    std::int64_t file_asset(std::string const& relative, std::string const& content, std::string const& title = "t")
    {
        auto id = add_row("image", make_file(relative, content).string(), 1);
        // The title differs from the file name so that a test can tell which of the two a message
        // quotes.
        EXPECT_TRUE(raw().execute("UPDATE asset SET title = ?2 WHERE id = ?1", id, title));
        return id;
    }

    // The app and the test share these objects: the commands write to them and the test reads
    // them.
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
    std::shared_ptr<Platform::MemoryClipboard> clipboard = std::make_shared<Platform::MemoryClipboard>();
};

} // namespace

TEST_F(AssetFileActionTest, OpenAndRevealGoThroughTheOpener)
{
    auto id = file_asset("lib/a.png", "a");
    // The opener is handed the resolved path. It is worked out here while the file exists, since
    // `fs::canonical` fails on a missing one.
    auto real = fs::canonical(home.home() / "lib/a.png").string();
    EXPECT_TRUE(call("asset_open", { { "id", id }, { "reveal", false } }).is_null());
    EXPECT_TRUE(call("asset_open", { { "id", id }, { "reveal", true } }).is_null());
    EXPECT_EQ(opener->calls(), (std::vector<Platform::RecordingOpener::Call> { { "open", real }, { "reveal", real } }));
    fs::remove(home.home() / "lib/a.png");
    EXPECT_EQ(refusal("asset_open", { { "id", id }, { "reveal", false } }), "路径不存在，无法打开");
    EXPECT_EQ(refusal("asset_open", { { "id", 404 }, { "reveal", false } }), "素材不存在（id=404）");

    // A desktop without a handler for the file.
    Platform::RecordingOpener refusing("no handler");
    auto other = file_asset("lib/b.png", "b");
    auto refused = asset_open_file(raw(), refusing, other, true);
    ASSERT_FALSE(refused);
    // The answer is a fixed text; the opener's own reason, "no handler", does not appear in it.
    EXPECT_EQ(refused.error().to_string(), "系统没有打开这个路径");
}

TEST_F(AssetFileActionTest, CopyOutNeverReplacesAFile)
{
    auto id = file_asset("lib/a.png", "the asset", "标题");
    auto out = home.home() / "out";
    fs::create_directories(out);
    write_text(out / "a.png", "someone else's");
    // The `~` stands for the test home and the closing slash makes no difference.
    auto copied = call("asset_copy_out", { { "id", id }, { "dest", "~/out/" } });
    EXPECT_EQ(copied, (out / "a (2).png").string());
    EXPECT_EQ(read_text(out / "a.png"), "someone else's");
    EXPECT_EQ(read_text(out / "a (2).png"), "the asset");
    EXPECT_EQ(read_text(home.home() / "lib/a.png"), "the asset");

    // A link to a folder is that folder.
    fs::create_symlink(out, home.home() / "to-out");
    // The answer names the real folder and not the link. `a.png` and `a (2).png` are taken there,
    // so the number goes on to 3.
    EXPECT_EQ(call("asset_copy_out", { { "id", id }, { "dest", (home.home() / "to-out").string() } }),
        (out / "a (3).png").string());

    struct Case {
        char const* name;
        std::string dest;
        std::string text;
    };
    Case const cases[] = {
        { "missing destination", "~/nowhere", "找不到目标文件夹：" + (home.home() / "nowhere").string() },
        { "a file as destination", (out / "a.png").string(), "目标不是文件夹：" + (out / "a.png").string() },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("asset_copy_out", { { "id", id }, { "dest", c.dest } }), c.text) << c.name;
    fs::remove(home.home() / "lib/a.png");
    EXPECT_EQ(
        refusal("asset_copy_out", { { "id", id }, { "dest", out.string() } }), "「标题」的文件已经不在了，没法复制");
}

TEST_F(AssetFileActionTest, AShortCopyIsRemoved)
{
    auto id = file_asset("lib/long.bin", std::string(10000, 'x'));
    auto out = home.home() / "out";
    fs::create_directories(out);
    // Stops the copy after 4096 of the 10000 bytes, giving a short write without a full disk.
    set_asset_copy_limit_for_tests(4096);
    auto refused = refusal("asset_copy_out", { { "id", id }, { "dest", out.string() } });
    // The limit lives outside the fixture, so it is lifted before the checks, or it would cut
    // copies in later tests.
    set_asset_copy_limit_for_tests(std::nullopt);
    EXPECT_EQ(refused, "复制「long.bin」没写全（4096 / 10000 字节），已删掉半成品");
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(AssetFileActionTest, RacingCopiesTakeTwoNames)
{
    // One MiB makes each copy last longer, so the four are more likely to overlap.
    auto id = file_asset("lib/race.png", std::string(1 << 20, 'r'));
    auto out = home.home() / "out";
    fs::create_directories(out);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::string> answers(4);
        std::vector<std::thread> threads;
        // Each thread writes only its own element of a vector already at full size, so no lock is
        // needed.
        for (auto& answer : answers)
            threads.emplace_back([&, id] {
                auto connection = open_db(*handle, OPEN_READ_WRITE, true);
                ASSERT_TRUE(connection);
                auto copied = asset_copy_out_file(*connection, id, out);
                ASSERT_TRUE(copied) << copied.error().to_string();
                answer = *copied;
            });
        for (auto& thread : threads)
            thread.join();
        // The set is as large as the list only if no two threads were given the same name.
        EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), answers.size());
    }
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(out)) {
        EXPECT_EQ(fs::file_size(entry.path()), 1u << 20) << entry.path();
        ++files;
    }
    // Ten rounds of four copies. The folder is not emptied between rounds, so later ones must find
    // free names beyond those already taken.
    EXPECT_EQ(files, 40u);
}

TEST_F(AssetFileActionTest, ClipboardTakesAtMostTwoHundredExistingFiles)
{
    std::vector<std::int64_t> ids;
    std::vector<fs::path> paths;
    for (int i = 0; i < 250; ++i) {
        // Names count down from 249.png while the ids are listed as made, so sorting by name would
        // give a different list.
        ids.push_back(file_asset(fmt::format("many/{:03}.png", 249 - i), "x"));
        paths.push_back(home.home() / fmt::format("many/{:03}.png", 249 - i));
    }
    // Of the 250 files the first 200 are taken and the rest are dropped without a refusal.
    EXPECT_EQ(call("asset_copy_to_clipboard", { { "ids", ids } }), 200);
    EXPECT_EQ(clipboard->files(), std::vector<fs::path>(paths.begin(), paths.begin() + 200));

    // A missing file is skipped; repeats stay.
    fs::remove(paths[1]);
    // Four ids, one without its file and one given twice, leave three entries.
    EXPECT_EQ(call("asset_copy_to_clipboard", { { "ids", { ids[0], ids[1], ids[2], ids[0] } } }), 3);
    EXPECT_EQ(clipboard->files(), (std::vector<fs::path> { paths[0], paths[2], paths[0] }));
    // Refusals leave the clipboard as it was.
    EXPECT_EQ(refusal("asset_copy_to_clipboard", { { "ids", { ids[0], 99999 } } }), "素材不存在（id=99999）");
    EXPECT_EQ(refusal("asset_copy_to_clipboard", { { "ids", Json::array() } }), "没有选中任何素材");
    EXPECT_EQ(refusal("asset_copy_to_clipboard", { { "ids", { ids[1] } } }), "选中的素材文件都不在了，没法复制");
    // Still the three entries of the last copy that succeeded.
    EXPECT_EQ(clipboard->files().size(), 3u);
}
