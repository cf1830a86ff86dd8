// The site probe in real web views: in process with the GTK shell on a private Xvfb (a shortened wait), and the
// real executable (the real 12 s wait). Pages come from a Python server on 127.0.0.2, reports reach a Python
// collector on 127.0.0.1:8791.
#include "common/Files.h"
#include "lib/App.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "site_probe/SiteProbe.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string const EXECUTABLE = QUILL_BINARY_DIR "/src/app/quillstrand";
std::string const SERVERS = QUILL_SOURCE_DIR "/tests/site_probe/probe_servers.py";

VirtualDisplay& display()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-test-bus", 0);
    static VirtualDisplay instance(true);
    return instance;
}

// The value of `key` in a report's query ("" when absent).
std::string query_value(std::string const& url, std::string const& key)
{
    auto at = url.find(key + "=");
    while (at != std::string::npos && at > 0 && url[at - 1] != '?' && url[at - 1] != '&')
        at = url.find(key + "=", at + 1);
    if (at == std::string::npos)
        return {};
    auto start = at + key.size() + 1;
    return url.substr(start, url.find('&', start) - start);
}

class SiteProbeLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(display().ready()) << "Xvfb did not start";
        ASSERT_TRUE(servers.start({ "/usr/bin/python3", SERVERS, (dir / "ready").string(), collected().string() }));
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "ready"); }, PATIENCE, 50ms)) << servers.output();
        pages = fmt::format("http://127.0.0.2:{}", read_text(dir / "ready"));
    }

    fs::path collected() const { return dir / "collected.log"; }
    fs::path list(std::string const& text)
    {
        write_text(dir / "sites.json", text);
        return dir / "sites.json";
    }

    ScopedHome home;
    TempDir dir;
    Child servers;
    std::string pages;
};

TEST_F(SiteProbeLive, StoresShareCookiesByIdentifierAndEveryWindowReports)
{
    ScopedEnv env("QUILLSTRAND_PROBE_DIR", (dir / "out").string());
    App app;
    Platform::MemoryAssets assets;
    Platform::GtkShell::Options options;
    options.assets = &assets;
    options.paths = &app.paths();
    options.check_main_thread = true;
    auto created = Platform::GtkShell::create(std::move(options));
    ASSERT_TRUE(created) << created.error();
    auto shell = std::move(*created);
    app.set_shell(shell.get());
    auto sites = list(fmt::format(R"([
        {{"label":"probe-a","url":"{0}/cookie","store":"a"}},
        {{"label":"probe-a2","url":"{0}/plain","store":"a"}},
        {{"label":"probe-b","url":"{0}/plain","store":"b"}},
        {{"label":"probe-a","url":"{0}/plain","store":"a"}},
        {{"label":"probe-bad","url":"http://[::1","store":"a"}}])",
        pages));
    std::thread probe;
    StderrCapture capture;
    capture.start();
    // The report leaves a page 1.2 s after it loaded; on a busy machine starting the web processes alone can take
    // seconds, so each window gets a generous wait.
    int code = shell->run([&] { probe = std::thread([&] { site_probe_run(app, sites.string(), { .wait = 8s }); }); },
        [](Platform::RunEvent const&) {});
    auto logged = capture.stop();
    probe.join();
    EXPECT_EQ(code, 0);
    app.set_shell(nullptr);
    shell.reset();

    auto results = Json::parse(read_text(dir / "out" / SITE_PROBE_FILE));
    ASSERT_EQ(results.size(), 5u) << results.dump(2);
    for (int index = 0; index < 3; ++index) {
        auto const& each = results[index];
        EXPECT_EQ(each["windowCreated"], true) << each;
        EXPECT_EQ(each["navigatedAway"], true) << each;
        auto final_url = each["finalUrl"].get<std::string>();
        EXPECT_TRUE(final_url.starts_with("http://127.0.0.1:8791/r?label=" + each["label"].get<std::string>() + "&"))
            << final_url;
        EXPECT_EQ(query_value(final_url, "title"), "Probe%20" + std::string(index == 0 ? "cookie" : "plain"));
        EXPECT_NE(query_value(final_url, "len"), "0") << final_url;
    }
    auto cookie = [&](int index) { return query_value(results[index]["finalUrl"].get<std::string>(), "cookie"); };
    EXPECT_EQ(cookie(0), std::to_string(std::string("probe=shared-value").size()));
    EXPECT_EQ(cookie(1), cookie(0));
    EXPECT_EQ(cookie(2), "0");
    EXPECT_EQ(results[3]["windowCreated"], false);
    EXPECT_EQ(results[3]["error"], "a window with the label `probe-a` already exists");
    EXPECT_TRUE(results[4]["error"].get<std::string>().starts_with("URL 无效: ")) << results[4];
    EXPECT_NE(logged.find("[site-probe] probe-a 建窗失败: "), std::string::npos) << logged;

    // The collector saw each report once; the two stores have their own folders.
    std::istringstream lines(read_text(collected()));
    int reports = 0;
    for (std::string line; std::getline(lines, line);)
        ++reports;
    EXPECT_EQ(reports, 3);
    EXPECT_TRUE(fs::is_directory(*app.paths().app_data_dir() / "webview" / PROBE_STORE_A));
    EXPECT_TRUE(fs::is_directory(*app.paths().app_cache_dir() / "webview" / PROBE_STORE_B));
}

TEST_F(SiteProbeLive, TheExecutableProbesWritesItsResultAndExits)
{
    auto sites = list(fmt::format(R"([{{"label":"probe-a","url":"{}/plain","store":"a"}}])", pages));
    auto work = dir / "work";
    fs::create_directories(work);
    Child app;
    // Standard output joins standard error, so the result line can be read; the working folder is `work`.
    ASSERT_TRUE(app.start({ "/bin/sh", "-c", "cd \"$1\" && exec \"$0\" 1>&2", EXECUTABLE, work.string() },
        { { "QUILLSTRAND_PROBE", "sites" }, { "QUILLSTRAND_SITES", sites.string() },
            { "QUILLSTRAND_PROBE_DIR", "" } }));
    auto status = app.wait_exit(90s);
    ASSERT_EQ(status, 0) << app.output();
    EXPECT_NE(app.output().find("[site-probe] 结果写入 site-probe.json\n"), std::string::npos) << app.output();
    auto text = read_text(work / SITE_PROBE_FILE);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"label\": \"probe-a\",\n")) << text;
    EXPECT_TRUE(text.ends_with("\n  }\n]")) << text;
    auto results = Json::parse(text);
    EXPECT_EQ(results[0]["navigatedAway"], true);
    EXPECT_TRUE(results[0]["finalUrl"].get<std::string>().starts_with("http://127.0.0.1:8791/r?label=probe-a&"));
    // Nothing went to the private runtime folder.
    EXPECT_FALSE(fs::exists(*private_runtime_dir() / SITE_PROBE_FILE));
}

// Setup hides the main window (only the page's own ready signal shows it again: no fallback does), runs no probe
// and the application keeps running.
TEST_F(SiteProbeLive, WithoutAListNoProbeRunsAndTheApplicationKeepsRunning)
{
    Child app;
    ASSERT_TRUE(app.start({ EXECUTABLE }, { { "QUILLSTRAND_PROBE", "sites" }, { "QUILLSTRAND_SITES", " " } }));
    ASSERT_TRUE(app.wait_for("[boot] 进入 setup pid=", 60s)) << app.output();
    EXPECT_FALSE(app.wait_exit(5s)) << app.output();
    EXPECT_EQ(app.output().find("兜底超时"), std::string::npos) << app.output();
    EXPECT_EQ(app.output().find("[site-probe]"), std::string::npos) << app.output();
    EXPECT_FALSE(fs::exists(*private_runtime_dir() / SITE_PROBE_FILE));
    app.terminate();
}

TEST_F(SiteProbeLive, AnotherModeStartsNormally)
{
    Child app;
    ASSERT_TRUE(app.start(
        { EXECUTABLE }, { { "QUILLSTRAND_PROBE", "Sites" }, { "QUILLSTRAND_SITES", (dir / "sites.json").string() } }));
    ASSERT_TRUE(app.wait_for("[boot] 主窗口显示（", 60s)) << app.output();
    EXPECT_TRUE(eventually([] { return x_window_viewable("velmorune工作台"); }, PATIENCE, 50ms));
    app.terminate();
}

} // namespace
