// The site probe on the headless shell: the list, the windows it asks for, the result file and the exit.
#include "site_probe/SiteProbe.h"
#include "common/Files.h"
#include "platform/HeadlessShell.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One bad entry empties the whole list: the row with a valid site followed by "text" yields 0, not
// 1. A missing, repeated or non-string "store" does the same, while an unknown key such as "extra"
// passes. The URL is not checked here, so "x" counts; a bad address surfaces later, as that site's
// own error in the results.
TEST(SiteList, StrictListOrNothing)
{
    struct Case {
        char const* text;
        std::size_t count;
    };
    Case const cases[] = {
        { R"([{"label":"a","url":"https://e.org/","store":"a","extra":[1]},{"label":"b","url":"x","store":"b"}])", 2 },
        { "[]", 0 },
        { R"([{"label":"a","url":"https://e.org/"}])", 0 },
        { R"([{"label":"a","url":"https://e.org/","store":"a","store":"b"}])", 0 },
        { R"([{"label":"a","url":"https://e.org/","store":1}])", 0 },
        { R"([{"label":"a","url":"https://e.org/","store":"a"},"text"])", 0 },
        { R"({"label":"a","url":"https://e.org/","store":"a"})", 0 },
        { R"([{"label":"a","url":"https://e.org/","store":"a"})", 0 },
        { "not json", 0 },
    };
    for (auto const& each : cases)
        EXPECT_EQ(parse_site_list(each.text).size(), each.count) << each.text;
    // A count alone would not notice swapped fields, so the second entry of the first row is
    // compared as a whole.
    EXPECT_EQ(parse_site_list(cases[0].text)[1], (SiteSpec { "b", "x", "b" }));
}

TEST(SiteList, ReportScriptCarriesTheLabelAsALiteral)
{
    // The label holds quotes, a newline and a non-ASCII character. In the script the quotes and
    // the newline must come out as backslash escapes, or the string literal would end early; the
    // last character stays as it is.
    auto script = site_probe_report_script("probe-\"a\"\n中");
    EXPECT_NE(script.find(R"(const L = "probe-\"a\"\n中";)"), std::string::npos) << script;
    for (auto const* part : { "http://127.0.0.1:8791/r?label=", "'&url='", "'&title='", "'&len='", "'&cookie='",
             "setTimeout(report, 1200)", "setTimeout(report, 2500)", "setTimeout(report, 9000)" })
        EXPECT_NE(script.find(part), std::string::npos) << part;
}

// Each test runs the probe against an in-memory shell and reads back the file it wrote. The app
// holds only a pointer to the shell, and the shell, declared last, is destroyed first; TearDown
// therefore clears that pointer while both still exist.
class SiteProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.set_shell(&shell);
        env.set("QUILLSTRAND_PROBE_DIR", (dir / "out").string());
    }
    void TearDown() override { app.set_shell(nullptr); }

    fs::path list(std::string const& text)
    {
        write_text(dir / "sites.json", text);
        return dir / "sites.json";
    }
    // Returns the parsed result file, so the probe must have written to "out": a test that points
    // QUILLSTRAND_PROBE_DIR elsewhere has to call site_probe_run itself. Standard error is
    // captured even when the caller passes no `logged`, and a second call overwrites the earlier
    // text.
    Json run(fs::path const& sites, std::string* logged = nullptr)
    {
        StderrCapture capture;
        capture.start();
        site_probe_run(app, sites.string(), { .wait = 5ms });
        auto text = capture.stop();
        if (logged)
            *logged = text;
        return Json::parse(read_text(dir / "out" / SITE_PROBE_FILE));
    }

    // Members are built in this order, so the temporary home is in place before App is constructed
    // and outlasts it.
    ScopedHome home;
    TempDir dir;
    ScopedEnv env;
    App app;
    Platform::HeadlessShell shell;
};

TEST_F(SiteProbe, OpensEachSiteInItsOwnWindowAndRecordsTheOutcome)
{
    // Occupies the label before the probe starts, so its third site fails on a duplicate while the
    // sites around it still get their own results.
    shell.run_on_main([&] {
        Platform::WindowDefinition taken;
        taken.label = "taken";
        ASSERT_TRUE(shell.create_window(taken));
    });
    std::string logged;
    auto results = run(list(R"([
        {"label":"probe-a","url":"https://one.example/","store":"a"},
        {"label":"probe-b","url":"https://two.example/x?y","store":"other"},
        {"label":"taken","url":"https://three.example/","store":"a"},
        {"label":"bad","url":"not a url","store":"a"}])"),
        &logged);
    ASSERT_EQ(results.size(), 4u);
    // Compares the compact dump, which fixes the key order as well as the values. An untouched
    // window ends on its target address, hence navigatedAway is false.
    EXPECT_EQ(results[0].dump(),
        R"({"label":"probe-a","target":"https://one.example/","store":"a","windowCreated":true,)"
        R"("finalUrl":"https://one.example/","navigatedAway":false,"error":null})");
    EXPECT_EQ(results[1]["windowCreated"], true);
    EXPECT_EQ(results[2]["windowCreated"], false);
    EXPECT_EQ(results[2]["error"], "a window with the label `taken` already exists");
    EXPECT_EQ(results[2]["finalUrl"], "");
    EXPECT_TRUE(results[3]["error"].get<std::string>().starts_with("URL 无效: ")) << results[3];
    EXPECT_NE(
        logged.find("[site-probe] taken 建窗失败: a window with the label `taken` already exists\n"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[site-probe] bad 建窗失败: URL 无效: "), std::string::npos) << logged;

    auto first = *shell.window("probe-a");
    EXPECT_EQ(first.definition.data_store, PROBE_STORE_A);
    EXPECT_EQ(first.definition.title, "probe-a");
    EXPECT_EQ(first.definition.width, 1280);
    EXPECT_EQ(first.definition.height, 860);
    EXPECT_EQ(first.definition.user_script, site_probe_report_script("probe-a"));
    // The list gave this site the store "other", which is neither "a" nor "b"; it still opens, in
    // the B store.
    EXPECT_EQ(shell.window("probe-b")->definition.data_store, PROBE_STORE_B);
    EXPECT_TRUE(shell.wait_for_exit(5s));
}

TEST_F(SiteProbe, AWindowThatMovedOnIsNavigatedAway)
{
    // site_probe_run blocks until its wait is over, so the navigation has to come from a second
    // thread. It polls about every millisecond, at most 500 times, for the window to appear; the
    // 300 ms wait below must leave room for the move before the final address is read.
    std::thread mover([&] {
        for (int i = 0; i < 500 && !shell.window("p"); ++i)
            std::this_thread::sleep_for(1ms);
        shell.run_on_main([&] { (void)shell.navigate("p", "http://127.0.0.1:8791/r?label=p"); });
    });
    auto sites = list(R"([{"label":"p","url":"https://e.example/","store":"a"}])");
    StderrCapture capture;
    capture.start();
    site_probe_run(app, sites.string(), { .wait = 300ms });
    capture.stop();
    mover.join();
    auto results = Json::parse(read_text(dir / "out" / SITE_PROBE_FILE));
    EXPECT_EQ(results[0]["finalUrl"], "http://127.0.0.1:8791/r?label=p");
    EXPECT_EQ(results[0]["navigatedAway"], true);
}

// Both lists end in "[]", but only the missing file is logged; a list that parses to nothing stays
// silent.
TEST_F(SiteProbe, AnUnreadableOrInvalidListWritesAnEmptyResult)
{
    std::string logged;
    EXPECT_EQ(run(dir / "missing.json", &logged), Json::array());
    EXPECT_TRUE(logged.starts_with("[site-probe] 读取站点清单失败: ")) << logged;
    EXPECT_EQ(read_text(dir / "out" / SITE_PROBE_FILE), "[]");
    EXPECT_EQ(run(list(R"([{"label":"a","url":"https://e.org/"}])"), &logged), Json::array());
    EXPECT_EQ(logged, "");
    EXPECT_TRUE(shell.window_labels().empty());
}

TEST_F(SiteProbe, ResultFileLayout)
{
    run(list(R"([{"label":"a","url":"https://e.org/","store":"a"}])"));
    // Pins the exact bytes: two-space indentation, this key order and no newline after the closing
    // bracket.
    EXPECT_EQ(read_text(dir / "out" / SITE_PROBE_FILE),
        "[\n  {\n    \"label\": \"a\",\n    \"target\": \"https://e.org/\",\n    \"store\": \"a\",\n"
        "    \"windowCreated\": true,\n    \"finalUrl\": \"https://e.org/\",\n    \"navigatedAway\": false,\n"
        "    \"error\": null\n  }\n]");
}

TEST_F(SiteProbe, ResultFolders)
{
    // An empty folder names the working folder.
    auto work = dir / "work";
    fs::create_directories(work);
    auto previous = fs::current_path();
    // The working folder belongs to the whole process, so it is put back right after the run. The
    // list named here does not exist, which makes "[]" the expected content wherever the file
    // lands.
    fs::current_path(work);
    env.set("QUILLSTRAND_PROBE_DIR", "");
    site_probe_run(app, (dir / "none.json").string(), { .wait = 0ms });
    fs::current_path(previous);
    EXPECT_EQ(read_text(work / SITE_PROBE_FILE), "[]");

    // By default the private runtime folder; a link planted there is replaced, never written through.
    env.set("QUILLSTRAND_PROBE_DIR", std::nullopt);
    // Moves the default folder under the temporary one. Unsetting QUILLSTRAND_PROBE_DIR above
    // differs from setting it to "": unset selects the runtime folder, empty the working folder.
    env.set("XDG_RUNTIME_DIR", (dir / "runtime").string());
    fs::create_directories(dir / "runtime");
    auto runtime = *private_runtime_dir();
    EXPECT_EQ(*site_probe_dir(), runtime);
    write_text(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", runtime / SITE_PROBE_FILE);
    site_probe_run(app, (dir / "none.json").string(), { .wait = 0ms });
    EXPECT_EQ(read_text(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(runtime / SITE_PROBE_FILE));
    EXPECT_EQ(read_text(runtime / SITE_PROBE_FILE), "[]");

    // A folder that cannot be made: no file, still an exit (on a shell that has not been asked to exit yet).
    Platform::HeadlessShell fresh;
    app.set_shell(&fresh);
    // A regular file stands where the parent folder would be, so creating "sub" beneath it fails
    // whatever the user's permissions.
    write_text(dir / "blocker", "");
    env.set("QUILLSTRAND_PROBE_DIR", (dir / "blocker" / "sub").string());
    site_probe_run(app, (dir / "none.json").string(), { .wait = 0ms });
    EXPECT_TRUE(fresh.wait_for_exit(5s));
    EXPECT_FALSE(fs::exists(dir / "blocker" / "sub"));
    // `fresh` is a local and dies at the end of this body, before TearDown runs, so the app must
    // let go of it here.
    app.set_shell(nullptr);
}

} // namespace
