/*
 * Checks how a stored asset gets a new version: asset_import makes the first row,
 * asset_new_version supersedes it, and asset_get and asset_versions read the outcome back. The
 * tests mostly go through the commands, while the failure and concurrency tests call new_version
 * on connections they open themselves. Both halves of a version are compared, the database row and
 * the file under root(), because a new version has to change both or neither. Rows are tied
 * together by uid: replaces in the newer row holds the uid of the row it took over from.
 */
#include "AssetFixture.h"
#include "assets/Editing.h"
#include "common/Crypto.h"
#include "storage/Database.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class AssetVersionTest : public AssetFixture {
protected:
    // A first version imported through the command: its record.
    Json imported(std::string const& relative, std::string const& content)
    {
        // The import reply wraps its record in "asset", whereas asset_new_version answers with the
        // record itself, so supersede needs no unwrapping.
        return call("asset_import", { { "path", make_file(relative, content).string() } })["asset"];
    }
    Json supersede(std::string const& uid, fs::path const& path, std::optional<std::string> title = std::nullopt)
    {
        // Without a title the key is left out altogether, which is the case where the old title
        // carries over; a blank title is sent as given.
        Json arguments { { "uid", uid }, { "path", path.string() } };
        if (title)
            arguments["title"] = *title;
        return call("asset_new_version", arguments);
    }
    Json by_uid(std::string const& uid)
    {
        // asset_get takes the numeric id, so the uid is first looked up in the table. The result
        // is dereferenced unchecked: pass only a uid that has a row.
        auto id = raw().query_row(
            "SELECT id FROM asset WHERE uid = ?1", [](Statement& row) { return row.column_int64(0); }, uid);
        return call("asset_get", { { "id", *id } });
    }
    std::vector<std::string> version_uids(std::string const& uid)
    {
        // The order of the reply is kept, because VersionsListOneStepEachWay compares sequences
        // and not just membership.
        std::vector<std::string> uids;
        for (auto const& row : call("asset_versions", { { "uid", uid } }))
            uids.push_back(row["uid"].get<std::string>());
        return uids;
    }
};

} // namespace

TEST_F(AssetVersionTest, ANewVersionTakesTheOldRowsFieldsAndArchivesIt)
{
    auto first = imported("in/a.png", "version one");
    auto uid = first["uid"].get<std::string>();
    // These fields get distinctive values straight in the table, so the checks below can tell a
    // carried-over field from a default.
    ASSERT_TRUE(raw().execute("UPDATE asset SET pinned = 1, tags = 't', note = 'n', license = 'CC0', author = 'A', "
                              "origin = 'o', title = 'Logo' WHERE uid = ?1",
        uid));
    auto picked = make_file("new/b.png", "version two");
    auto second = supersede(uid, picked);
    // The version number counts up from the superseded row, 1 to 2, and the new row has a uid of
    // its own.
    EXPECT_EQ(second["version"], 2);
    EXPECT_EQ(second["replaces"], uid);
    EXPECT_NE(second["uid"], uid);
    EXPECT_TRUE(second["uid"].get<std::string>().starts_with("asset:"));
    EXPECT_EQ(second["kind"], "image");
    EXPECT_EQ(second["title"], "Logo");
    EXPECT_FALSE(second["archived"].get<bool>());
    EXPECT_TRUE(second["pinned"].get<bool>());
    EXPECT_EQ(second["tags"], "t");
    EXPECT_EQ(second["note"], "n");
    EXPECT_EQ(second["license"], "CC0");
    EXPECT_EQ(second["storage"], "copy");
    // Hash and size describe the new file, not the old row: "version two" is 11 bytes.
    EXPECT_EQ(second["hash"], sha256_hex("version two"));
    EXPECT_EQ(second["bytes"], 11);
    EXPECT_EQ(second["folderId"], system_folder("image"));
    // The file keeps its picked name, b.png, inside the folder of the row it replaces.
    EXPECT_EQ(second["path"], (root() / ".图片" / "b.png").string());
    EXPECT_EQ(second["createdAt"], second["updatedAt"]);
    // The picked file moved.
    EXPECT_FALSE(fs::exists(picked));
    EXPECT_EQ(read_text(root() / ".图片" / "b.png"), "version two");
    auto old = by_uid(uid);
    EXPECT_TRUE(old["archived"].get<bool>());
    // One timestamp serves both rows: the moment the old row is archived is the moment the new one
    // is created.
    EXPECT_EQ(old["updatedAt"], second["createdAt"]);
    // Archiving leaves the old row's file where it was, so the earlier version can still be
    // opened.
    EXPECT_EQ(old["path"], first["path"]);
}

TEST_F(AssetVersionTest, TitlesKindsAndFolders)
{
    auto first = imported("t/a.png", "one");
    auto uid = first["uid"].get<std::string>();
    // A blank title counts as none, so the first row's title "a" stays.
    EXPECT_EQ(supersede(uid, make_file("t/b.png", "two"), "  ")["title"], "a");
    EXPECT_EQ(supersede(uid, make_file("t/c.png", "three"), " B\u3000")["title"], "B");
    // Another kind's extension keeps the old kind and folder.
    auto movie = supersede(uid, make_file("t/clip.mp4", "four"));
    EXPECT_EQ(movie["kind"], "image");
    EXPECT_EQ(movie["path"], (root() / ".图片" / "clip.mp4").string());
    // Superseding an archived row is accepted: a branch with an equal version.
    EXPECT_EQ(movie["version"], 2);

    // A link with no folder becomes a copy in the root, folder still null.
    auto linked = make_file("links/l.png", "linked");
    // add_row gives back the id only, so asset_get is asked for the uid that asset_new_version
    // needs.
    auto link_id = add_row("image", linked.string(), 1, false, false, 0, "link");
    auto link_uid = call("asset_get", { { "id", link_id } })["uid"].get<std::string>();
    auto from_link = supersede(link_uid, make_file("links/m.png", "new for link"));
    EXPECT_EQ(from_link["storage"], "copy");
    EXPECT_TRUE(from_link["folderId"].is_null());
    EXPECT_EQ(from_link["path"], (root() / "m.png").string());
    // Superseding a link must not touch the file it points at.
    EXPECT_EQ(read_text(linked), "linked");
}

TEST_F(AssetVersionTest, PickingTheCurrentFileCopiesIt)
{
    auto first = imported("p/a.png", "before edit");
    auto current = fs::path(first["path"].get<std::string>());
    // The edit is needed: with unchanged bytes the file would match the stored hash and be refused
    // as identical.
    write_text(current, "edited in place");
    auto second = supersede(first["uid"].get<std::string>(), current);
    // Here the picked file is the old row's own file. Moving it would leave that row pointing at
    // nothing, so it is copied, and since a.png is taken the copy becomes "a (2).png".
    EXPECT_EQ(second["path"], (root() / ".图片" / "a (2).png").string());
    EXPECT_EQ(read_text(current), "edited in place");
    EXPECT_EQ(read_text(second["path"].get<std::string>()), "edited in place");
    EXPECT_EQ(by_uid(first["uid"].get<std::string>())["path"], current.string());
}

TEST_F(AssetVersionTest, RefusalsTouchNothing)
{
    auto first = imported("r/a.png", "same");
    auto uid = first["uid"].get<std::string>();
    // Same bytes under another name: the refusal goes by content, not by file name.
    auto same = make_file("r/again.png", "same");
    EXPECT_EQ(refusal("asset_new_version", { { "uid", uid }, { "path", same.string() } }),
        "这份文件与当前版本内容完全相同，没有新版本可建");
    EXPECT_TRUE(fs::exists(same));
    // An empty stored hash never matches.
    ASSERT_TRUE(raw().execute("UPDATE asset SET hash = '' WHERE uid = ?1", uid));
    // The file refused a moment ago is now accepted, which adds the second row counted at the end
    // of this test.
    EXPECT_EQ(supersede(uid, same)["version"], 2);

    auto folder = home.home() / "r" / "folder";
    fs::create_directories(folder);
    EXPECT_EQ(refusal("asset_new_version", { { "uid", uid }, { "path", folder.string() } }),
        "找不到这个文件：" + folder.string());
    auto fifo = home.home() / "r" / "pipe.png";
    // A named pipe exists but is no regular file, and opening one to read can block until a writer
    // appears, so it has to be refused by type before its content is read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal("asset_new_version", { { "uid", uid }, { "path", fifo.string() } }),
        "找不到这个文件：" + fifo.string());
    // The message shows the path with "~" already expanded to the home folder.
    EXPECT_EQ(refusal("asset_new_version", { { "uid", uid }, { "path", "~/r/none.png" } }),
        "找不到这个文件：" + (home.home() / "r/none.png").string());
    auto other = make_file("r/other.png", "other");
    EXPECT_EQ(refusal("asset_new_version", { { "uid", "asset:none" }, { "path", other.string() } }),
        "要更新版本的素材已不存在（asset:none）");
    EXPECT_TRUE(fs::exists(other));
    // Two rows: the import and the one accepted version. None of the refusals added any.
    EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 2);
}

TEST_F(AssetVersionTest, AFailingWriteLeavesNoRowAndTheFileBack)
{
    auto first = imported("f/a.png", "one");
    auto uid = first["uid"].get<std::string>();
    auto picked = make_file("f/b.png", "two");
    // The archive of the old row fails after the insert: the transaction takes the new row back with it.
    auto connection = open_db(*handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(connection);
    // A TEMP trigger exists only on the connection that made it, so new_version must be given this
    // same connection to run into it.
    ASSERT_TRUE(connection->execute_batch("CREATE TEMP TRIGGER refuse_archive BEFORE UPDATE OF archived ON asset "
                                          "BEGIN SELECT RAISE(ABORT, 'archive refused'); END"));
    auto failed = new_version(*connection, root(), uid, picked, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 1);
    // The file had to be put back: it is at its picked path again and gone from the asset folder.
    EXPECT_EQ(read_text(picked), "two");
    EXPECT_FALSE(fs::exists(root() / ".图片" / "b.png"));
    EXPECT_FALSE(by_uid(uid)["archived"].get<bool>());

    // The in-place copy is removed the same way.
    auto current = fs::path(first["path"].get<std::string>());
    write_text(current, "edited");
    ASSERT_FALSE(new_version(*connection, root(), uid, current, std::nullopt));
    EXPECT_FALSE(fs::exists(root() / ".图片" / "a (2).png"));
    EXPECT_EQ(read_text(current), "edited");
}

TEST_F(AssetVersionTest, ConcurrentSupersedesLoseNoFile)
{
    auto first = imported("c/a.png", "base");
    auto uid = first["uid"].get<std::string>();
    std::vector<fs::path> picked;
    // All eight files are called same.png and so compete for one target name, while their contents
    // differ so that none is refused as identical.
    for (int i = 0; i < 8; ++i)
        picked.push_back(make_file(fmt::format("c/{}/same.png", i), fmt::format("content {}", i)));
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (auto const& path : picked)
        threads.emplace_back([&, path] {
            // Each thread opens its own connection, so the writers meet in the database and the
            // folder rather than in a shared object.
            auto connection = open_db(*handle, OPEN_READ_WRITE, true);
            // Failures are counted and checked after the join, since a fatal assertion here would
            // only leave the lambda.
            if (!connection || !new_version(*connection, root(), uid, path, std::nullopt))
                failures++;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM asset WHERE replaces <> ''"), 8);
    // Eight new rows and the base make nine paths; a smaller number would mean two rows share one
    // file.
    EXPECT_EQ(scalar("SELECT count(DISTINCT path) FROM asset"), 9);
    std::set<std::string> contents;
    for (auto const& row : call("asset_versions", { { "uid", uid } }))
        contents.insert(read_text(row["path"].get<std::string>()));
    // Nine different texts show that no file was overwritten by another that wanted the same name.
    EXPECT_EQ(contents.size(), 9u);
}

TEST_F(AssetVersionTest, VersionsListOneStepEachWay)
{
    auto a = imported("v/a.png", "A")["uid"].get<std::string>();
    auto b = supersede(a, make_file("v/b.png", "B"))["uid"].get<std::string>();
    auto c = supersede(b, make_file("v/c.png", "C"))["uid"].get<std::string>();
    // The list holds the row itself, the row it replaces and the rows that replace it, older
    // first. For the chain a, b, c, asking for c leaves out a, which is two steps away.
    EXPECT_EQ(version_uids(c), (std::vector { b, c }));
    EXPECT_EQ(version_uids(b), (std::vector { a, b, c }));
    EXPECT_EQ(version_uids(a), (std::vector { a, b }));
    // An unknown uid gives an empty list, not an error.
    EXPECT_EQ(call("asset_versions", { { "uid", "asset:nobody" } }), Json::array());
    auto listed = call("asset_versions", { { "uid", b } });
    EXPECT_TRUE(listed[0]["archived"].get<bool>());
    EXPECT_FALSE(listed[2]["archived"].get<bool>());
}
