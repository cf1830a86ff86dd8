/*
 * Checks how the asset library is listed, counted, filed into folders and cleared of rows whose
 * files are gone. Rows are put straight into the database, which lets each test choose times,
 * sizes, flags and paths exactly; the results are then read mainly through the same commands the
 * app answers. Archived rows are the recurring special case: lists, statistics, folder counts and
 * purging leave them out unless a list asks for them.
 */
#include "assets/Listing.h"
#include "AssetFixture.h"
#include "assets/Folders.h"

#include <map>

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// In add_row the arguments after the path are the creation time, archived, pinned, size in bytes,
// "copy" or "link", and the folder. Without a folder the asset is loose.
class AssetListing : public AssetFixture {
protected:
    // The list's order is kept, so comparing ids checks the sorting as well as the selection.
    std::vector<std::int64_t> ids(Json const& list)
    {
        std::vector<std::int64_t> result;
        for (auto const& asset : list)
            result.push_back(asset["id"].get<std::int64_t>());
        return result;
    }
    // Makes a real file, so that a row pointing to it does not count as missing.
    fs::path present(std::string const& name) { return make_file("lib/" + name, "x"); }
};

} // namespace

TEST_F(AssetListing, EmptyLibrary)
{
    EXPECT_EQ(call("asset_list"), Json::array());
    // Compared as text, so the order of the fields is fixed along with their values.
    EXPECT_EQ(call("asset_stats").dump(),
        R"({"total":0,"bytes":0,"copiedBytes":0,"missing":0,"missingBytes":0,"missingCopiedBytes":0,"byKind":[]})");
    EXPECT_EQ(call("asset_purge_missing"), 0);
    auto folders = call("asset_folder_list");
    // The six system folders are there from the start and are listed even when they hold nothing.
    ASSERT_EQ(folders.size(), 6u);
    std::vector<std::string> kinds;
    for (auto const& folder : folders) {
        kinds.push_back(folder["kind"]);
        EXPECT_EQ(folder["count"], 0);
        EXPECT_EQ(folder["previews"], Json::array());
    }
    EXPECT_EQ(kinds, (std::vector<std::string> { "image", "video", "svg", "audio", "font", "other" }));
    auto first = folders[0];
    // The two times depend on when the test runs, so they are dropped before the exact comparison.
    // The id is filled in from the answer itself.
    first.erase("createdAt");
    first.erase("updatedAt");
    EXPECT_EQ(first.dump(),
        fmt::format(R"({{"id":{},"uid":"folder:kind:image","parentId":null,"name":"image",)"
                    R"("kind":"image","system":true,"count":0,"bytes":0,"folders":0,"previews":[]}})",
            first["id"].get<std::int64_t>()));
    EXPECT_EQ(refusal("asset_get", { { "id", 42 } }), "素材不存在（id=42）");
    EXPECT_EQ(refusal("asset_get", { { "id", -5 } }), "素材不存在（id=-5）");
}

TEST_F(AssetListing, OrderIsPinnedThenNewestCreatedThenHighestId)
{
    auto path = present("a.png").string();
    // Two rows share each creation time, so ties occur and the id has to settle them. Row i gets
    // id i + 1, and only i = 500 has a time of its own, 1000 + 250.
    for (int i = 0; i < 501; ++i)
        add_row("image", path, 1000 + i / 2);
    // This row has the oldest time of all, so only the pin can bring it to the front. It also
    // takes one of the 500 places, leaving 499 of the 501 others: entry k holds id 502 - k.
    auto pinned_old = add_row("image", path, 1, false, true);
    auto list = call("asset_list");
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list[0]["id"], pinned_old);
    EXPECT_EQ(list[1]["id"], 501); // created 1250, the only one
    EXPECT_EQ(list[2]["id"], 500); // created 1249, higher id first
    EXPECT_EQ(list[3]["id"], 499);
    EXPECT_EQ(list[499]["id"], 3); // ids 1 and 2 are the oldest and fall off

    // Editing an old asset does not bring it forward.
    ASSERT_TRUE(raw().execute("UPDATE asset SET updated_at = 99999, title = 'edited' WHERE id = 4"));
    // Id 4 keeps its place second from the end, because the order uses the creation time and not
    // the new updated_at.
    EXPECT_EQ(call("asset_list")[498]["id"], 4);
}

TEST_F(AssetListing, ListWalksItsOrderIndexAndStopsAtItsLimit)
{
    // A large library is listed without sorting all its rows: the list reads an index in its own order (by kind
    // when filtered) and stops after its limit.
    ASSERT_TRUE(raw().execute_batch(
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 4999) "
        "INSERT INTO asset (uid, kind, path, archived, pinned, created_at, updated_at) "
        "SELECT 'asset:n-' || x, CASE x % 3 WHEN 0 THEN 'image' WHEN 1 THEN 'video' ELSE 'font' END, '/a/' || x, "
        "x % 10 = 0, x % 97 = 0, 1000 + x % 700, 1000 + x FROM n"));
    // The list query has two forms, with and without a kind, and each must be served by its own
    // index.
    for (auto const& [by_kind, index] :
        std::vector<std::pair<bool, std::string>> { { false, "idx_asset_order" }, { true, "idx_asset_kind_order" } }) {
        auto plan = raw().prepare("EXPLAIN QUERY PLAN " + asset_list_sql(by_kind));
        ASSERT_TRUE(plan);
        std::string details;
        // Column 3 of SQLite's query plan holds the readable detail. A step that fails ends the
        // loop as well, and the missing index name then fails the check below.
        while (plan->step().value_or(false))
            details += plan->column_text(3).value_or("") + "\n";
        EXPECT_NE(details.find("USING INDEX " + index), std::string::npos) << details;
        // SQLite names a temporary B-tree in the plan when it has to sort rows itself. That would
        // mean reading all matches before the limit applies.
        EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
    }
}

TEST_F(AssetListing, FiltersByKindArchiveAndFolder)
{
    auto path = present("a.png").string();
    auto image_folder = system_folder("image");
    auto live = add_row("image", path, 1, false, false, 0, "copy", image_folder);
    auto archived = add_row("image", path, 2, true, false, 0, "copy", image_folder);
    auto loose = add_row("font", path, 3);
    // The newest comes first, and the archived row is left out by default.
    EXPECT_EQ(ids(call("asset_list")), (std::vector<std::int64_t> { loose, live }));
    EXPECT_EQ(ids(call("asset_list", { { "includeArchived", true } })),
        (std::vector<std::int64_t> { loose, archived, live }));
    // An explicit null means the same as leaving the argument out.
    EXPECT_EQ(ids(call("asset_list", { { "includeArchived", nullptr }, { "kind", nullptr } })),
        (std::vector<std::int64_t> { loose, live }));
    EXPECT_EQ(ids(call("asset_list", { { "kind", "image" }, { "includeArchived", true } })),
        (std::vector<std::int64_t> { archived, live }));
    EXPECT_EQ(call("asset_list", { { "kind", "" } }), Json::array());
    // Kinds are compared exactly, so a different case matches nothing and raises no error.
    EXPECT_EQ(call("asset_list", { { "kind", "IMAGE" } }), Json::array());
    EXPECT_EQ(
        ids(call("asset_list_in_folder", { { "folderId", image_folder } })), (std::vector<std::int64_t> { live }));
    EXPECT_EQ(ids(call("asset_list_in_folder", { { "folderId", image_folder }, { "includeArchived", true } })),
        (std::vector<std::int64_t> { archived, live }));
    // Without a folder id this lists the assets that are in no folder, not the whole library.
    EXPECT_EQ(ids(call("asset_list_in_folder")), (std::vector<std::int64_t> { loose }));
    EXPECT_EQ(ids(call("asset_list_in_folder", { { "kind", "font" } })), (std::vector<std::int64_t> { loose }));
    // An image does exist, but it sits in a folder, so the two filters together leave nothing.
    EXPECT_EQ(call("asset_list_in_folder", { { "kind", "image" } }), Json::array());
    // Asking for one asset by id finds it even when it is archived.
    EXPECT_EQ(call("asset_get", { { "id", archived } })["archived"], true);

    // Ill-typed arguments are refused before the store runs.
    for (auto const& [name, arguments] :
        std::vector<std::pair<char const*, Json>> { { "asset_get", Json::object() }, { "asset_get", { { "id", 1.5 } } },
            { "asset_list", { { "includeArchived", "yes" } } }, { "asset_list", { { "kind", 3 } } } })
        EXPECT_FALSE(refusal(name, arguments).empty()) << name;
}

TEST_F(AssetListing, MissingFilesAreFlaggedCountedAndPurged)
{
    auto kept = present("kept.png");
    // The link itself exists but its target does not, so the check for missing files has to follow
    // links to flag it.
    fs::create_symlink(home.home() / "deleted.png", home.home() / "dangling.png");
    auto ok = add_row("image", kept.string(), 1, false, false, 10, "copy");
    auto dangling = add_row("image", (home.home() / "dangling.png").string(), 2, false, false, 20, "copy");
    auto empty = add_row("other", "", 3, false, false, 30, "link");
    auto link = add_row("video", "/nowhere/v.mp4", 4, false, false, 100, "link");
    auto archived_gone = add_row("image", "/nowhere/old.png", 5, true, false, 1000, "copy");

    auto list = call("asset_list", { { "includeArchived", true } });
    std::map<std::int64_t, bool> missing;
    for (auto const& asset : list)
        missing[asset["id"].get<std::int64_t>()] = asset["missing"].get<bool>();
    EXPECT_EQ(missing,
        (std::map<std::int64_t, bool> {
            { ok, false }, { dangling, true }, { empty, true }, { link, true }, { archived_gone, true } }));
    EXPECT_TRUE(call("asset_get", { { "id", dangling } })["missing"].get<bool>());

    auto stats = call("asset_stats");
    // The archived row is left out of all the sums. Bytes are 10 + 20 + 30 + 100 = 160, of which
    // the copies are 10 + 20. Missing are 20 + 30 + 100 = 150, with only the dangling 20 being a
    // copy.
    EXPECT_EQ(stats["total"], 4);
    EXPECT_EQ(stats["bytes"], 160);
    EXPECT_EQ(stats["copiedBytes"], 30);
    EXPECT_EQ(stats["missing"], 3);
    EXPECT_EQ(stats["missingBytes"], 150);
    EXPECT_EQ(stats["missingCopiedBytes"], 20);
    // The count per kind includes missing files: the two live images are the kept one and the
    // dangling one.
    EXPECT_EQ(stats["byKind"][0].dump(), R"({"kind":"image","count":2,"bytes":30})");
    EXPECT_EQ(stats["byKind"].size(), 3u);

    // Purging removes the three live rows whose files are gone and returns their number. The
    // archived row stays although its file is missing too, so the second purge finds nothing.
    EXPECT_EQ(call("asset_purge_missing"), 3);
    EXPECT_EQ(call("asset_purge_missing"), 0);
    EXPECT_EQ(
        ids(call("asset_list", { { "includeArchived", true } })), (std::vector<std::int64_t> { archived_gone, ok }));
}

TEST_F(AssetListing, FolderPreviewsAndCounts)
{
    auto images = system_folder("image");
    auto audio = system_folder("audio");
    // The audio folder gets no picture or video, so it shows a count of two but no previews.
    add_row("audio", "/a.mp3", 1, false, false, 5, "copy", audio);
    add_row("font", "/f.ttf", 2, false, false, 5, "copy", audio);
    add_row("image", "/archived.png", 9, true, false, 50, "copy", images);
    add_row("image", "/new.png", 5, false, false, 7, "copy", images);
    add_row("video", "/pinned.mp4", 1, false, true, 8, "copy", images);
    add_row("image", "/older.png", 3, false, false, 9, "copy", images);
    add_row("font", "/g.ttf", 10, false, false, 1, "copy", images);
    auto folders = call("asset_folder_list");
    // Previews stop at two, pinned first and then the newest. The font is newer than /new.png but
    // is passed over, the archived image is left out, and /older.png no longer fits.
    EXPECT_EQ(folders[0]["previews"], (Json { "/pinned.mp4", "/new.png" }));
    EXPECT_EQ(folders[0]["count"], 4);
    // The live rows add up to 7 + 8 + 9 + 1 = 25; the archived 50 bytes are not counted.
    EXPECT_EQ(folders[0]["bytes"], 25);
    EXPECT_EQ(folders[3]["previews"], Json::array());
    EXPECT_EQ(folders[3]["count"], 2);

    auto connection = raw();
    auto folder = asset_folder_get(connection, images);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->previews.size(), 2u);
    auto absent = asset_folder_get(connection, 7777);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().to_string(), "文件夹不存在（id=7777）");

    // Target folders: the root, a kind folder, and a user folder an older build left behind.
    auto root_dir = root();
    EXPECT_EQ(asset_target_folder(connection, root_dir, std::nullopt).value(), root_dir);
    // A kind folder maps to a fixed directory below the root, with a leading dot in its name.
    EXPECT_EQ(asset_target_folder(connection, root_dir, audio).value(), root_dir / ".音频");
    ASSERT_TRUE(connection.execute("INSERT INTO asset_folder (uid, name, created_at, updated_at) "
                                   "VALUES ('folder:user', '旅行', 1, 1)"));
    // The row id of the last insert belongs to the connection that made it, so the same connection
    // must be asked.
    auto user = asset_target_folder(connection, root_dir, connection.last_insert_rowid());
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().to_string(), "「旅行」不是系统分类文件夹：素材库只有固定的六个分类，请重建素材库或恢复备份");
}
