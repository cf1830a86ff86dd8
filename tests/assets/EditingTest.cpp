/*
 * Checks moving, updating, archiving and deleting library assets, where the database row and the
 * file on disk must still agree afterwards. Most tests call the command and then look at both
 * sides; the failing update and the race call `move_asset` and `remove` directly, because they
 * need a connection of their own choosing or threads. The file itself is moved or deleted only
 * when the row is a copy lying below the library root; for links and outside files the row alone
 * changes.
 */
#include "assets/Editing.h"
#include "AssetFixture.h"
#include "storage/Database.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class AssetEditingTest : public AssetFixture {
protected:
    // An image copy whose file lies in the library at `relative` (below the root).
    std::int64_t library_image(std::string const& relative, std::optional<std::int64_t> folder = std::nullopt,
        std::string const& kind = "image")
    {
        auto path = root() / relative;
        fs::create_directories(path.parent_path());
        // The content names the file's first place, so after a move a test can tell it from
        // another file of the same name.
        write_text(path, "bytes of " + relative);
        return add_row(kind, path.string(), 1, false, false, 0, "copy", folder);
    }
    Json asset(std::int64_t id) { return call("asset_get", { { "id", id } }); }
};

} // namespace

TEST_F(AssetEditingTest, MoveInsideTheLibraryFollowsTheFolderTable)
{
    auto image_folder = system_folder("image");

    // Root → ".图片": the file moves; a name already there makes it "a (2).png".
    write_text((fs::create_directories(root() / ".图片"), root() / ".图片" / "a.png"), "already here");
    auto id = library_image("a.png");
    auto moved = call("asset_move", { { "id", id }, { "folderId", image_folder } });
    EXPECT_EQ(moved["path"], (root() / ".图片" / "a (2).png").string());
    EXPECT_EQ(moved["folderId"], image_folder);
    EXPECT_FALSE(moved["missing"].get<bool>());
    EXPECT_EQ(read_text(root() / ".图片" / "a.png"), "already here");
    EXPECT_FALSE(fs::exists(root() / "a.png"));

    // Moving again into the folder it already lies in keeps the name and place.
    ASSERT_TRUE(raw().execute("UPDATE asset SET updated_at = 5 WHERE id = ?1", id));
    // The asset's own file must not count as a taken name, or each repeated move would raise the
    // number.
    auto again = call("asset_move", { { "id", id }, { "folderId", image_folder } });
    EXPECT_EQ(again["path"], moved["path"]);
    // The time was set to 5 just above, so a greater value proves that the row is written even
    // when the file stays put.
    EXPECT_GT(again["updatedAt"].get<std::int64_t>(), 5);

    // Absent and null folder ids both put the copy back into the root with no folder.
    auto home = call("asset_move", { { "id", id }, { "folderId", nullptr } });
    // The name gained in the folder is kept, although `a.png` is free in the root again.
    EXPECT_EQ(home["path"], (root() / "a (2).png").string());
    EXPECT_TRUE(home["folderId"].is_null());
    auto absent = call("asset_move", { { "id", id } });
    EXPECT_EQ(absent["path"], home["path"]);
}

TEST_F(AssetEditingTest, MoveOfWhatTheLibraryDoesNotHoldChangesTheFolderOnly)
{
    auto image_folder = system_folder("image");
    auto outside = make_file("elsewhere/b.png", "outside");
    auto link_target = make_file("elsewhere/c.png", "linked");
    // This file lies in the root but its row is a link, so the storage must decide and not the
    // place alone.
    auto inside_link = root() / "linked-in.png";
    fs::create_directories(root());
    write_text(inside_link, "link row in the root");
    struct Case {
        char const* name;
        std::string path;
        std::string storage;
    };
    // A file moves only if its row is a copy, it lies below the root and it exists. Each case
    // breaks at least one of these, so the path must stay while the folder id still changes.
    Case const cases[] = {
        { "link", inside_link.string(), "link" },
        { "copy outside the root", outside.string(), "copy" },
        { "copy whose file is gone", (root() / "gone.png").string(), "copy" },
        { "link outside", link_target.string(), "link" },
    };
    for (auto const& c : cases) {
        auto id = add_row("image", c.path, 1, false, false, 0, c.storage);
        auto moved = call("asset_move", { { "id", id }, { "folderId", image_folder } });
        EXPECT_EQ(moved["path"], c.path) << c.name;
        EXPECT_EQ(moved["folderId"], image_folder) << c.name;
        // Only the gone file is reported missing; the move itself is still accepted for it.
        EXPECT_EQ(moved["missing"].get<bool>(), !fs::exists(c.path)) << c.name;
    }
    EXPECT_EQ(read_text(outside), "outside");
    EXPECT_EQ(read_text(inside_link), "link row in the root");
}

TEST_F(AssetEditingTest, MoveRefusalsChangeNothing)
{
    auto id = library_image("keep.png");
    auto link = add_row("image", "/nowhere/x.png", 1, false, false, 0, "link");
    // The whole answer is kept and compared at the end, so a change to any of its fields by a
    // refused move would show.
    auto before = asset(id);
    EXPECT_EQ(refusal("asset_move", { { "id", id }, { "folderId", 9999 } }), "文件夹不存在（id=9999）");
    // The folder is checked for a link too, although no file would move.
    EXPECT_EQ(refusal("asset_move", { { "id", link }, { "folderId", 9999 } }), "文件夹不存在（id=9999）");
    EXPECT_EQ(refusal("asset_move", { { "id", 4242 } }), "素材不存在（id=4242）");
    // An image dropped on the video folder: refused, the file and the row stay.
    auto refused = refusal("asset_move", { { "id", id }, { "folderId", system_folder("video") } });
    // The folder's display name stands between these two pieces, so only the start and the end are
    // compared.
    EXPECT_TRUE(refused.starts_with("素材类型（image）与分类「")) << refused;
    EXPECT_TRUE(refused.ends_with("」不一致，没有移动")) << refused;
    // A folder the user made is no kind folder.
    auto connection = raw();
    // The kind matches the asset's and only `system` is 0, so the refusal must come from that flag
    // and not from a mismatch of kinds.
    ASSERT_TRUE(connection.execute("INSERT INTO asset_folder (uid, name, kind, system, sort_order, created_at, "
                                   "updated_at) VALUES ('f:mine', '我的', 'image', 0, 9, 1, 1)"));
    // SQLite keeps the last row id per connection, so it must be asked on the same connection that
    // did the insert.
    auto mine = connection.last_insert_rowid();
    EXPECT_EQ(refusal("asset_move", { { "id", id }, { "folderId", mine } }),
        "「我的」不是系统分类文件夹：素材库只有固定的六个分类，请重建素材库或恢复备份");
    EXPECT_EQ(asset(id), before);
    EXPECT_TRUE(fs::exists(before["path"].get<std::string>()));
}

TEST_F(AssetEditingTest, AFailingUpdatePutsTheMovedFileBack)
{
    auto id = library_image("back.png");
    auto original = root() / "back.png";
    auto connection = open_db(*handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(connection);
    // With `query_only` on, SQLite still answers reads but refuses writes, so the move can look up
    // the row and the folder and then fails when it updates the row.
    ASSERT_TRUE(connection->execute_batch("PRAGMA query_only = 1"));
    auto failed = move_asset(*connection, root(), id, system_folder("image"));
    ASSERT_FALSE(failed);
    // The database's error must come through; putting the file back must not replace it with
    // another.
    EXPECT_EQ(failed.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(read_text(original), "bytes of back.png");
    EXPECT_FALSE(fs::exists(root() / ".图片" / "back.png"));
    // Read through the command, not the read-only connection, to see what the database really
    // holds.
    EXPECT_EQ(asset(id)["path"], original.string());
}

TEST_F(AssetEditingTest, UpdateTrimsUnicodeWhiteSpaceAndWritesAllSix)
{
    auto id = library_image("u.png");
    // U+3000, U+00A0 and U+2003 are white space outside ASCII, which a trim of plain spaces and
    // tabs would leave in place. The title holds nothing else and becomes empty, which is
    // accepted.
    auto updated = call("asset_update",
        { { "id", id }, { "title", "\u3000 " }, { "tags", "\u00a0a,b\t" }, { "note", " 备注 " },
            { "license", "  CC0  " }, { "author", "\u2003Ann\u3000" }, { "origin", "" }, { "pinned", true } });
    EXPECT_EQ(updated["title"], "");
    EXPECT_EQ(updated["tags"], "a,b");
    EXPECT_EQ(updated["note"], "备注");
    EXPECT_EQ(updated["license"], "CC0");
    EXPECT_EQ(updated["author"], "Ann");
    EXPECT_EQ(updated["origin"], "");
    EXPECT_TRUE(updated["pinned"].get<bool>());
    // Sends `pinned` as false after true, so a false that was ignored would leave the asset
    // pinned.
    auto unpinned = call("asset_update",
        { { "id", id }, { "title", "T" }, { "tags", "" }, { "note", "" }, { "license", "" }, { "author", "" },
            { "origin", "o" }, { "pinned", false } });
    EXPECT_FALSE(unpinned["pinned"].get<bool>());
    EXPECT_EQ(unpinned["title"], "T");
    // An update that matches no row must be refused, or the person would believe the edit was
    // saved.
    EXPECT_EQ(refusal("asset_update",
                  { { "id", 777 }, { "title", "" }, { "tags", "" }, { "note", "" }, { "license", "" }, { "author", "" },
                      { "origin", "" }, { "pinned", false } }),
        "要保存的素材已不存在（id=777）");
}

TEST_F(AssetEditingTest, ArchiveAnswersTheMatchedCount)
{
    auto id = library_image("arch.png");
    // The answer counts rows matched by id, not rows changed: an unknown id gives 0 without a
    // refusal, and archiving twice gives 1 both times.
    EXPECT_EQ(call("asset_archive", { { "id", 999 }, { "archived", true } }), 0);
    EXPECT_EQ(call("asset_archive", { { "id", id }, { "archived", true } }), 1);
    EXPECT_EQ(call("asset_archive", { { "id", id }, { "archived", true } }), 1);
    EXPECT_TRUE(asset(id)["archived"].get<bool>());
    EXPECT_EQ(call("asset_archive", { { "id", id }, { "archived", false } }), 1);
    EXPECT_FALSE(asset(id)["archived"].get<bool>());
}

TEST_F(AssetEditingTest, DeleteVariants)
{
    auto outside = make_file("mine/keep.png", "outside");
    struct Case {
        char const* name;
        std::string storage;
        bool inside;
        std::optional<bool> delete_file;
        bool file_deleted;
    };
    // The file goes only if asked for, stored as a copy and lying inside the root; the row goes in
    // all five cases.
    Case const cases[] = {
        { "no deleteFile", "copy", true, std::nullopt, false },
        { "deleteFile false", "copy", true, false, false },
        { "copy in the library", "copy", true, true, true },
        { "link", "link", true, true, false },
        { "copy outside the root", "copy", false, true, false },
    };
    int serial = 0;
    for (auto const& c : cases) {
        // Each inside case needs a file of its own because some cases leave theirs behind. The
        // outside file must survive its case.
        auto path = c.inside ? root() / fmt::format("d{}.png", ++serial) : outside;
        if (c.inside)
            write_text((fs::create_directories(root()), path), "x");
        auto id = add_row("image", path.string(), 1, false, false, 0, c.storage);
        // The key is left out when the case has no value, so an absent `deleteFile` is tested
        // apart from false.
        Json arguments { { "id", id } };
        if (c.delete_file)
            arguments["deleteFile"] = *c.delete_file;
        EXPECT_EQ(call("asset_delete", arguments), (Json { { "removed", 1 }, { "fileDeleted", c.file_deleted } }))
            << c.name;
        EXPECT_EQ(fs::exists(path), !c.file_deleted) << c.name;
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM asset WHERE id = {}", id)), 0) << c.name;
    }
    // A file already gone is no failure.
    auto gone = add_row("image", (root() / "gone.png").string(), 1);
    // `fileDeleted` tells whether a file was really removed, not whether that was asked for.
    EXPECT_EQ(call("asset_delete", { { "id", gone }, { "deleteFile", true } }),
        (Json { { "removed", 1 }, { "fileDeleted", false } }));
    EXPECT_EQ(refusal("asset_delete", { { "id", 4242 } }), "素材不存在（id=4242）");
}

TEST_F(AssetEditingTest, ADeniedDeleteKeepsTheRow)
{
    // A folder where the file should be: the system refuses to unlink it (as it refuses a file in a read-only
    // folder, which root could still delete).
    fs::create_directories(root() / "held.png" / "inner");
    auto id = add_row("image", (root() / "held.png").string(), 1);
    auto refused = refusal("asset_delete", { { "id", id }, { "deleteFile", true } });
    EXPECT_TRUE(refused.starts_with("文件错误：")) << refused;
    // If the row went while the file stayed, nothing would name the file any more, and the person
    // could not try again.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM asset WHERE id = {}", id)), 1);
    EXPECT_TRUE(fs::exists(root() / "held.png" / "inner"));
}

TEST_F(AssetEditingTest, AMoveAndADeleteOfOneAssetNeverLoseTrack)
{
    auto image_folder = system_folder("image");
    // The order of the two threads is not fixed, so several rounds give different interleavings a
    // chance.
    for (int round = 0; round < 20; ++round) {
        auto id = library_image(fmt::format("race{}.png", round));
        // Each thread opens its own connection, as separate callers would. The answer is dropped
        // because a move that comes after the delete rightly finds nothing.
        std::thread mover([&] {
            auto connection = open_db(*handle, OPEN_READ_WRITE, true);
            ASSERT_TRUE(connection);
            (void)move_asset(*connection, root(), id, image_folder);
        });
        std::thread deleter([&] {
            auto connection = open_db(*handle, OPEN_READ_WRITE, true);
            ASSERT_TRUE(connection);
            (void)remove(*connection, root(), id, true);
        });
        mover.join();
        deleter.join();
        // Either both are gone, or the row names where the file is.
        auto row = raw().query_optional(
            "SELECT path FROM asset WHERE id = ?1", [](Statement& statement) { return statement.column_text(0); }, id);
        // The outer value tells whether the query ran, the inner one whether it found a row.
        ASSERT_TRUE(row);
        // Whichever thread goes first, the delete must win. If the move was first, the delete has
        // to follow the file to its new path, or the file would stay in the kind folder without a
        // row.
        EXPECT_FALSE(row->has_value()) << "round " << round;
        EXPECT_FALSE(fs::exists(root() / fmt::format("race{}.png", round)));
        EXPECT_FALSE(fs::exists(root() / ".图片" / fmt::format("race{}.png", round))) << "round " << round;
    }
}
