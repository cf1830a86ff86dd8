#include "AssetFixture.h"
#include "assets/Editing.h"
#include "commands_decl/Gates.h"
#include "common/Crypto.h"
#include "storage/Database.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

AssetImport plain_import(fs::path const& path)
{
    AssetImport request;
    request.path = path.string();
    request.storage = "copy";
    return request;
}

class AssetImportTest : public AssetFixture {
protected:
    Json import(fs::path const& path, Json extra = Json::object())
    {
        extra["path"] = path.string();
        return call("asset_import", extra);
    }
    // Runs the store directly on a connection of its own, as each blocking task does.
    DbResult<AssetImportResult> import_on_own_connection(fs::path const& path)
    {
        auto connection = open_db(*handle, OPEN_READ_WRITE, true);
        if (!connection)
            return std::unexpected(connection.error());
        return import_into(*connection, root(), plain_import(path));
    }
};

} // namespace

TEST_F(AssetImportTest, MovesTheFileIntoItsKindFolderAndRecordsIt)
{
    auto source = make_file("Pictures/photo.final.PNG", "png bytes");
    auto answer = import(source, { { "title", "  " }, { "tags", " a,b " }, { "license", " CC0 " } });
    auto const& asset = answer["asset"];
    auto destination = root() / ".图片" / "photo.final.PNG";
    EXPECT_FALSE(answer["deduped"].get<bool>());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_text(destination), "png bytes");
    EXPECT_EQ(asset["path"], destination.string());
    EXPECT_EQ(asset["title"], "photo.final");
    EXPECT_EQ(asset["kind"], "image");
    EXPECT_EQ(asset["tags"], "a,b");
    EXPECT_EQ(asset["license"], "CC0");
    EXPECT_EQ(asset["hash"], sha256_hex("png bytes"));
    EXPECT_EQ(asset["folderId"], system_folder("image"));
    EXPECT_EQ(asset["uid"].get<std::string>().size(), 6u + 36u);

    // Key order of the answer and of the record, byte for byte.
    auto keys = [](Json const& object) {
        std::string joined;
        for (auto const& [key, value] : object.items())
            joined += key + ",";
        return joined;
    };
    EXPECT_EQ(keys(answer), "asset,deduped,");
    EXPECT_EQ(keys(asset),
        "id,uid,kind,title,path,storage,origin,license,author,version,replaces,archived,pinned,"
        "hash,bytes,tags,note,createdAt,updatedAt,folderId,missing,");
    EXPECT_EQ(asset["storage"], "copy");
    EXPECT_EQ(asset["version"], 1);
    EXPECT_EQ(asset["bytes"], 9);
    EXPECT_EQ(asset["createdAt"], asset["updatedAt"]);

    // A second file of the same name takes the next free name; a dotfile keeps its whole name as title.
    auto second = import(make_file("other/photo.final.PNG", "other bytes"));
    EXPECT_EQ(second["asset"]["path"], (root() / ".图片" / "photo.final (2).PNG").string());
    EXPECT_EQ(import(make_file(".bashrc", "rc"))["asset"]["title"], ".bashrc");
}

TEST_F(AssetImportTest, DuplicatesAnswerTheLowestLiveRowAndLeaveTheSource)
{
    auto first = import(make_file("a.png", "same"))["asset"];
    // An older row sharing the hash but archived, and a later live one: the lowest live id wins.
    auto hash = sha256_hex("same");
    add_row("image", "/nowhere/x.png", 1, true, false, 4, "copy", std::nullopt, hash);
    add_row("image", "/nowhere/y.png", 1, false, false, 4, "copy", std::nullopt, hash);
    auto again = make_file("b.png", "same");
    auto answer = import(again);
    EXPECT_TRUE(answer["deduped"].get<bool>());
    EXPECT_EQ(answer["asset"]["id"], first["id"]);
    EXPECT_FALSE(answer["asset"]["missing"].get<bool>());
    EXPECT_EQ(read_text(again), "same");
    EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 3);

    // The duplicate's own file gone: still the duplicate, now missing.
    fs::remove(first["path"].get<std::string>());
    answer = import(again);
    EXPECT_TRUE(answer["deduped"].get<bool>());
    EXPECT_TRUE(answer["asset"]["missing"].get<bool>());

    // Only archived rows share the content: a new row.
    ASSERT_TRUE(raw().execute("UPDATE asset SET archived = 1"));
    answer = import(again);
    EXPECT_FALSE(answer["deduped"].get<bool>());
    EXPECT_FALSE(fs::exists(again));
}

TEST_F(AssetImportTest, RefusalsComeInTheirOrder)
{
    auto folder = home.home() / "folder.png";
    fs::create_directories(folder);
    auto fifo = home.home() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(home.home() / "gone.png", home.home() / "dangling.png");
    auto file = make_file("x.png", "x");
    struct Case {
        Json arguments;
        std::string expected;
    };
    Case const cases[] = {
        { { { "path", "~/nothing.png" }, { "storage", "link" } },
            "找不到这个文件：" + (home.home() / "nothing.png").string() },
        { { { "path", folder.string() } }, "找不到这个文件：" + folder.string() },
        { { { "path", fifo.string() } }, "找不到这个文件：" + fifo.string() },
        { { { "path", "dangling.png" } }, "找不到这个文件：" + (home.home() / "dangling.png").string() },
        { { { "path", file.string() }, { "storage", "link" } }, "未知的存放方式「link」：素材导入现在只支持移动" },
        { { { "path", file.string() }, { "storage", "" } }, "未知的存放方式「」：素材导入现在只支持移动" },
        { { { "path", file.string() }, { "storage", "MOVE" } }, "未知的存放方式「MOVE」：素材导入现在只支持移动" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("asset_import", c.arguments), c.expected) << c.arguments.dump();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 0);

    // "move" does what "copy" does; "~/" names the home folder; a link is followed to its file.
    fs::create_symlink(file, home.home() / "link.png");
    auto moved = call("asset_import", { { "path", "~/link.png" }, { "storage", "move" } });
    EXPECT_EQ(moved["asset"]["storage"], "copy");
    EXPECT_FALSE(fs::exists(file));

    // No system folder for the kind: nothing moves.
    ASSERT_TRUE(raw().execute("UPDATE asset SET folder_id = NULL"));
    ASSERT_TRUE(raw().execute("DELETE FROM asset_folder WHERE kind = 'font'"));
    auto font = make_file("f.ttf", "font");
    EXPECT_EQ(refusal("asset_import", { { "path", font.string() } }),
        "库里缺少「.字体」分类文件夹，无法导入：请重启应用让迁移补建");
    EXPECT_TRUE(fs::exists(font));
}

TEST_F(AssetImportTest, GuestScopeIsRefusedBeforeAnyWork)
{
    set_active_account_id(std::nullopt);
    auto file = make_file("a.png", "a");
    for (auto const& [name, arguments] : std::vector<std::pair<char const*, Json>> {
             { "asset_import", { { "path", file.string() } } }, { "asset_root", Json::object() },
             { "asset_list", Json::object() }, { "asset_list_in_folder", Json::object() },
             { "asset_folder_list", Json::object() }, { "asset_get", { { "id", 1 } } },
             { "asset_stats", Json::object() }, { "asset_purge_missing", Json::object() } })
        EXPECT_EQ(refusal(name, arguments), NOT_SIGNED_IN) << name;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(root()));
    // The path test and the scan need no sign-in.
    EXPECT_EQ(call("asset_path_kind", { { "path", file.string() } }), "file");
}

TEST_F(AssetImportTest, AFailingInsertPutsTheFileBack)
{
    auto source = make_file("keep.png", "keep");
    auto connection = open_db(*handle, OPEN_READ_WRITE, false);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("PRAGMA query_only = 1"));
    auto failed = import_into(*connection, root(), plain_import(source));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Sqlite);
    EXPECT_EQ(read_text(source), "keep");
    EXPECT_TRUE(fs::is_empty(root() / ".图片"));
}

TEST_F(AssetImportTest, ConcurrentImportsNeverReplaceOrDoubleAFile)
{
    // Sixteen contents under one name: sixteen rows and sixteen whole files.
    std::vector<fs::path> sources;
    for (int i = 0; i < 16; ++i)
        sources.push_back(make_file("d" + std::to_string(i) + "/same.png", "content " + std::to_string(i)));
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (auto const& source : sources)
        threads.emplace_back([&, source] {
            if (!import_on_own_connection(source))
                failures++;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar("SELECT count(DISTINCT path) FROM asset"), 16);
    std::set<std::string> contents;
    for (auto const& entry : fs::directory_iterator(root() / ".图片"))
        contents.insert(read_text(entry.path()));
    EXPECT_EQ(contents.size(), 16u);

    // Eight copies of one content: one row, seven answered as duplicates with their sources in place.
    std::vector<fs::path> copies;
    for (int i = 0; i < 8; ++i)
        copies.push_back(make_file("e" + std::to_string(i) + "/one.png", "one content"));
    std::atomic<int> deduped { 0 };
    threads.clear();
    for (auto const& copy : copies)
        threads.emplace_back([&, copy] {
            auto result = import_on_own_connection(copy);
            if (!result)
                failures++;
            else if (result->deduped)
                deduped++;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(deduped.load(), 7);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM asset WHERE hash = '{}'", sha256_hex("one content"))), 1);
    int left = 0;
    for (auto const& copy : copies)
        left += fs::exists(copy) ? 1 : 0;
    EXPECT_EQ(left, 7);
}

TEST_F(AssetImportTest, DuplicateLookupUsesTheHashIndex)
{
    auto plan = raw().prepare(fmt::format(
        "EXPLAIN QUERY PLAN SELECT {} FROM asset WHERE hash = ?1 AND hash <> '' AND archived = 0 ORDER BY id ASC "
        "LIMIT 1",
        ASSET_COLUMNS));
    ASSERT_TRUE(plan);
    std::string details;
    while (plan->step().value_or(false))
        details += plan->column_text(3).value_or("") + "\n";
    EXPECT_NE(details.find("idx_asset_hash"), std::string::npos) << details;
}

namespace {

// SQLite's virtual machine steps of every statement a connection finished while `work` ran: the work of the
// statements, counted without a clock.
template<typename Work>
std::int64_t statement_steps(Connection& connection, Work work)
{
    std::int64_t steps = 0;
    sqlite3_trace_v2(
        connection.raw(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* total, void* statement, void*) {
            *static_cast<std::int64_t*>(total)
                += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
            return 0;
        },
        &steps);
    work();
    sqlite3_trace_v2(connection.raw(), 0, nullptr, nullptr);
    return steps;
}

} // namespace

TEST_F(AssetImportTest, EachWriterDoesTheSameWorkInASmallAndALargeLibrary)
{
    // Every writer that places a file finds its kind folder; none may read the assets the folder already holds (the
    // folder views' figures do), or each import slows as the library grows.
    auto connection = open_db(*handle, OPEN_READ_WRITE, true);
    ASSERT_TRUE(connection);
    auto image_folder = system_folder("image");
    auto fill = [&](int rows) {
        ASSERT_TRUE(raw().execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?1)"
            " INSERT INTO asset (uid, kind, title, path, storage, hash, bytes, created_at, updated_at, folder_id)"
            " SELECT 'asset:filled-' || ?2 || '-' || x, 'image', 't', '/nowhere/' || x, 'copy',"
            "        printf('%064x', ?2 * 100000 + x), x, x, x, ?3 FROM n",
            rows, rows, image_folder));
    };
    int serial = 0;
    // Each writer arranges what it needs, then answers the steps of its own statements alone.
    struct Writer {
        char const* name;
        std::function<std::int64_t()> run;
    };
    auto imported = [&](std::string const& stem) {
        ++serial;
        auto source = make_file(fmt::format("in/{}-{}.png", stem, serial), fmt::format("{} {}", stem, serial));
        auto result = import_into(*connection, root(), plain_import(source));
        EXPECT_TRUE(result) << result.error().to_string();
        return result ? result->asset : AssetRecord {};
    };
    std::vector<Writer> const writers = {
        { "import",
            [&] {
                auto source = make_file(fmt::format("in/picture-{}.png", ++serial), fmt::format("png {}", serial));
                return statement_steps(
                    *connection, [&] { EXPECT_TRUE(import_into(*connection, root(), plain_import(source))); });
            } },
        { "move into its kind folder",
            [&] {
                auto asset = imported("moved");
                EXPECT_TRUE(move_asset(*connection, root(), asset.id, std::nullopt));
                return statement_steps(
                    *connection, [&] { EXPECT_TRUE(move_asset(*connection, root(), asset.id, image_folder)); });
            } },
        { "new version",
            [&] {
                auto asset = imported("versioned");
                auto next = make_file(fmt::format("in/versioned-{}-2.png", serial), fmt::format("v2 {}", serial));
                return statement_steps(
                    *connection, [&] { EXPECT_TRUE(new_version(*connection, root(), asset.uid, next, std::nullopt)); });
            } },
    };
    fill(10);
    std::vector<std::int64_t> small;
    for (auto const& writer : writers)
        small.push_back(writer.run());
    fill(5'000);
    for (std::size_t index = 0; index < writers.size(); ++index) {
        auto large = writers[index].run();
        EXPECT_GT(small[index], 0) << writers[index].name;
        // A B-tree one level deeper costs a few steps; reading the folder's assets would cost thousands.
        EXPECT_LT(large, small[index] + 200) << writers[index].name << ": " << small[index] << " steps, then " << large;
    }
}
