// The download hook's core side over the headless shell: the per-view script and token, the messages the hook
// sends, the navigation handler, the page-load injection and the watcher on the shell's manual clock.
#include "embed/Hook.h"

#include "common/Json.h"
#include "embed/DownloadGate.h"
#include "platform/HeadlessShell.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace Quill;
using namespace Quill::Embed;
using namespace std::chrono_literals;

namespace {

std::string describe(IncomingRequest const& request)
{
    if (auto const* url = std::get_if<IncomingRequest::Url>(&request.form))
        return "url[" + url->url + "|" + url->name + "]";
    if (auto const* data = std::get_if<IncomingRequest::Data>(&request.form))
        return "data[" + data->data.substr(0, 16) + "|" + data->mime + "|" + data->name + "]";
    return "fail[" + std::get<IncomingRequest::Fail>(request.form).message + "]";
}

class HookTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.set_shell(&shell);
        app.set_event_sink([this](auto const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(lock);
            events.push_back(std::string(event) + " " + json_compact(payload));
        });
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .start_download =
                [this](App&, IncomingRequest request) {
                    std::lock_guard guard(lock);
                    started.push_back(describe(request));
                },
            .log_line =
                [this](std::string_view line) {
                    std::lock_guard guard(lock);
                    lines.emplace_back(line);
                },
        }));
        add_main();
    }

    void add_main()
    {
        Platform::WindowDefinition main;
        main.label = "main";
        ASSERT_TRUE(shell.create_window(main));
    }

    // A view as the embedding creates it: the hook's isolated script at creation, then its handlers and watcher.
    EmbedViewHook open_view(std::string const& label, std::optional<std::string> start_host = "example.test")
    {
        auto hook = embed_new_view_hook(label, start_host);
        Platform::ChildViewDefinition definition;
        definition.label = label;
        definition.url = "https://example.test/";
        definition.isolated_script = embed_hook_isolated_script(app, hook);
        shell.run_on_main([&] {
            EXPECT_TRUE(shell.create_child_view("main", definition));
            embed_wire_hook(app, hook);
        });
        return hook;
    }

    std::vector<std::string> log_lines()
    {
        std::lock_guard guard(lock);
        return lines;
    }
    std::vector<std::string> starts()
    {
        std::lock_guard guard(lock);
        return started;
    }
    std::vector<std::string> emitted()
    {
        std::lock_guard guard(lock);
        return events;
    }
    void clear()
    {
        std::lock_guard guard(lock);
        lines.clear();
        started.clear();
        events.clear();
    }

    // How many hook injections and self-checks the view has had.
    std::pair<std::size_t, std::size_t> injections(std::string const& label)
    {
        std::size_t hooks = 0;
        std::size_t checks = 0;
        for (auto const& [view, script] : shell.isolated_evaluated()) {
            if (view != label)
                continue;
            if (script == HOOK_SELF_CHECK_SCRIPT)
                ++checks;
            else if (script.contains("__zvkDownloadHook = true"))
                ++hooks;
        }
        return { hooks, checks };
    }

    std::size_t count_line(std::string_view line)
    {
        auto all = log_lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    Platform::HeadlessShell shell;
    App app;
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> started;
    std::vector<std::string> events;
};

TEST_F(HookTest, EachViewGetsItsOwnTokenInItsHookAndNoneInThePageWorld)
{
    auto first = open_view("embed-a");
    auto second = open_view("embed-b");
    EXPECT_EQ(first.token.size(), 32U);
    EXPECT_TRUE(std::ranges::all_of(first.token, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
    EXPECT_NE(first.token, second.token);

    auto script = shell.isolated_script("embed-a");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->world, HOOK_WORLD);
    EXPECT_EQ(script->handler, HOOK_HANDLER);
    EXPECT_TRUE(script->source.contains("'" + first.token + "'"));
    EXPECT_FALSE(script->source.contains(second.token));
    for (auto mark : { "@TOKEN@", "@HANDLER@", "@OPEN_EVENT@" }) {
        EXPECT_FALSE(script->source.contains(mark)) << mark;
        EXPECT_FALSE(script->page_source.contains(mark)) << mark;
    }
    // What runs beside the page's scripts knows neither the token nor the handler.
    EXPECT_FALSE(script->page_source.contains(first.token));
    EXPECT_FALSE(script->page_source.contains(HOOK_HANDLER));
    EXPECT_TRUE(script->page_source.contains(HOOK_OPEN_EVENT));
}

TEST_F(HookTest, MessagesAreTakenOnlyWithTheViewsToken)
{
    auto hook = open_view("embed-a");
    auto other = open_view("embed-b");
    auto message = [](std::string_view token, std::string_view query) {
        return json_compact(Json { { "token", token }, { "query", query } });
    };
    std::string const three_mib_and_one(4 * ((3 * 1024 * 1024 + 1 + 2) / 3), 'A');
    struct Row {
        std::string message;
        std::string started;
        std::string line;
    };
    std::vector<Row> const rows {
        { message(hook.token, "url=https%3A%2F%2Fcdn.example.org%2Fa.png&name=a.png"),
            "url[https://cdn.example.org/a.png|a.png]", "[embed] 页面回传了一次下载请求" },
        { message(hook.token, "fail=a+b%E4%B8%8B&url=https%3A%2F%2Fcdn.example.org%2F"), "fail[a b下]",
            "[embed] 页面回传了一次下载请求" },
        { message(hook.token, "url=https%3A%2F%2Fone.example%2F&url=https%3A%2F%2Ftwo.example%2F"),
            "url[https://two.example/|]", "[embed] 页面回传了一次下载请求" },
        { message(hook.token, "data=PHN2Zz4&mime=image%2Fsvg%2Bxml"), "data[PHN2Zz4|image/svg+xml|]",
            "[embed] 页面回传了一次下载请求" },
        // The library refuses what is too large; the hook's post is handed on as it came.
        { message(hook.token, "data=" + three_mib_and_one), "data[AAAAAAAAAAAAAAAA||]",
            "[embed] 页面回传了一次下载请求" },
        { message(hook.token, "%zz"), "", "[embed] 伪下载通道收到无法解析的回传，已取消导航" },
        { message(hook.token, ""), "", "[embed] 伪下载通道收到无法解析的回传，已取消导航" },
        { message(other.token, "url=https%3A%2F%2Fcdn.example.org%2Fa.png"), "",
            "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { message(hook.token.substr(0, 31), "url=https%3A%2F%2Fcdn.example.org%2Fa.png"), "",
            "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { message("", "url=https%3A%2F%2Fcdn.example.org%2Fa.png"), "",
            "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { json_compact(Json { { "query", "url=https%3A%2F%2Fcdn.example.org%2Fa.png" } }), "",
            "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { json_compact(Json { { "token", 7 }, { "query", "url=x" } }), "",
            "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { "\"url=https%3A%2F%2Fcdn.example.org%2Fa.png\"", "", "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
        { "{", "", "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃" },
    };
    for (auto const& row : rows) {
        clear();
        embed_gate_press(app, "embed-a", { 1, {} });
        ASSERT_TRUE(shell.post_isolated_message("embed-a", row.message));
        auto all = starts();
        EXPECT_EQ(all.empty() ? "" : all.front(), row.started) << row.message.substr(0, 120);
        EXPECT_EQ(all.size(), row.started.empty() ? 0U : 1U);
        EXPECT_EQ(log_lines(), std::vector<std::string> { row.line }) << row.message.substr(0, 120);
    }
}

TEST_F(HookTest, APostIntoThisMachineIsRefusedUnlessTheViewWasOpenedThere)
{
    auto outside = open_view("embed-a", "example.test");
    auto local = open_view("embed-b", "127.0.0.1");
    auto post = [&](std::string const& label, std::string const& token) {
        ASSERT_TRUE(shell.post_isolated_message(
            label, json_compact(Json { { "token", token }, { "query", "url=http%3A%2F%2F127.0.0.1%3A9%2Fadmin" } })));
    };
    embed_gate_press(app, "embed-a", { 1, {} });
    embed_gate_press(app, "embed-b", { 1, {} });
    post("embed-a", outside.token);
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(
        emitted(), std::vector<std::string> { "asset://download-failed \"页面要求下载的地址在本机或内网，没有下载\"" });
    clear();
    post("embed-b", local.token);
    EXPECT_EQ(starts(), std::vector<std::string> { "url[http://127.0.0.1:9/admin|]" });
}

TEST_F(HookTest, NavigationsAreLoggedTakenOverOrCancelled)
{
    struct Row {
        std::string url;
        bool allowed;
        std::vector<std::string> lines;
        std::string started;
    };
    std::string const channel = std::string(DOWNLOAD_CHANNEL_URL);
    std::vector<Row> const rows {
        // The self-check answers through its evaluation, never a fragment: these are a page's own addresses.
        { "https://example.test/a#zvk-hook-ok", true, { "[embed] 导航：https://example.test/a" }, "" },
        { "https://example.test/a#zvk-hook-miss", true, { "[embed] 导航：https://example.test/a" }, "" },
        { "https://example.test/a#zvk-fit-800x600", true, { "[embed-fit] 页面视口=800x600" }, "" },
        // No fragment is a pass past the address rules or the take-over.
        { "http://127.0.0.1:8188/x#zvk-hook-ok", false,
            { std::string(GATE_LOCAL_NAVIGATION) + "http://127.0.0.1:8188/x（）" }, "" },
        { "http://192.168.1.1/apply.cgi#zvk-hook-miss", false,
            { std::string(GATE_LOCAL_NAVIGATION) + "http://192.168.1.1/apply.cgi（）" }, "" },
        { "http://192.168.1.1/#zvk-fit-1", false, { std::string(GATE_LOCAL_NAVIGATION) + "http://192.168.1.1/（）" },
            "" },
        { "https://cdn.example.org/x.png#zvk-fit-1", false,
            { "[embed-fit] 页面视口=1", "[embed] 导航目标是一次下载，已接管" },
            "url[https://cdn.example.org/x.png#zvk-fit-1|]" },
        // A page's own navigation to the channel is never read, however well formed.
        { channel + "?url=https%3A%2F%2Fcdn.example.org%2Fa.png", false,
            { "[embed] 伪下载通道收到无法解析的回传，已取消导航" }, "" },
        { "https://DOWNLOAD.quillstrand.INVALID/download?fail=x#zvk-hook-x", false,
            { "[embed] 伪下载通道收到无法解析的回传，已取消导航" }, "" },
        { "https://user:secret@example.test/p/q?token=abc#access_token=xyz", true,
            { "[embed] 导航：https://example.test/p/q" }, "" },
        { "https://example.test/a#zvk-hook-okay", true, { "[embed] 导航：https://example.test/a" }, "" },
        { "https://cdn.example.org/x.JPG", false,
            { "[embed] 导航：https://cdn.example.org/x.JPG", "[embed] 导航目标是一次下载，已接管" },
            "url[https://cdn.example.org/x.JPG|]" },
        { "https://example.test/x.jpg", true, { "[embed] 导航：https://example.test/x.jpg" }, "" },
        { "https://example.test/download/file.bin?k=1", false,
            { "[embed] 导航：https://example.test/download/file.bin", "[embed] 导航目标是一次下载，已接管" },
            "url[https://example.test/download/file.bin?k=1|]" },
        { "https://example.test/downloads/", true, { "[embed] 导航：https://example.test/downloads/" }, "" },
        { "https://example.test/download-center", true, { "[embed] 导航：https://example.test/download-center" }, "" },
    };
    for (auto const& row : rows) {
        clear();
        embed_gate_press(app, "", { 1, {} });
        EXPECT_EQ(embed_on_navigation(app, std::string("example.test"), row.url), row.allowed) << row.url;
        EXPECT_EQ(log_lines(), row.lines) << row.url;
        auto all = starts();
        EXPECT_EQ(all.empty() ? "" : all.front(), row.started) << row.url;
    }
}

// A download-looking navigation is taken over only when a person started it; a page's script that navigates on its
// own (a timer, a loop of location.href) gets neither the download nor the engine's own download of the file.
TEST_F(HookTest, NavigationsWithoutAPersonStartNoDownload)
{
    for (std::string url : { "https://example.test/download/junk1.bin", "https://cdn.example.org/x.png",
             "https://example.test/get?dl=1", "https://example.test/download/junk2.bin#zvk-hook-ok",
             "https://example.test/download/junk3.bin#zvk-fit-1" }) {
        clear();
        EXPECT_FALSE(embed_on_navigation(app, std::string("example.test"), url, false, "embed-a")) << url;
        EXPECT_EQ(log_lines().back(), "[embed] 导航目标是一次下载，但不是用户操作发起的，已拦下") << url;
        EXPECT_TRUE(starts().empty()) << url;
        embed_gate_press(app, "embed-a", { 1, {} });
        EXPECT_FALSE(embed_on_navigation(app, std::string("example.test"), url, true, "embed-a")) << url;
        EXPECT_EQ(starts().size(), 1u) << url;
    }
    // Ordinary pages go on whoever started them.
    clear();
    EXPECT_TRUE(embed_on_navigation(app, std::string("example.test"), "https://example.test/next", false, "embed-a"));
    EXPECT_TRUE(starts().empty());
}

TEST_F(HookTest, EveryPageLoadInjectsAndTheEndOfALoadChecks)
{
    auto hook = open_view("embed-a");
    auto script = embed_hook_script(hook.token);
    shell.run_on_main([&] { embed_on_page_load(app, "embed-a", script, false); });
    EXPECT_EQ(injections("embed-a"), std::pair(1UL, 0UL));
    EXPECT_TRUE(log_lines().empty());
    shell.run_on_main([&] { embed_on_page_load(app, "embed-a", script, true); });
    EXPECT_EQ(injections("embed-a"), std::pair(2UL, 1UL));
    EXPECT_EQ(log_lines(), std::vector<std::string> { "[embed] 页面加载完成，下载钩子已注入" });
    // The view was sent on before the end of this load was reported: the check would cancel the next load.
    shell.set_loading("embed-a", true);
    shell.run_on_main([&] { embed_on_page_load(app, "embed-a", script, true); });
    EXPECT_EQ(injections("embed-a"), std::pair(3UL, 1UL));
    shell.set_loading("embed-a", false);
    // A view that is gone: nothing to inject into, nothing thrown, nothing logged beyond the load line.
    clear();
    shell.run_on_main([&] { embed_on_page_load(app, "embed-none", script, false); });
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(HookTest, WatcherInjectsOnItsScheduleAndChecksEveryTwentyFifthRound)
{
    open_view("embed-a");
    struct Step {
        std::chrono::milliseconds at;
        std::size_t hooks;
        std::size_t checks;
    };
    // 0.4, 1.3, 3.1 and 6.3 s with the self-check, then every 1.2 s; the 25th of those (36.3 s) checks again.
    std::vector<Step> const steps {
        { 399ms, 0, 0 },
        { 400ms, 1, 1 },
        { 1'299ms, 1, 1 },
        { 1'300ms, 2, 2 },
        { 3'100ms, 3, 3 },
        { 6'299ms, 3, 3 },
        { 6'300ms, 4, 4 },
        { 7'500ms, 5, 4 },
        { 35'100ms, 28, 4 },
        { 36'299ms, 28, 4 },
        { 36'300ms, 29, 5 },
        { 66'300ms, 54, 6 },
    };
    for (auto const& step : steps) {
        shell.advance(step.at - shell.clock());
        EXPECT_EQ(injections("embed-a"), std::pair(step.hooks, step.checks)) << step.at.count();
        EXPECT_EQ(count_line("[embed] 子视图下载钩子注入完成（转为常驻看护）"), step.at >= 6'300ms ? 1U : 0U)
            << step.at.count();
    }
}

TEST_F(HookTest, TheSelfCheckWaitsForARoundWhenTheViewIsNotLoading)
{
    // The check moves to a fragment, which would cancel the page load in progress; the hook itself still goes in.
    open_view("embed-a");
    shell.set_loading("embed-a", true);
    shell.advance(400ms);
    EXPECT_EQ(injections("embed-a"), std::pair(1UL, 0UL));
    shell.set_loading("embed-a", false);
    shell.advance(900ms);
    EXPECT_EQ(injections("embed-a"), std::pair(2UL, 1UL));
    // Past the first rounds: a loading view's twenty-fifth round goes without it too.
    shell.advance(5s);
    shell.set_loading("embed-a", true);
    shell.advance(36'300ms - shell.clock());
    EXPECT_EQ(injections("embed-a"), std::pair(29UL, 3UL));
}

TEST_F(HookTest, WatcherStopsWithItsViewAndANewViewOfTheLabelHasItsOwn)
{
    open_view("embed-a");
    shell.advance(10s);
    auto before = injections("embed-a");
    shell.run_on_main([&] { EXPECT_TRUE(shell.close("main")); });
    shell.advance(5s);
    EXPECT_EQ(injections("embed-a"), before);
    EXPECT_EQ(shell.pending_timers(), 0U);

    // The same label again: one watcher, from its own start.
    add_main();
    open_view("embed-a");
    shell.advance(400ms);
    EXPECT_EQ(injections("embed-a").first, before.first + 1);
    shell.advance(60s);
    EXPECT_EQ(injections("embed-a").first, before.first + 4 + 45);
    EXPECT_EQ(shell.pending_timers(), 1U);
}

} // namespace
