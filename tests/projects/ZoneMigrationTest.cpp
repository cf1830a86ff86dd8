#include "projects/ZoneMigration.h"
#include "common/Files.h"
#include "common/Json.h"
#include "data_scope/Commands.h"
#include "data_scope/DataScope.h"
#include "data_scope/ScopeSwitch.h"
#include "lib/TestBridge.h"
#include "projects/Commands.h"
#include "projects/Store.h"
#include "storage/Migrations.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class ZoneMigration : public CommandFixture {
protected:
    ZoneMigration()
        : CommandFixture({ register_projects_commands })
    {
    }

    // A project row whose folder is `name` under the test's folder (created empty).
    fs::path project(std::string const& name, bool make = true)
    {
        auto folder = dir.path() / "Projects" / name;
        if (make)
            fs::create_directories(folder);
        EXPECT_TRUE(raw().execute("INSERT INTO project (uid, name, slug, folder, created_at, updated_at) "
                                  "VALUES (?1, ?2, ?2, ?3, 1, 1)",
            "prj:" + name, name, folder.string()));
        return folder;
    }
    std::int64_t migrate() { return *migrate_project_zones(raw()); }
    // "name" of every entry of a folder, sorted.
    static std::set<std::string> entries(fs::path const& folder)
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    static Json log_of(fs::path const& folder) { return *parse_json_strict(read_text(folder / ZONE_MIGRATION_LOG)); }
};

std::set<std::string> with_zones(std::set<std::string> names)
{
    for (auto const& zone : ZONES)
        names.insert(zone.id);
    return names;
}

} // namespace

TEST_F(ZoneMigration, OldZonesRenameThenMerge)
{
    ScopedTimeZone zone("Asia/Shanghai");
    auto folder = project("网站改版");
    write_text(folder / "03-文档" / "a.md", "文档区的 a");
    write_text(folder / "04-素材" / "a.md", "素材区的 a");
    write_text(folder / "04-素材" / "a.tar.gz", "包");
    write_text(folder / "04-素材" / ".hidden", "隐");
    write_text(folder / "04-素材" / "notes" / "n.txt", "笔记");
    write_text(folder / "03-文档" / "a.tar.gz", "旧包");
    write_text(folder / "03-文档" / ".hidden", "旧隐");
    write_text(folder / "03-文档" / "notes", "一个文件");

    EXPECT_EQ(migrate(), 2);
    auto zone_folder = folder / "03-执行";
    EXPECT_EQ(entries(folder), with_zones({ ZONE_MIGRATION_LOG }));
    EXPECT_EQ(entries(zone_folder),
        (std::set<std::string> {
            "a.md", "a (2).md", "a.tar.gz", "a.tar (2).gz", ".hidden", ".hidden (2)", "notes", "notes (2)" }));
    EXPECT_EQ(read_text(zone_folder / "a.md"), "文档区的 a");
    EXPECT_EQ(read_text(zone_folder / "a (2).md"), "素材区的 a");
    EXPECT_EQ(read_text(zone_folder / "notes (2)" / "n.txt"), "笔记");

    auto text = read_text(folder / ZONE_MIGRATION_LOG);
    EXPECT_NE(text.back(), '\n');
    auto log = *parse_json_strict(text);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["action"], "rename");
    EXPECT_EQ(log[0]["from"], "03-文档");
    EXPECT_EQ(log[0]["to"], "03-执行");
    EXPECT_EQ(log[0]["moved"], Json::array());
    EXPECT_EQ(log[1]["action"], "merge");
    EXPECT_EQ(log[1]["from"], "04-素材");
    EXPECT_EQ(log[1]["moved"].size(), 4u);
    std::vector<std::string> keys;
    for (auto const& item : log[1].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "action", "at", "from", "moved", "to" }));
    EXPECT_TRUE(log[0]["at"].get<std::string>().ends_with("+08:00")) << log[0]["at"];
    EXPECT_EQ(log[0]["at"], log[1]["at"]);
    EXPECT_EQ(text.substr(0, 6), "[\n  {\n");

    // Nothing left to do: no count, the log byte for byte as it was.
    EXPECT_EQ(migrate(), 0);
    EXPECT_EQ(read_text(folder / ZONE_MIGRATION_LOG), text);
}

// Where the file system refuses the no-replace flag, folders still rename and merge, never over one another.
TEST_F(ZoneMigration, WithoutTheNoReplaceFlagFoldersStillMove)
{
    struct Unsupported {
        Unsupported() { set_rename_no_replace_unsupported_for_testing(true); }
        ~Unsupported() { set_rename_no_replace_unsupported_for_testing(false); }
    } unsupported;
    auto folder = project("no-flag");
    write_text(folder / "03-文档" / "a.md", "文档区的 a");
    write_text(folder / "04-素材" / "a.md", "素材区的 a");
    write_text(folder / "04-素材" / "notes" / "n.txt", "笔记");
    write_text(folder / "03-文档" / "notes" / "m.txt", "旧笔记");
    EXPECT_EQ(migrate(), 2);
    auto zone_folder = folder / "03-执行";
    EXPECT_EQ(entries(folder), with_zones({ ZONE_MIGRATION_LOG }));
    EXPECT_EQ(entries(zone_folder), (std::set<std::string> { "a.md", "a (2).md", "notes", "notes (2)" }));
    EXPECT_EQ(read_text(zone_folder / "a.md"), "文档区的 a");
    EXPECT_EQ(read_text(zone_folder / "a (2).md"), "素材区的 a");
    EXPECT_EQ(read_text(zone_folder / "notes" / "m.txt"), "旧笔记");
    EXPECT_EQ(read_text(zone_folder / "notes (2)" / "n.txt"), "笔记");
}

TEST_F(ZoneMigration, EnglishLabelsAndSingleRenames)
{
    ScopedTimeZone zone("UTC");
    auto labelled = project("labelled");
    write_text(labelled / "02 · Planning" / "notes" / "x.md", "x");
    write_text(labelled / "02 · Planning" / "plan.md", "p");
    write_text(labelled / "02-规划" / "notes" / "y.md", "y");
    auto single = project("single");
    write_text(single / "05-产出" / "result.pdf", "pdf");
    auto documents = raw();
    ASSERT_TRUE(documents.execute("INSERT INTO document (uid, title, folder, created_at, updated_at, rev) VALUES "
                                  "('doc:1', 'a', '03 · Execution', 1, 7, 4), ('doc:2', 'b', '草稿', 1, 7, 4), "
                                  "('doc:3', 'c', '03 · Execution ', 1, 7, 4)"));

    EXPECT_EQ(migrate(), 3); // one merge, one rename, one document
    EXPECT_FALSE(fs::exists(labelled / "02 · Planning"));
    EXPECT_EQ(entries(labelled / "02-规划"), (std::set<std::string> { "notes", "notes (2)", "plan.md" }));
    EXPECT_EQ(entries(single), with_zones({ ZONE_MIGRATION_LOG }));
    EXPECT_EQ(read_text(single / "04-交付" / "result.pdf"), "pdf");
    EXPECT_TRUE(log_of(single)[0]["at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(scalar("SELECT count(*) FROM document WHERE folder = '03-执行' AND rev = 4 AND updated_at = 7"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM document WHERE folder = '03 · Execution '"), 1);
}

TEST_F(ZoneMigration, MissingFoldersAndBadLogs)
{
    project("", false);
    auto gone = project("gone", false);
    auto object_log = project("object-log");
    auto garbage_log = project("garbage-log");
    auto huge_log = project("huge-log");
    auto kept_log = project("kept-log");
    write_text(object_log / ZONE_MIGRATION_LOG, R"({"action":"rename"})");
    write_text(garbage_log / ZONE_MIGRATION_LOG, "\xff\xfe not json [");
    write_text(huge_log / ZONE_MIGRATION_LOG, "[" + std::string(9 * 1024 * 1024, ' ') + "]");
    write_text(kept_log / ZONE_MIGRATION_LOG, R"([{"earlier":true}])");
    for (auto const& folder : { object_log, garbage_log, huge_log, kept_log })
        fs::create_directories(folder / "01-概览");

    StderrCapture capture;
    capture.start();
    EXPECT_EQ(migrate(), 4);
    EXPECT_EQ(capture.stop(), "");
    EXPECT_FALSE(fs::exists(gone));
    for (auto const& folder : { object_log, garbage_log, huge_log }) {
        auto log = log_of(folder);
        ASSERT_EQ(log.size(), 1u) << folder;
        EXPECT_EQ(log[0]["from"], "01-概览");
    }
    auto kept = log_of(kept_log);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], Json::parse(R"({"earlier":true})"));
}

TEST_F(ZoneMigration, WhatUsersDropIntoZones)
{
    auto folder = project("dropped");
    auto outside = dir.path() / "outside";
    write_text(outside / "secret.txt", "不动");
    fs::create_directories(folder / "04-素材");
    fs::create_directories(folder / "03-执行");
    fs::create_directory_symlink(outside, folder / "04-素材" / "link");
    fs::create_directory_symlink(outside, folder / "03-执行" / "link");
    std::string odd_name = "\xff\xfe.md";
    write_text(folder / "04-素材" / odd_name, "odd");
    write_text(folder / "03-执行" / odd_name, "odd too");
    std::string long_name(246, 'n');
    long_name += ".txt"; // 250 bytes: its clash name still fits
    write_text(folder / "04-素材" / long_name, "long");
    write_text(folder / "03-执行" / long_name, "long too");

    EXPECT_EQ(migrate(), 1);
    auto zone_folder = folder / "03-执行";
    EXPECT_TRUE(fs::is_symlink(zone_folder / "link (2)"));
    EXPECT_EQ(fs::read_symlink(zone_folder / "link (2)"), outside);
    EXPECT_EQ(entries(outside), (std::set<std::string> { "secret.txt" }));
    EXPECT_EQ(read_text(zone_folder / "\xff\xfe (2).md"), "odd");
    EXPECT_EQ(read_text(zone_folder / (std::string(246, 'n') + " (2).txt")), "long");
    auto moved = log_of(folder)[0]["moved"];
    EXPECT_NE(std::find(moved.begin(), moved.end(), Json("\uFFFD\uFFFD (2).md")), moved.end()) << moved.dump();
}

TEST_F(ZoneMigration, AFolderThatCannotBeMergedIsSkippedAndRetried)
{
    auto folder = project("too-long");
    std::string long_name(253, 'm'); // its clash name would pass the file-name limit
    write_text(folder / "04-素材" / long_name, "new");
    write_text(folder / "03-执行" / long_name, "old");
    auto full = project("all-taken");
    write_text(full / "04-素材" / "x.md", "new");
    write_text(full / "03-执行" / "x.md", "old");
    for (int number = 2; number <= 999; ++number)
        write_text(full / "03-执行" / fmt::format("x ({}).md", number), "old");
    auto fine = project("fine");
    fs::create_directories(fine / "01-概览");

    StderrCapture capture;
    capture.start();
    EXPECT_EQ(migrate(), 1);
    auto lines = capture.stop();
    EXPECT_NE(lines.find(fmt::format("[projects] 分区迁移跳过 {}：文件错误：", folder.string())), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(fmt::format("[projects] 分区迁移跳过 {}：文件错误：", full.string())), std::string::npos)
        << lines;
    for (auto const& skipped : { folder, full }) {
        EXPECT_TRUE(fs::exists(skipped / "04-素材")) << skipped;
        EXPECT_FALSE(fs::exists(skipped / ZONE_MIGRATION_LOG)) << skipped;
        EXPECT_FALSE(fs::exists(skipped / "99-归档")) << skipped;
    }
    EXPECT_EQ(read_text(full / "03-执行" / "x.md"), "old");
    EXPECT_EQ(read_text(full / "04-素材" / "x.md"), "new");

    // Once there is room, the next run finishes the merge.
    fs::remove(full / "03-执行" / "x (500).md");
    EXPECT_EQ(migrate(), 1);
    EXPECT_EQ(read_text(full / "03-执行" / "x (500).md"), "new");
}

TEST_F(ZoneMigration, RunsAfterAScopeSwitch)
{
    auto folder = project("switched");
    fs::create_directories(folder / "02-计划");
    auto hook = projects_feature().after_scope_switch;
    ASSERT_TRUE(hook);
    StderrCapture capture;
    capture.start();
    hook(raw(), "acct9");
    EXPECT_EQ(capture.stop(), "[projects] 账号 acct9 分区迁移：1 处\n");
    EXPECT_TRUE(fs::is_directory(folder / "02-规划"));
    capture.start();
    hook(raw(), "acct9");
    EXPECT_EQ(capture.stop(), "");
}

// A real switch into an account whose project folder still has old zone names.
TEST(ZoneMigrationOnScopeSwitch, SwitchingIntoAnAccountMigratesItsFolders)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    auto data_root = home.home() / ".local/share/com.brackenfel.quillstrand";
    auto account_db = data_root / "accounts" / "u1" / "quillstrand.db";
    fs::create_directories(account_db.parent_path());
    auto project_folder = home.home() / "old-project";
    fs::create_directories(project_folder / "05-产出");
    {
        DbHandle account(account_db.string());
        ASSERT_TRUE(migrate_db(account));
        auto connection = *open_db(account, OPEN_READ_WRITE, false);
        ASSERT_TRUE(connection.execute("INSERT INTO project (uid, name, slug, folder, created_at, updated_at) "
                                       "VALUES ('prj:old', '旧项目', '旧项目', ?1, 1, 1)",
            project_folder.string()));
    }

    App app;
    auto services = std::make_shared<ScopeSwitchServices>();
    *services = { [](DbHandle const& handle) { return migrate_db(handle); },
        [] { return std::optional<std::string>("u1"); }, { projects_feature().after_scope_switch } };
    app.manage(services);
    auto handle = std::make_shared<DbHandle>((data_root / "quillstrand.db").string());
    app.manage(handle);
    CommandRegistry registry;
    register_data_scope_commands(registry);
    TestBridge bridge { app, registry };

    StderrCapture capture;
    capture.start();
    auto switched = bridge.call("account_scope_activate", { { "accountId", "u1" }, { "adoptLegacy", false } });
    auto lines = capture.stop();
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_NE(lines.find("[projects] 账号 u1 分区迁移：1 处\n"), std::string::npos) << lines;
    EXPECT_TRUE(fs::is_directory(project_folder / "04-交付"));
    EXPECT_FALSE(fs::exists(project_folder / "05-产出"));
    set_active_account_id(std::nullopt);
}
