#include "app/Setup.h"
#include "data_scope/DataScope.h"
#include "data_scope/ScopeSwitch.h"
#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"
#include "lib/RunApp.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "platform/HeadlessShell.h"
#include "storage/MailState.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

std::atomic<int> s_started_any { 0 };
std::atomic<int> s_started_normal { 0 };

// Two features: the first with a tray that cannot be made and two background services, the second with a service
// that starts before the credential line (so before the first feature's services).
FeatureList test_features()
{
    Feature metrics { .name = "metrics" };
    metrics.background_services = {
        { "metric-sampler", [](App&, DbHandleRef) { ++s_started_any; } },
        { "workflow-scheduler", [](App&, DbHandleRef) { ++s_started_normal; }, true },
    };
    metrics.create_tray = [](App&) -> Result<void> { return fail("no status notifier watcher"); };
    Feature assets { .name = "assets" };
    assets.background_services = {
        { "asset-store-migrate", [](App&, DbHandleRef) { std::fprintf(stderr, "[assets] early\n"); }, false, true },
    };
    assets.after_scope_switch = [](Connection const&, std::string const&) {};
    return { std::move(metrics), std::move(assets) };
}

// The whole setup on the headless shell, its timed threads shortened and awaited.
struct Harness {
    Harness()
    {
        reset_main_revealed();
        register_managed_states(app, ProbeEnvironment {});
        app.set_window_definitions({ main_window_definition() });
        attach_shell(app, shell, registry);
        shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(main_window_definition())); });
    }
    std::string run(SetupInputs inputs)
    {
        inputs.fallback_delay = std::chrono::hours(1);
        inputs.start_watchdog = false;
        inputs.chrome_first = inputs.chrome_second = std::chrono::milliseconds(1);
        inputs.data_setup = setup_active_scope_and_database;
        s_started_any = 0;
        s_started_normal = 0;
        StderrCapture capture;
        capture.start();
        shell.run_on_main([&] { app_setup(app, features, inputs); });
        // The window chrome runs on a thread of its own: let it finish before the shell goes away.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (placements() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return capture.stop();
    }
    std::size_t placements() const
    {
        auto operations = shell.operations();
        return std::count(operations.begin(), operations.end(), std::string("place buttons main 15 24"));
    }

    FeatureList features { test_features() };
    App app;
    CommandRegistry registry;
    Platform::HeadlessShell shell;
};

std::string without_pid(std::string text) { return std::regex_replace(text, std::regex("pid=\\d+"), "pid=N"); }

}

TEST(Setup, NormalModeSequence)
{
    ScopedHome home;
    ScopedEnv credentials("ZVK_CREDENTIAL_STORE", std::string("file"));
    set_active_account_id(std::nullopt);
    Harness harness;
    auto& app = harness.app;
    auto log = harness.run({});
    auto database = home.home() / ".local/share/com.brackenfel.quillstrand/quillstrand.db";
    EXPECT_EQ(without_pid(log),
        "[boot] 进入 setup pid=N —— 走到这里说明本进程已成为单实例主角\n"
        "[db] 就绪 " + database.string() + "\n"
        "[assets] early\n"
        "[credential] 后端 = file（开发构建不读钥匙串，见 ADR 0116）\n"
        "[shell] 托盘创建失败，关闭按钮保持原生行为：no status notifier watcher\n");
    EXPECT_EQ(s_started_any, 1);
    EXPECT_EQ(s_started_normal, 1);
    ASSERT_TRUE(app.state<MailState>()->db());
    EXPECT_EQ(app.state<DbHandle>()->path(), database.string());
    // Scope switches get the features' hooks.
    ASSERT_TRUE(app.state<ScopeSwitchServices>());
    EXPECT_EQ(app.state<ScopeSwitchServices>()->after_switch.size(), 1u);
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Setup, ProbeModeHidesTheWindowAndSkipsNormalServices)
{
    ScopedHome home;
    ScopedEnv credentials("ZVK_CREDENTIAL_STORE", std::nullopt);
    set_active_account_id(std::nullopt);
    Harness harness;
    auto log = harness.run({ true, std::nullopt });
    EXPECT_NE(log.find("[credential] 后端 = keychain（开发构建不读钥匙串，见 ADR 0116）\n"), std::string::npos);
    EXPECT_EQ(log.find("[shell]"), std::string::npos);
    EXPECT_FALSE(*harness.shell.is_visible(MAIN_WINDOW_LABEL));
    auto operations = harness.shell.operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "hide main"), operations.end());
    EXPECT_EQ(s_started_any, 1);
    EXPECT_EQ(s_started_normal, 0);
}

TEST(Setup, ActiveAccountMarkerChoosesTheDatabase)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    auto root = home.home() / ".local/share/com.brackenfel.quillstrand";
    write_text(root / "active-account.json", R"({"accountId":"u42"})");
    Harness harness;
    auto& app = harness.app;
    harness.run({});
    EXPECT_EQ(app.state<DbHandle>()->path(), (root / "accounts/u42/quillstrand.db").string());
    EXPECT_TRUE(fs::exists(root / "accounts/u42/quillstrand.db"));

    set_active_account_id(std::nullopt);
    write_text(root / "active-account.json", R"({"accountId":"../x"})");
    Harness second;
    auto log = second.run({});
    EXPECT_NE(log.find("[scope] 忽略不合法的账号标识：../x\n"), std::string::npos);
    EXPECT_EQ(second.app.state<DbHandle>()->path(), (root / "accounts/_guest/quillstrand.db").string());
    set_active_account_id(std::nullopt);
}

TEST(Setup, FailedMigrationLeavesTheApplicationRunningWithoutADatabase)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    auto database = home.home() / ".local/share/com.brackenfel.quillstrand/quillstrand.db";
    fs::create_directories(database.parent_path());
    {
        auto connection = open_db_path(database.string(), OPEN_READ_WRITE, false);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute_batch("PRAGMA user_version = 999"));
    }
    Harness harness;
    auto& app = harness.app;
    auto log = harness.run({});
    EXPECT_NE(log.find("[db] 初始化失败，邮件功能不可用："), std::string::npos) << log;
    EXPECT_EQ(log.find("[db] 就绪"), std::string::npos);
    EXPECT_EQ(log.find("[credential]"), std::string::npos);
    EXPECT_TRUE(app.state<DbHandle>()); // registered all the same
    EXPECT_FALSE(app.state<MailState>()->db());
    EXPECT_EQ(s_started_any, 0);
    EXPECT_EQ(s_started_normal, 0);
    EXPECT_NE(log.find("[shell] 托盘创建失败"), std::string::npos); // the rest of setup still runs
}

TEST(Setup, PanicInAThreadAfterSetupIsTraced)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    Harness harness;
    harness.run({});
    std::atomic<bool> done { false };
    StderrCapture quiet;
    quiet.start();
    spawn_detached_thread("worker", [&] {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } marker { done };
        throw std::runtime_error("后台线程出错");
    });
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quiet.stop();
    auto trace = read_text(home.home() / ".config/com.brackenfel.quillstrand/record-trace.log");
    EXPECT_NE(trace.find(" PANIC （位置未知） —— 后台线程出错\n"), std::string::npos) << trace;
    install_panic_trace({});
}
