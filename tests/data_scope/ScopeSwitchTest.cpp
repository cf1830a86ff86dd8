#include "data_scope/ScopeSwitch.h"
#include "data_scope/Commands.h"
#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "platform/HeadlessShell.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A stand-in for the schema migration: creates one table, or fails for databases whose path contains `broken`.
DbResult<DbCaps> fake_migrate(DbHandle const& handle)
{
    auto path = handle.path();
    if (path.find("broken") != std::string::npos)
        return std::unexpected(DbError::message("迁移失败"));
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, false));
    TRY(connection.execute_batch("CREATE TABLE IF NOT EXISTS marker (x)"));
    return DbCaps {};
}

class ScopeSwitching : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_active_account_id(std::nullopt);
        *services = { fake_migrate, [this] { return signed_in; }, {} };
        app.manage(services);
        handle = std::make_shared<DbHandle>((data_root() / "quillstrand.db").string());
        app.manage(handle);
        register_data_scope_commands(registry);
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    fs::path data_root() const { return home.home() / ".local/share/com.brackenfel.quillstrand"; }
    fs::path config_root() const { return home.home() / ".config/com.brackenfel.quillstrand"; }
    std::string marker() const { return read_text(data_root() / "active-account.json"); }
    Result<Json> activate(std::string id, bool adopt = true)
    {
        return bridge.call("account_scope_activate", { { "accountId", id }, { "adoptLegacy", adopt } });
    }

    ScopedHome home;
    std::optional<std::string> signed_in;
    std::shared_ptr<ScopeSwitchServices> services { std::make_shared<ScopeSwitchServices>() };
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

} // namespace

TEST_F(ScopeSwitching, GuestAccountGuestAccountWithOneAdoption)
{
    // An installation from before accounts: a live database with unflushed WAL pages, and other files.
    fs::create_directories(data_root());
    fs::create_directories(config_root());
    auto legacy = open_db_path((data_root() / "quillstrand.db").string(), OPEN_READ_WRITE, false);
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->execute_batch(
        "PRAGMA wal_autocheckpoint = 0; CREATE TABLE note (body); INSERT INTO note VALUES ('旧便签');"));
    write_text(data_root() / "pet-window.json", "{}");
    write_text(config_root() / "launcher.json", "[]");
    ASSERT_TRUE(fs::exists(data_root() / "quillstrand.db-wal"));

    signed_in = "u1";
    auto first = activate(" u1 ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(),
        Json({ { "accountId", "u1" }, { "dataDir", (data_root() / "accounts/u1").string() }, { "switched", true },
                 { "adoptedLegacy", true } })
            .dump());
    EXPECT_EQ(handle->path(), (data_root() / "accounts/u1/quillstrand.db").string());
    EXPECT_EQ(marker(), R"({"accountId":"u1"})");
    EXPECT_EQ(active_account_id(), "u1");
    EXPECT_TRUE(fs::exists(data_root() / "accounts/u1/pet-window.json"));
    EXPECT_TRUE(fs::exists(config_root() / "accounts/u1/launcher.json"));
    EXPECT_EQ(read_text(data_root() / "accounts/legacy-adopted.json"), R"({"adoptedInto":"u1","files":3})");
    // The copy holds what was only in the write-ahead log.
    auto copy = open_db_path((data_root() / "accounts/u1/quillstrand.db").string(), OPEN_READ_ONLY, false);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy->query_row("SELECT body FROM note", [](Statement& row) { return row.column_text(0); }), "旧便签");

    ASSERT_TRUE(bridge.call("account_scope_exit"));
    EXPECT_EQ(handle->path(), (data_root() / "accounts/_guest/quillstrand.db").string());
    EXPECT_EQ(active_account_id(), std::nullopt);
    EXPECT_FALSE(fs::exists(data_root() / "active-account.json"));
    EXPECT_EQ(*bridge.call("account_scope_current"), Json(nullptr));

    signed_in = "u2";
    auto second = activate("u2");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)["adoptedLegacy"].get<bool>()); // adoption happens once per installation
    EXPECT_FALSE(fs::exists(data_root() / "accounts/u2/pet-window.json"));
    EXPECT_EQ(handle->path(), (data_root() / "accounts/u2/quillstrand.db").string());
    EXPECT_EQ(*bridge.call("account_scope_current"), Json("u2"));

    // The already active account whose database exists: nothing is written.
    fs::remove(data_root() / "active-account.json");
    auto again = activate("u2");
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)["switched"].get<bool>());
    EXPECT_FALSE(fs::exists(data_root() / "active-account.json"));
}

TEST_F(ScopeSwitching, RefusedRequestsChangeNothing)
{
    signed_in = "u1";
    ASSERT_TRUE(activate("u1"));
    struct Case {
        std::string id;
        std::string error;
    };
    Case const cases[] = {
        { "a.b", INVALID_ACCOUNT_ID_TEXT },
        { "_x", INVALID_ACCOUNT_ID_TEXT },
        { "u9", "账号未登录，不能切换到它的数据目录：请先登录该账号" },
        { "broken", "初始化账号数据失败（" },
    };
    signed_in = "broken";
    for (auto const& c : cases) {
        auto refused = activate(c.id);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << refused.error();
        EXPECT_EQ(active_account_id(), "u1");
        EXPECT_EQ(handle->path(), (data_root() / "accounts/u1/quillstrand.db").string());
        EXPECT_EQ(marker(), R"({"accountId":"u1"})");
    }
    // The guest scope needs no sign-in.
    EXPECT_TRUE(activate("_guest"));
    EXPECT_EQ(*bridge.call("account_scope_current"), Json(nullptr));
}

TEST_F(ScopeSwitching, FeatureHooksRunInOrderOnTheNewScopeOnlyAfterASwitch)
{
    std::vector<std::string> calls;
    auto hook = [&](std::string name) {
        return [&calls, name](Connection const& connection, std::string const& account_id) {
            calls.push_back(name + " " + account_id + " "
                + fs::path(sqlite3_db_filename(connection.raw(), "main")).parent_path().filename().string());
        };
    };
    services->after_switch = { hook("first"), hook("second") };
    signed_in = "u1";
    ASSERT_TRUE(activate("u1"));
    EXPECT_EQ(calls, (std::vector<std::string> { "first u1 u1", "second u1 u1" }));
    // A refused switch and a switch to the scope already active run nothing.
    calls.clear();
    EXPECT_FALSE(activate("u9"));
    EXPECT_TRUE(activate("u1"));
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(bridge.call("account_scope_exit"));
    EXPECT_EQ(calls, (std::vector<std::string> { "first _guest _guest", "second _guest _guest" }));
}

TEST_F(ScopeSwitching, FailedExitKeepsTheAccount)
{
    signed_in = "u1";
    ASSERT_TRUE(activate("u1"));
    *services = { [](DbHandle const&) -> DbResult<DbCaps> { return std::unexpected(DbError::message("坏了")); },
        [] { return std::optional<std::string>("u1"); }, {} };
    StderrCapture quiet;
    quiet.start();
    auto exit = bridge.call("account_scope_exit");
    quiet.stop();
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().rfind("注销失败：初始化账号数据失败（", 0), 0u) << exit.error();
    EXPECT_EQ(active_account_id(), "u1");
    EXPECT_EQ(handle->path(), (data_root() / "accounts/u1/quillstrand.db").string());
}

TEST_F(ScopeSwitching, ConcurrentSwitchesEndInOneConsistentScope)
{
    *services = { fake_migrate, [] { return std::optional<std::string>(); }, {} };
    for (int round = 0; round < 10; ++round) {
        auto a = bridge.start("account_scope_activate", R"({"accountId":"_guest","adoptLegacy":false})");
        auto b = bridge.start("account_scope_exit", "{}");
        EXPECT_TRUE(a.get().ok);
        EXPECT_TRUE(b.get().ok);
        auto active = active_account_id();
        auto path = handle->path();
        EXPECT_EQ(path, (data_root() / "accounts/_guest/quillstrand.db").string());
        if (active) {
            EXPECT_EQ(marker(), R"({"accountId":"_guest"})");
        } else {
            EXPECT_FALSE(fs::exists(data_root() / "active-account.json"));
        }
    }
}

TEST(LegacyCopy, SkipsFoldersNamesAndExistingFiles)
{
    TempDir source, target;
    write_text(source / "a.json", "new");
    write_text(source / "skip.json", "x");
    fs::create_directories(source / "folder");
    write_text(source / "folder/inner", "x");
    write_text(target / "a.json", "old");
    write_text(source / "b.txt", "b");
    auto copied = copy_legacy_files(source.path(), target.path(), { "skip.json" });
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 1u);
    EXPECT_EQ(read_text(target / "a.json"), "old");
    EXPECT_EQ(read_text(target / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(target / "folder"));
    EXPECT_EQ(copy_legacy_files(source / "missing", target.path(), {}).error().rfind("读不到老数据目录：", 0), 0u);
}

TEST_F(ScopeSwitching, RelaunchAsksTheShellToRestart)
{
    Platform::HeadlessShell shell;
    app.set_shell(&shell);
    (void)bridge.call("account_scope_relaunch");
    app.set_shell(nullptr);
    auto operations = shell.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "restart"), 1);
}

TEST_F(ScopeSwitching, AdoptionLeavesSecretsInTheRootsAndWritesItsMarkerPrivately)
{
    fs::create_directories(data_root() / "accounts");
    fs::create_directories(config_root());
    auto elsewhere = home.home() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(open_db_path((data_root() / "quillstrand.db").string(), OPEN_READ_WRITE, false));
    write_text(data_root() / "account.json", R"({"token":"t-secret"})");
    write_text(data_root() / "account.json.tmp", R"({"token":"t-secret"})");
    write_text(data_root() / "dev-credentials.json", R"({"k":"sk-secret"})");
    write_text(data_root() / "pet-window.json", "{}");
    write_text(config_root() / "dev-credentials.json", R"({"k":"sk-secret"})");
    write_text(config_root() / "account.json", R"({"token":"t-secret"})");
    write_text(config_root() / "launcher.json", "[]");
    fs::create_symlink(elsewhere / "planted.json", data_root() / "accounts/legacy-adopted.json");
    // A dangling link is no marker: adoption still runs.
    ::umask(022);
    signed_in = "u1";
    auto first = activate("u1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE((*first)["adoptedLegacy"].get<bool>());
    for (auto const* name : { "account.json", "account.json.tmp", "dev-credentials.json" }) {
        EXPECT_FALSE(fs::exists(data_root() / "accounts/u1" / name)) << name;
        EXPECT_FALSE(fs::exists(config_root() / "accounts/u1" / name)) << name;
    }
    EXPECT_TRUE(fs::exists(data_root() / "accounts/u1/pet-window.json"));
    EXPECT_TRUE(fs::exists(config_root() / "accounts/u1/launcher.json"));
    EXPECT_FALSE(fs::exists(elsewhere / "planted.json"));
    auto mode = [](fs::path const& path) {
        struct stat info { };
        ::lstat(path.c_str(), &info);
        return info.st_mode;
    };
    EXPECT_TRUE(S_ISREG(mode(data_root() / "accounts/legacy-adopted.json")));
    EXPECT_EQ(read_text(data_root() / "accounts/legacy-adopted.json"), R"({"adoptedInto":"u1","files":3})");
    for (auto const& file : { data_root() / "accounts/legacy-adopted.json", data_root() / "active-account.json" })
        EXPECT_EQ(mode(file) & 07777, 0600u) << file;
    for (auto const& folder :
        { data_root() / "accounts/u1", config_root() / "accounts", config_root() / "accounts/u1" })
        EXPECT_EQ(mode(folder) & 07777, 0700u) << folder;
}
