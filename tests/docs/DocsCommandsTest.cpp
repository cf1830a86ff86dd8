#include "commands_decl/Gates.h"
#include "common/Crypto.h"
#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "docs/Commands.h"
#include "docs/Mirror.h"
#include "platform/Opener.h"
#include "support/CommandFixture.h"

#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t FIXED_NOW = 1'765'000'000'123;

void register_with_fixed_clock(CommandRegistry& registry)
{
    register_docs_commands(registry, { .clock = [] { return FIXED_NOW; } });
}

struct FileStamp {
    ino_t inode { 0 };
    std::int64_t mtime_ns { 0 };
    bool operator==(FileStamp const&) const = default;
};

FileStamp stamp_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return { info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
}

// Moves a file's modification time an hour back, so a later rewrite shows even within one clock tick.
void age(fs::path const& path)
{
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
}

class Docs : public CommandFixture {
protected:
    Docs()
        : CommandFixture({ register_with_fixed_clock })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        app.manage<Platform::Opener>(opener);
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    fs::path root() const { return home.home() / "Documents" / "velmorune"; }

    std::string uid_of(std::int64_t id) const
    {
        return *raw().query_row(
            "SELECT uid FROM document WHERE id = ?1", [](Statement& row) { return row.column_text(0); }, id);
    }
    std::string short_id(std::int64_t id) const { return uid_of(id).substr(4, 8); }

    Json save(Json arguments)
    {
        for (auto key : { "title", "body", "folder" })
            if (!arguments.contains(key))
                arguments[key] = "";
        return call("doc_save", arguments);
    }
    std::int64_t insert_row(std::string const& title, std::string const& folder, std::int64_t updated_at,
        std::optional<std::int64_t> project_id = std::nullopt, std::optional<std::int64_t> deleted_at = std::nullopt)
    {
        auto connection = raw();
        EXPECT_TRUE(connection.execute("INSERT INTO document (uid, title, body, folder, created_at, updated_at, "
                                       "project_id, deleted_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7)",
            fmt::format("doc:{}-{}", title, updated_at), title, "body of " + title, folder, updated_at, project_id,
            deleted_at));
        return connection.last_insert_rowid();
    }

    ScopedHome home;
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
};

} // namespace

TEST_F(Docs, SaveKeepsTheDiskCopyInStep)
{
    auto created = save({ { "body", "# Plan\nText" } });
    EXPECT_EQ(created["rev"], 1);
    auto id = created["id"].get<std::int64_t>();
    EXPECT_TRUE(take_sync_dirty());
    auto document = call("doc_get", { { "id", id } });
    EXPECT_EQ(document["title"], "Plan");
    EXPECT_EQ(document["format"], "markdown");
    EXPECT_TRUE(document["projectId"].is_null());
    EXPECT_EQ(document["uid"].get<std::string>().size(), 40u);
    EXPECT_EQ(document["createdAt"], document["updatedAt"]);
    std::vector<std::string> keys;
    for (auto const& item : document.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "uid", "title", "body", "folder", "format", "createdAt", "updatedAt", "rev", "projectId" }));

    auto copy = root() / "未分区" / fmt::format("Plan-{}.md", short_id(id));
    EXPECT_EQ(read_text(copy), "# Plan\nText");

    // The same body again: the row moves on, the file is not touched.
    age(copy);
    auto before = stamp_of(copy);
    EXPECT_EQ(save({ { "id", id }, { "rev", 1 }, { "body", "# Plan\nText" } })["rev"], 2);
    EXPECT_EQ(stamp_of(copy), before);

    // A body change rewrites the same file.
    EXPECT_EQ(save({ { "id", id }, { "rev", 2 }, { "body", "# Plan\nMore\r\n" } })["rev"], 3);
    EXPECT_EQ(read_text(copy), "# Plan\nMore\r\n");
    EXPECT_NE(stamp_of(copy).mtime_ns, before.mtime_ns);

    // A title and folder change writes the new copy and removes the old one.
    EXPECT_EQ(
        save({ { "id", id }, { "rev", 3 }, { "title", "周报: 3/15" }, { "folder", " 工作 " }, { "body", "x" } })["rev"],
        4);
    auto moved = root() / "工作" / fmt::format("周报- 3-15-{}.md", short_id(id));
    EXPECT_EQ(read_text(moved), "x");
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(call("doc_get", { { "id", id } })["folder"], "工作");

    // An old copy already gone is no failure.
    fs::remove(moved);
    EXPECT_EQ(save({ { "id", id }, { "rev", 4 }, { "title", "Renamed" }, { "body", "y" } })["rev"], 5);
    EXPECT_EQ(read_text(root() / "未分区" / fmt::format("Renamed-{}.md", short_id(id))), "y");
    EXPECT_EQ(call("doc_mirror_path", { { "id", id } }),
        (root() / "未分区" / fmt::format("Renamed-{}.md", short_id(id))).native());
}

TEST_F(Docs, SaveRefusals)
{
    auto id = save({ { "title", "T" }, { "body", "one" } })["id"].get<std::int64_t>();
    EXPECT_EQ(save({ { "id", id }, { "rev", 1 }, { "title", "T" }, { "body", "two" } })["rev"], 2);
    take_sync_dirty();
    auto trashed = insert_row("gone", "", 5, std::nullopt, 10);

    struct Case {
        Json arguments;
        std::string error;
    };
    Case const cases[] = {
        { { { "id", id }, { "rev", 1 } },
            fmt::format("这篇文档已被别处改过（你看到的是第 1 版，现在是第 2 "
                        "版）。刷新后再保存，否则会把对方的修改覆盖掉（id={}）",
                id) },
        { { { "id", id } }, fmt::format("保存已有文档必须带版本号（id={}）：不带就无法判断这篇是否已被别处改过", id) },
        { { { "rev", 1 } }, "新建文档不该带版本号：这通常是把 id 和 rev 弄反了" },
        { { { "id", trashed }, { "rev", 1 } }, fmt::format("要保存的文档已不存在（id={}）", trashed) },
        { { { "id", 999 }, { "rev", 1 } }, "要保存的文档已不存在（id=999）" },
    };
    for (auto const& c : cases) {
        auto arguments = c.arguments;
        arguments["title"] = "changed";
        arguments["body"] = "changed";
        arguments["folder"] = "";
        EXPECT_EQ(refusal("doc_save", arguments), c.error);
    }
    EXPECT_FALSE(take_sync_dirty());
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 2);
    EXPECT_EQ(call("doc_get", { { "id", id } })["body"], "two");
    EXPECT_EQ(refusal("doc_get", { { "id", trashed } }), fmt::format("文档不存在（id={}）", trashed));
}

TEST_F(Docs, ConcurrentSavesOfOneRevision)
{
    auto id = save({ { "title", "T" }, { "body", "start" } })["id"].get<std::int64_t>();
    for (std::int64_t rev = 1; rev <= 5; ++rev) {
        std::vector<std::future<Answer>> answers;
        for (int writer = 0; writer < 4; ++writer) {
            Json arguments { { "id", id }, { "rev", rev }, { "title", "T" },
                { "body", fmt::format("{}-{}", rev, writer) }, { "folder", "" } };
            answers.push_back(bridge.start("doc_save", arguments.dump()));
        }
        int won = 0;
        for (auto& answer : answers) {
            auto result = answer.get();
            if (result.ok) {
                ++won;
                EXPECT_EQ(Json::parse(result.body)["rev"], rev + 1);
            } else {
                EXPECT_NE(result.body.find("这篇文档已被别处改过"), std::string::npos) << result.body;
            }
        }
        EXPECT_EQ(won, 1) << "revision " << rev;
    }
    EXPECT_EQ(call("doc_get", { { "id", id } })["rev"], 6);
    // The copy holds the body of the last winner.
    auto body = call("doc_get", { { "id", id } })["body"].get<std::string>();
    EXPECT_EQ(read_text(root() / "未分区" / fmt::format("T-{}.md", short_id(id))), body);
}

TEST_F(Docs, ProjectAssignment)
{
    auto created = save({ { "body", "b" }, { "projectId", 7 } });
    EXPECT_EQ(created["rev"], 1);
    auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(call("doc_get", { { "id", id } })["projectId"], 7);
    // A save without projectId keeps the assignment.
    EXPECT_EQ(save({ { "id", id }, { "rev", 1 }, { "body", "c" } })["rev"], 2);
    EXPECT_EQ(call("doc_get", { { "id", id } })["projectId"], 7);

    raw().execute("UPDATE document SET updated_at = 1 WHERE id = ?1", id);
    take_sync_dirty();
    EXPECT_TRUE(call("doc_set_project", { { "id", id } }).is_null());
    EXPECT_TRUE(take_sync_dirty());
    auto after = call("doc_get", { { "id", id } });
    EXPECT_TRUE(after["projectId"].is_null());
    EXPECT_EQ(after["rev"], 2);
    EXPECT_GT(after["updatedAt"].get<std::int64_t>(), 1);

    auto trashed = insert_row("gone", "", 5, std::nullopt, 10);
    EXPECT_EQ(refusal("doc_set_project", { { "id", trashed }, { "projectId", 3 } }),
        fmt::format("要调整归属的文档已不存在（id={}）", trashed));
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Docs, UnwritableRootStillSaves)
{
    fs::create_directories(root().parent_path());
    write_text(root(), "a file where the folder should be");
    StderrCapture captured;
    captured.start();
    auto saved = save({ { "title", "T" }, { "body", "b" } });
    auto log = captured.stop();
    EXPECT_EQ(saved["rev"], 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 1);
    std::string const line = "[docs] 镜像同步失败（库已保存，稍后自动补写）：文件错误：";
    EXPECT_EQ(log.rfind(line, 0), 0u) << log;
    EXPECT_EQ(log.find(line, 1), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(refusal("doc_mirror_path", { { "id", saved["id"] } }).rfind("文件错误：", 0), 0u);
}

TEST_F(Docs, OddTitlesAndFoldersStayInsideTheRoot)
{
    std::pair<std::string, std::string> const cases[] = {
        { "../../escape", "../.." },
        { "/etc/passwd", "/" },
        { std::string("nul\0byte", 8), std::string("\0", 1) },
        { "...", "." },
        { "\x01\x02", "\u3000" },
        { std::string(300, 'x'), "a:b|c" },
    };
    for (auto const& [title, folder] : cases) {
        auto id = save({ { "title", title }, { "folder", folder }, { "body", "z" } })["id"];
        auto path = fs::path(call("doc_mirror_path", { { "id", id } }).get<std::string>());
        EXPECT_EQ(path.parent_path().parent_path(), root()) << path;
        EXPECT_EQ(read_text(path), "z");
        EXPECT_LE(path.filename().native().size(), 255u);
    }
    // Synced rows carry any uid.
    auto id = insert_row("t", "", 1);
    raw().execute("UPDATE document SET uid = '../../zz' WHERE id = ?1", id);
    EXPECT_EQ(call("doc_mirror_path", { { "id", id } }), (root() / "未分区" / "t-zz.md").native());
}

TEST_F(Docs, ListsAndFolders)
{
    for (int i = 0; i < 205; ++i)
        insert_row(fmt::format("n{}", i), i % 2 ? "a" : "", 1000 + i);
    auto all = call("doc_list");
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[0]["title"], "n204");
    EXPECT_EQ(all[199]["title"], "n5");
    std::vector<std::string> keys;
    for (auto const& item : all[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "uid", "title", "excerpt", "folder", "chars", "updatedAt", "rev", "projectId", "projectName" }));
    EXPECT_EQ(call("doc_list", { { "folder", "a" } }).size(), 102u);
    EXPECT_EQ(call("doc_list", { { "folder", "" } }).size(), 103u);
    EXPECT_EQ(call("doc_list", { { "folder", " a" } }).size(), 0u);
    EXPECT_EQ(call("doc_list", { { "folder", nullptr } }).size(), 200u);

    auto connection = raw();
    connection.execute("DELETE FROM document");
    connection.execute("INSERT INTO project (id, uid, name, slug, created_at, updated_at) VALUES "
                       "(1, 'prj:1', 'Live', 'live', 1, 1), (2, 'prj:2', 'Gone', 'gone', 1, 1)");
    connection.execute("UPDATE project SET deleted_at = 5 WHERE id = 2");
    insert_row("p1", "", 10, 1);
    insert_row("p1a", "x", 11, 1);
    insert_row("p2", "", 12, 2);
    insert_row("p1-trashed", "", 13, 1, 20);
    insert_row("free", "", 14);
    auto in_project = call("doc_list", { { "projectId", 1 } });
    ASSERT_EQ(in_project.size(), 2u);
    EXPECT_EQ(in_project[0]["title"], "p1a");
    EXPECT_EQ(in_project[0]["projectName"], "Live");
    auto unfiled = call("doc_list", { { "projectId", 1 }, { "folder", "" } });
    ASSERT_EQ(unfiled.size(), 1u);
    EXPECT_EQ(unfiled[0]["title"], "p1");
    EXPECT_EQ(call("doc_list", { { "projectId", 99 } }), Json::array());
    auto everything = call("doc_list");
    ASSERT_EQ(everything.size(), 4u);
    EXPECT_EQ(everything[1]["title"], "p2");
    EXPECT_EQ(everything[1]["projectId"], 2);
    EXPECT_TRUE(everything[1]["projectName"].is_null());
    EXPECT_TRUE(everything[0]["projectName"].is_null());

    // Folders: each live, non-empty folder once, in byte order.
    connection.execute("DELETE FROM document");
    insert_row("1", "b", 1, 1);
    insert_row("2", "a", 2, 1);
    insert_row("3", "a", 3);
    insert_row("4", "", 4);
    insert_row("5", "c", 5, 1, 9);
    insert_row("6", "B", 6);
    EXPECT_EQ(call("doc_folders"), Json({ "B", "a", "b" }));
    EXPECT_EQ(call("doc_folders", { { "projectId", 1 } }), Json({ "a", "b" }));
    EXPECT_EQ(call("doc_folders", { { "projectId", 2 } }), Json::array());
}

TEST_F(Docs, ListEntryExcerptAndLength)
{
    auto id = save({ { "body", std::string(200, 'x') } })["id"];
    auto entry = call("doc_list")[0];
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["chars"], 200);
    EXPECT_EQ(entry["excerpt"], std::string(90, 'x') + "…");
    EXPECT_EQ(entry["title"], std::string(80, 'x'));
    save({ { "title", "中" }, { "body", "## 第一行\n\n- 第二行" } });
    entry = call("doc_list")[0];
    EXPECT_EQ(entry["chars"], 13);
    EXPECT_EQ(entry["excerpt"], "第一行 第二行");
}

TEST_F(Docs, SaveImage)
{
    auto const png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    auto folder = root() / "媒体" / "acct1";
    auto saved = call("doc_save_image",
        { { "name", "Shot.JPEG" }, { "dataBase64", "data:image/jpeg;base64," + base64_encode(png) } });
    auto first = folder / fmt::format("img-{}.jpeg", FIXED_NOW);
    EXPECT_EQ(saved, first.native());
    EXPECT_EQ(read_text(first), png);

    // The same millisecond again: a second name, both files survive.
    auto again = call("doc_save_image", { { "name", "b.jpeg" }, { "dataBase64", base64_encode("other") } });
    EXPECT_EQ(again, (folder / fmt::format("img-{}-2.jpeg", FIXED_NOW)).native());
    EXPECT_EQ(read_text(first), png);
    EXPECT_EQ(read_text(again.get<std::string>()), "other");

    for (auto name : { "a.gif", "noext", "x.png/../../y" }) {
        auto path = fs::path(call("doc_save_image", { { "name", name }, { "dataBase64", base64_encode("g") } }));
        EXPECT_EQ(path.parent_path(), folder) << name;
        EXPECT_EQ(path.extension(), ".png") << name;
    }

    auto before = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    std::string const bad = "图片数据不是合法的 base64：";
    std::pair<char const*, std::string> const refusals[] = {
        { "data:image/png;base64,", "这张图是空的，没有东西可存。" },
        { "", "这张图是空的，没有东西可存。" },
        { "data:image/png;base64,iVBO*w==", bad },
        { "aGVs bG8=", bad },
        { "aGVsbG8", bad },
        { "aGVsbG9=", bad },
        { "aGVsbG8==", bad },
    };
    for (auto const& [payload, error] : refusals)
        EXPECT_EQ(refusal("doc_save_image", { { "name", "a.png" }, { "dataBase64", payload } }).substr(0, error.size()),
            error)
            << payload;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before);
    // Surrounding white space of the payload is fine.
    EXPECT_TRUE(fs::exists(fs::path(
        call("doc_save_image", { { "name", "c.webp" }, { "dataBase64", " data:,aGVsbG8= \n" } }).get<std::string>())));

    set_active_account_id(std::nullopt);
    auto guest = fs::path(call("doc_save_image", { { "name", "g.png" }, { "dataBase64", base64_encode("g") } }));
    EXPECT_EQ(guest.parent_path(), root() / "媒体" / "_guest");
}

TEST_F(Docs, GuestScopeIsRefused)
{
    auto id = save({ { "body", "b" } })["id"];
    set_active_account_id(std::nullopt);
    std::pair<char const*, Json> const calls[] = {
        { "doc_list", Json::object() },
        { "doc_folders", Json::object() },
        { "doc_get", { { "id", id } } },
        { "doc_save", { { "title", "" }, { "body", "" }, { "folder", "" } } },
        { "doc_set_project", { { "id", id } } },
        { "doc_mirror_path", { { "id", id } } },
        { "doc_reveal", { { "id", id } } },
    };
    for (auto const& [name, arguments] : calls)
        EXPECT_EQ(refusal(name, arguments), NOT_SIGNED_IN) << name;
    set_active_account_id("_guest");
    EXPECT_EQ(refusal("doc_list"), NOT_SIGNED_IN);
    EXPECT_TRUE(opener->calls().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM document"), 1);
}

TEST_F(Docs, MirrorPathAndReveal)
{
    auto id = save({ { "title", "T" }, { "body", "b" } })["id"].get<std::int64_t>();
    fs::remove_all(home.home() / "Documents");
    auto expected = root() / "未分区" / fmt::format("T-{}.md", short_id(id));
    EXPECT_EQ(call("doc_mirror_path", { { "id", id } }), expected.native());
    EXPECT_EQ(read_text(expected), "b");

    // A stale copy is repaired on the way.
    write_text(expected, "edited by hand");
    EXPECT_TRUE(call("doc_reveal", { { "id", id } }).is_null());
    EXPECT_EQ(read_text(expected), "b");
    EXPECT_EQ(
        opener->calls(), (std::vector<Platform::RecordingOpener::Call> { { "reveal", fs::canonical(expected) } }));

    auto trashed = insert_row("gone", "", 5, std::nullopt, 10);
    for (auto missing : { trashed, std::int64_t(999) }) {
        EXPECT_EQ(refusal("doc_reveal", { { "id", missing } }), fmt::format("文档不存在（id={}）", missing));
        EXPECT_EQ(refusal("doc_mirror_path", { { "id", missing } }), fmt::format("文档不存在（id={}）", missing));
    }
    EXPECT_EQ(opener->calls().size(), 1u);
}

TEST_F(Docs, RevealReportsAnOpenerFailure)
{
    auto failing = std::make_shared<Platform::RecordingOpener>("no handler");
    App other;
    auto id = save({ { "body", "b" } })["id"];
    // The fixture's opener is registered already; a second registry over its own app takes the failing one.
    auto state = app.state<MailState>();
    other.manage(state);
    other.manage<Platform::Opener>(failing);
    TestBridge other_bridge { other, registry };
    auto answer = other_bridge.call("doc_reveal", { { "id", id } });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "系统没有打开这个路径");
    EXPECT_EQ(failing->calls().size(), 1u);
}
