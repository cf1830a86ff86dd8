#include "assets/Migrate.h"
#include "AssetFixture.h"
#include "docs/Mirror.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A PNG's first bytes, as a picture saved without its extension would begin.
std::string const PNG_BYTES = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\0');

class AssetMigrateTest : public AssetFixture {
protected:
    std::vector<std::string> migrate()
    {
        std::vector<std::string> lines;
        std::mutex lock;
        asset_store_migrate(*handle, [&](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        });
        return lines;
    }
    fs::path documents() { return home.home() / "Documents"; }
    fs::path old_brand() { return documents() / "Personal Quillstrand"; }
    std::int64_t project(std::string const& folder)
    {
        static int serial = 0;
        auto connection = raw();
        auto name = fmt::format("p{}", ++serial);
        EXPECT_TRUE(connection.execute("INSERT INTO project (uid, name, slug, folder, created_at, updated_at) "
                                       "VALUES (?1, ?2, ?2, ?3, 1, 1)",
            "prj:" + name, name, folder));
        return connection.last_insert_rowid();
    }
    std::string project_folder(std::int64_t id)
    {
        return *raw().query_row(
            "SELECT folder FROM project WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    }
    std::string asset_path(std::int64_t id)
    {
        return *raw().query_row(
            "SELECT path FROM asset WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    }
    static bool any_starts_with(std::vector<std::string> const& lines, std::string_view prefix)
    {
        return std::ranges::any_of(lines, [&](auto const& line) { return line.starts_with(prefix); });
    }
};

} // namespace

TEST_F(AssetMigrateTest, AFreshInstallationGetsTheRootAndTheSixKindFolders)
{
    auto lines = migrate();
    EXPECT_EQ(lines, (std::vector<std::string> { "[assets] 素材目录就绪 " + root().string() }));
    for (auto kind : ASSET_KINDS)
        EXPECT_TRUE(fs::is_directory(root() / std::string(asset_kind_folder(kind)))) << kind;
    // A second launch finds nothing new to do.
    EXPECT_EQ(migrate(), lines);
}

TEST_F(AssetMigrateTest, TheBrandFolderMovesByRenameAndItsProjectsFollow)
{
    write_text((fs::create_directories(old_brand() / "p" / "deep"), old_brand() / "p" / "deep" / "a.md"), "a");
    write_text(old_brand() / "b.md", "b");
    fs::create_symlink("b.md", old_brand() / "link");
    auto inside = project(old_brand().string() + "/p");
    auto itself = project(old_brand().string());
    auto sibling = project(old_brand().string() + " Archive/x");
    auto elsewhere = project("/srv/Personal Quillstrand/p");
    auto lines = migrate();
    auto new_root = user_docs_root();
    EXPECT_TRUE(std::ranges::count(lines,
        fmt::format(
            "[brand] 已改名迁移 {} → {}（复制 2 个文件；旧目录残留：false）", old_brand().string(), new_root.string())))
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(std::ranges::count(lines, "[brand] 项目路径前缀已改 2 行"));
    EXPECT_FALSE(fs::exists(old_brand()));
    EXPECT_EQ(read_text(new_root / "p" / "deep" / "a.md"), "a");
    EXPECT_TRUE(fs::is_symlink(new_root / "link"));
    EXPECT_EQ(project_folder(inside), new_root.string() + "/p");
    EXPECT_EQ(project_folder(itself), new_root.string());
    EXPECT_EQ(project_folder(sibling), old_brand().string() + " Archive/x");
    EXPECT_EQ(project_folder(elsewhere), "/srv/Personal Quillstrand/p");
    // The next launch has nothing to do in this step.
    EXPECT_FALSE(any_starts_with(migrate(), "[brand]"));
}

TEST_F(AssetMigrateTest, BothBrandFoldersAreNeverMerged)
{
    write_text((fs::create_directories(old_brand()), old_brand() / "old.md"), "old");
    write_text((fs::create_directories(user_docs_root()), user_docs_root() / "new.md"), "new");
    auto line = fmt::format(
        "[brand] `{}` 与 `{}` 同时存在：不合并，旧目录原样留着", old_brand().string(), user_docs_root().string());
    for (int launch = 0; launch < 2; ++launch)
        EXPECT_TRUE(std::ranges::count(migrate(), line)) << launch;
    EXPECT_EQ(read_text(old_brand() / "old.md"), "old");
    EXPECT_FALSE(fs::exists(user_docs_root() / "old.md"));
}

TEST_F(AssetMigrateTest, AcrossFileSystemsFilesAreCopiedOneByOne)
{
    // /dev/shm is another file system than the temporary folder: the rename answers EXDEV.
    TempDir shm_parent;
    auto source = fs::path("/dev/shm") / shm_parent.path().filename();
    fs::create_directories(source / "sub");
    write_text(source / "a.txt", "a");
    write_text(source / "sub" / "b.txt", "b");
    std::string invalid_name = "bad-\xff-name";
    write_text(source / invalid_name, "bytes");
    fs::create_symlink("a.txt", source / "link");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    auto target = home.home() / "target";
    fs::create_directories(target);
    write_text(target / "a.txt", "already there");
    auto moved = move_dir_tree(source, target);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, 2);
    EXPECT_EQ(read_text(target / "a.txt"), "already there");
    EXPECT_EQ(read_text(source / "a.txt"), "a");
    EXPECT_EQ(read_text(target / "sub" / "b.txt"), "b");
    EXPECT_EQ(read_text(target / invalid_name), "bytes");
    EXPECT_FALSE(fs::exists(source / "sub"));
    EXPECT_TRUE(fs::is_symlink(source / "link"));
    EXPECT_TRUE(fs::exists(source / "pipe"));
    fs::remove_all(source);
}

TEST_F(AssetMigrateTest, TheOldDocumentMirrorMovesWithoutReplacingAnything)
{
    auto legacy = *legacy_docs_mirror_dir(*handle);
    write_text((fs::create_directories(legacy / "folder"), legacy / "folder" / "x.md"), "old x");
    write_text(legacy / "same.md", "old same");
    write_text((fs::create_directories(user_docs_root()), user_docs_root() / "same.md"), "new same");
    auto lines = migrate();
    EXPECT_TRUE(std::ranges::count(lines,
        fmt::format("[docs] 旧镜像目录已迁移到 {}（复制 1 个文件；旧目录残留：true）", user_docs_root().string())))
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(read_text(user_docs_root() / "folder" / "x.md"), "old x");
    EXPECT_EQ(read_text(user_docs_root() / "same.md"), "new same");
    EXPECT_EQ(read_text(legacy / "same.md"), "old same");
}

TEST_F(AssetMigrateTest, DoubleDotFoldersBecomeKindFolders)
{
    auto double_dot = root() / "..图片";
    write_text((fs::create_directories(double_dot), double_dot / "a.png"), "a");
    auto inside = add_row("image", (double_dot / "a.png").string(), 1);
    auto lookalike = add_row("image", (root() / "..图片 copy" / "b.png").string(), 1);
    migrate();
    EXPECT_FALSE(fs::exists(double_dot));
    EXPECT_EQ(read_text(root() / ".图片" / "a.png"), "a");
    EXPECT_EQ(asset_path(inside), (root() / ".图片" / "a.png").string());
    EXPECT_EQ(asset_path(lookalike), (root() / "..图片 copy" / "b.png").string());
}

TEST_F(AssetMigrateTest, AFailingRewriteRenamesTheDoubleDotFolderBack)
{
    auto double_dot = root() / "..视频";
    write_text((fs::create_directories(double_dot), double_dot / "v.mp4"), "v");
    auto inside = add_row("video", (double_dot / "v.mp4").string(), 1);
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER refuse_path BEFORE UPDATE OF path ON asset "
                                    "BEGIN SELECT RAISE(ABORT, 'path refused'); END"));
    auto lines = migrate();
    EXPECT_TRUE(any_starts_with(lines, "[assets] 建素材目录失败（导入时会补建）："))
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_FALSE(any_starts_with(lines, "[assets] 素材目录就绪"));
    EXPECT_EQ(read_text(double_dot / "v.mp4"), "v");
    EXPECT_FALSE(fs::exists(root() / ".视频"));
    EXPECT_EQ(asset_path(inside), (double_dot / "v.mp4").string());
    // Once the database takes the rewrite, the next launch does the step.
    ASSERT_TRUE(raw().execute_batch("DROP TRIGGER refuse_path"));
    migrate();
    EXPECT_EQ(asset_path(inside), (root() / ".视频" / "v.mp4").string());
}

TEST_F(AssetMigrateTest, ExtensionLessCopiesAreRepaired)
{
    fs::create_directories(root());
    write_text(root() / "scan", PNG_BYTES);
    write_text(root() / "notes", "plain text");
    write_text(root() / "archived", PNG_BYTES);
    write_text(root() / "linked", PNG_BYTES);
    auto outside = make_file("elsewhere/outside", PNG_BYTES);
    auto scan = add_row("other", (root() / "scan").string(), 1);
    auto notes = add_row("other", (root() / "notes").string(), 1);
    auto archived = add_row("other", (root() / "archived").string(), 1, true);
    auto linked = add_row("other", (root() / "linked").string(), 1, false, false, 0, "link");
    auto far = add_row("other", outside.string(), 1);
    auto lines = migrate();
    EXPECT_TRUE(std::ranges::count(lines, "[assets] 扶正了 1 条没有后缀的老素材"))
        << fmt::format("{}", fmt::join(lines, "\n"));
    auto repaired = call("asset_get", { { "id", scan } });
    EXPECT_EQ(repaired["path"], (root() / ".图片" / "scan.png").string());
    EXPECT_EQ(repaired["kind"], "image");
    EXPECT_EQ(repaired["folderId"], system_folder("image"));
    EXPECT_GT(repaired["updatedAt"].get<std::int64_t>(), 1);
    EXPECT_EQ(read_text(root() / ".图片" / "scan.png"), PNG_BYTES);
    for (auto [id, path] : { std::pair { notes, root() / "notes" }, std::pair { archived, root() / "archived" },
             std::pair { linked, root() / "linked" }, std::pair { far, outside } }) {
        EXPECT_EQ(asset_path(id), path.string());
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // A FIFO in place of a file is skipped, never waited on.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    auto pipe = add_row("other", (root() / "pipe").string(), 1);
    EXPECT_FALSE(any_starts_with(migrate(), "[assets] 扶正了"));
    EXPECT_EQ(asset_path(pipe), (root() / "pipe").string());
}

TEST_F(AssetMigrateTest, TheProjectsStepRunsTheZoneMigration)
{
    auto folder = home.home() / "Projects" / "old";
    fs::create_directories(folder / "01-概览");
    project(folder.string());
    auto lines = migrate();
    EXPECT_TRUE(std::ranges::count(lines, "[projects] 分区迁移：1 处")) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(fs::is_directory(folder / "01-立项"));
}

TEST_F(AssetMigrateTest, TheThreadRunsBesideImportsWithoutLoss)
{
    fs::create_directories(root());
    for (int i = 0; i < 30; ++i) {
        write_text(root() / fmt::format("old{}", i), PNG_BYTES + std::to_string(i));
        add_row("other", (root() / fmt::format("old{}", i)).string(), 1);
    }
    std::vector<fs::path> sources;
    for (int i = 0; i < 30; ++i)
        sources.push_back(make_file(fmt::format("in/old{}.png", i), fmt::format("import {}", i)));
    std::thread migration([&] { migrate(); });
    std::atomic<int> failures { 0 };
    for (auto const& source : sources) {
        auto connection = open_db(*handle, OPEN_READ_WRITE, true);
        AssetImport request;
        request.path = source.string();
        request.storage = "copy";
        if (!connection || !import_into(*connection, root(), request))
            failures++;
    }
    migration.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 60);
    EXPECT_EQ(scalar("SELECT count(DISTINCT path) FROM asset"), 60);
    auto rows = raw().query_all("SELECT path FROM asset", [](Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(rows);
    for (auto const& path : *rows)
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(scalar("SELECT count(*) FROM asset WHERE kind = 'other'"), 0);
}

TEST_F(AssetMigrateTest, WildcardCharactersInTheOldPathMatchOnlyThemselves)
{
    // A home whose path holds "%" and "_": a LIKE pattern would also take the look-alike folder.
    auto odd_home = home.home() / "a%_b";
    fs::create_directories(odd_home / "Documents" / "Personal Quillstrand");
    ScopedEnv env;
    env.set("HOME", odd_home.string());
    auto old_folder = odd_home / "Documents" / "Personal Quillstrand";
    auto inside = project(old_folder.string() + "/p");
    auto lookalike = project((home.home() / "aXYZb" / "Documents" / "Personal Quillstrand" / "p").string());
    auto lines = migrate();
    EXPECT_TRUE(std::ranges::count(lines, "[brand] 项目路径前缀已改 1 行"))
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(project_folder(inside), (odd_home / "Documents" / "velmorune" / "p").string());
    EXPECT_EQ(project_folder(lookalike), (home.home() / "aXYZb" / "Documents" / "Personal Quillstrand" / "p").string());
}

TEST(AssetFeature, TheMigrationsStartBeforeTheCredentialLine)
{
    auto feature = assets_feature();
    ASSERT_EQ(feature.background_services.size(), 1u);
    EXPECT_EQ(feature.background_services[0].name, "asset-store-migrate");
    EXPECT_TRUE(feature.background_services[0].before_credential_line);
    EXPECT_FALSE(feature.background_services[0].normal_mode_only);
}
