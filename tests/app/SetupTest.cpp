#include "app/Setup.h"
#include "data_scope/DataScope.h"
#include "lib/Panic.h"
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

struct Recorder {
    SetupShell shell()
    {
        SetupShell shell;
        shell.post_to_main = [](std::function<void()>) { return true; };
        shell.main_window_exists = [] { return true; };
        shell.hide_main_window = [this] { calls.push_back("hide"); };
        shell.start_boot_fallback = [this] { calls.push_back("fallback"); };
        shell.create_tray = [this]() -> Result<void> {
            calls.push_back("tray");
            return fail("no status notifier watcher");
        };
        shell.apply_window_chrome = [this] { calls.push_back("chrome"); };
        return shell;
    }
    std::vector<std::string> calls;
};

// Background services are registered once per process; every test sees the same two.
std::atomic<int> s_started_any { 0 };
std::atomic<int> s_started_normal { 0 };

struct Registration {
    Registration()
    {
        register_background_service({ "metric-sampler", false, [](App&, DbHandleRef) { ++s_started_any; } });
        register_background_service({ "workflow-scheduler", true, [](App&, DbHandleRef) { ++s_started_normal; } });
    }
};
Registration const s_registration;

struct Run {
    std::string log;
    std::vector<std::string> calls;
};

Run run_setup(App& app, SetupInputs inputs)
{
    Recorder recorder;
    StderrCapture capture;
    s_started_any = 0;
    s_started_normal = 0;
    capture.start();
    app_setup(app, recorder.shell(), inputs);
    return { capture.stop(), recorder.calls };
}

std::string without_pid(std::string text) { return std::regex_replace(text, std::regex("pid=\\d+"), "pid=N"); }

}

TEST(Setup, NormalModeSequence)
{
    ScopedHome home;
    ScopedEnv credentials("ZVK_CREDENTIAL_STORE", std::string("file"));
    set_active_account_id(std::nullopt);
    App app;
    app.manage(std::make_shared<MailState>());
    auto run = run_setup(app, {});
    auto database = home.home() / ".local/share/com.brackenfel.quillstrand/quillstrand.db";
    EXPECT_EQ(without_pid(run.log),
        "[boot] 进入 setup pid=N —— 走到这里说明本进程已成为单实例主角\n"
        "[db] 就绪 " + database.string() + "\n"
        "[credential] 后端 = file（开发构建不读钥匙串，见 ADR 0116）\n"
        "[shell] 托盘创建失败，关闭按钮保持原生行为：no status notifier watcher\n");
    EXPECT_EQ(run.calls, (std::vector<std::string> { "fallback", "tray", "chrome" }));
    EXPECT_EQ(s_started_any, 1);
    EXPECT_EQ(s_started_normal, 1);
    ASSERT_TRUE(app.state<MailState>()->db());
    EXPECT_EQ(app.state<DbHandle>()->path(), database.string());
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Setup, ProbeModeHidesTheWindowAndSkipsNormalServices)
{
    ScopedHome home;
    ScopedEnv credentials("ZVK_CREDENTIAL_STORE", std::nullopt);
    set_active_account_id(std::nullopt);
    App app;
    app.manage(std::make_shared<MailState>());
    auto run = run_setup(app, { true, std::nullopt });
    EXPECT_NE(run.log.find("[credential] 后端 = keychain（开发构建不读钥匙串，见 ADR 0116）\n"), std::string::npos);
    EXPECT_EQ(run.log.find("[shell]"), std::string::npos);
    EXPECT_EQ(run.calls, (std::vector<std::string> { "hide", "chrome" }));
    EXPECT_EQ(s_started_any, 1);
    EXPECT_EQ(s_started_normal, 0);
}

TEST(Setup, ActiveAccountMarkerChoosesTheDatabase)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    auto root = home.home() / ".local/share/com.brackenfel.quillstrand";
    write_text(root / "active-account.json", R"({"accountId":"u42"})");
    App app;
    app.manage(std::make_shared<MailState>());
    auto run = run_setup(app, {});
    EXPECT_EQ(app.state<DbHandle>()->path(), (root / "accounts/u42/quillstrand.db").string());
    EXPECT_TRUE(fs::exists(root / "accounts/u42/quillstrand.db"));

    set_active_account_id(std::nullopt);
    write_text(root / "active-account.json", R"({"accountId":"../x"})");
    App second;
    second.manage(std::make_shared<MailState>());
    run = run_setup(second, {});
    EXPECT_NE(run.log.find("[scope] 忽略不合法的账号标识：../x\n"), std::string::npos);
    EXPECT_EQ(second.state<DbHandle>()->path(), (root / "accounts/_guest/quillstrand.db").string());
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
        ASSERT_TRUE(connection->execute_batch("PRAGMA user_version = 51"));
    }
    App app;
    app.manage(std::make_shared<MailState>());
    auto run = run_setup(app, {});
    EXPECT_NE(run.log.find("[db] 初始化失败，邮件功能不可用："), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("[db] 就绪"), std::string::npos);
    EXPECT_EQ(run.log.find("[credential]"), std::string::npos);
    EXPECT_TRUE(app.state<DbHandle>()); // registered all the same
    EXPECT_FALSE(app.state<MailState>()->db());
    EXPECT_EQ(s_started_any, 0);
    EXPECT_EQ(s_started_normal, 0);
    EXPECT_EQ(run.calls, (std::vector<std::string> { "fallback", "tray", "chrome" }));
}

TEST(Setup, PanicInAThreadAfterSetupIsTraced)
{
    ScopedHome home;
    set_active_account_id(std::nullopt);
    App app;
    app.manage(std::make_shared<MailState>());
    run_setup(app, {});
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
