// Site windows in real web views (GTK and WebKitGTK on a private Xvfb with openbox), driven through the commands;
// pages and their requests from the scripted server of the network tests.
#include "lib/CommandRegistry.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "sites/Commands.h"
#include "sites/SiteAddress.h"
#include "sites/SiteWindows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Json html(std::string title, Json headers = Json::object())
{
    headers["Content-Type"] = "text/html; charset=utf-8";
    return { { "status", 200 }, { "body", fmt::format("<!DOCTYPE html><title>{}</title><p>{}</p>", title, title) },
        { "headers", headers } };
}

class SiteWindowsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        ASSERT_TRUE(server.ready()) << server.failure();
        server->reset();
        server->set_routes({
            { "/first", html("first") },
            { "/second", html("second") },
            { "/set", html("set", { { "Set-Cookie", "slot=zero; Max-Age=3600; Path=/" } }) },
            { "/check", html("check") },
        });
        register_sites_commands(registry);
        ASSERT_TRUE(make_shell());
    }
    void TearDown() override
    {
        app.set_shell(nullptr);
        shell.reset();
    }

    // A shell keeping its website data in the test's home, as the application's does.
    bool make_shell()
    {
        app.set_shell(nullptr);
        shell.reset();
        Platform::GtkShell::Options options;
        options.assets = &assets;
        options.paths = &app.paths();
        options.check_main_thread = true;
        auto created = Platform::GtkShell::create(std::move(options));
        if (!created)
            return false;
        shell = std::move(*created);
        app.set_shell(shell.get());
        return true;
    }

    std::string page(std::string_view path) const { return server->url(path); }
    Json requests_for(std::string_view path)
    {
        Json found = Json::array();
        for (auto const& request : server->requests()) {
            if (request["path"] == path)
                found.push_back(request);
        }
        return found;
    }
    // Turns the loop until the server has seen `count` requests for the path.
    bool requested(std::string_view path, std::size_t count = 1)
    {
        return shell->run_until([&] { return requests_for(path).size() >= count; }, PATIENCE);
    }
    // Keeps the loop turning for a while, to see that nothing more happens.
    void idle(std::chrono::milliseconds time)
    {
        shell->run_until([] { return false; }, time);
    }

    Json call(std::string_view name, Json arguments = Json::object())
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer.value_or(Json());
    }
    std::string refusal(std::string_view name, Json arguments)
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_FALSE(answer) << name;
        return answer ? std::string() : answer.error();
    }
    Json site(std::string id, std::string label, std::string url, int account = 0)
    {
        return { { "id", id }, { "label", label }, { "url", url }, { "account", account } };
    }

    ScopedHome home;
    NoProxyEnv no_proxy;
    App app;
    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    static inline SuitePeer<FakeHttp> server;
};

TEST_F(SiteWindowsLive, OpensOnceThenBringsTheWindowForward)
{
    EXPECT_EQ(call("sites_open", { { "site", site("mail box", "", page("/first")) } }), "site-mailbox");
    ASSERT_TRUE(requested("/first"));
    auto state = shell->window_state("site-mailbox");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->title, "127.0.0.1");
    EXPECT_TRUE(state->visible);
    ASSERT_TRUE(shell->run_until(
        [&] {
            auto size = shell->size("site-mailbox");
            return size && size->width == 1280 && size->height == 860;
        },
        PATIENCE));
    // Not smaller than the minimum size.
    ASSERT_TRUE(shell->set_size("site-mailbox", { 100, 100 }));
    idle(300ms);
    auto small = shell->size("site-mailbox");
    ASSERT_TRUE(small);
    EXPECT_GE(small->width, 480u);
    EXPECT_GE(small->height, 360u);

    // A label is the title, trimmed; that window takes the focus.
    EXPECT_EQ(call("sites_open", { { "site", site("titled", "  邮箱 ", page("/second")) } }), "site-titled");
    ASSERT_TRUE(requested("/second"));
    EXPECT_EQ(shell->window_state("site-titled")->title, "邮箱");
    auto focused = [&](char const* label) {
        return shell->run_until(
            [&] {
                auto now = shell->window_state(label);
                return now && now->focused;
            },
            PATIENCE);
    };
    EXPECT_TRUE(focused("site-titled"));

    // The same id (but for a blank) answers the open window, restored and focused: no reload, no new title, no
    // second window.
    ASSERT_TRUE(shell->minimise("site-mailbox"));
    EXPECT_EQ(call("sites_open", { { "site", site("mailbox", "Mail", page("/check")) } }), "site-mailbox");
    EXPECT_TRUE(focused("site-mailbox"));
    idle(500ms);
    EXPECT_EQ(requests_for("/first").size(), 1u);
    EXPECT_EQ(requests_for("/check").size(), 0u);
    EXPECT_EQ(shell->window_state("site-mailbox")->title, "127.0.0.1");
    EXPECT_FALSE(shell->is_minimised("site-mailbox").value_or(true));

    // An address that does not check out, or slot 255, opens nothing.
    EXPECT_EQ(
        refusal("sites_open", { { "site", site("bad", "", "ftp://x/") } }), sites_validate_url("ftp://x/").error());
    EXPECT_EQ(refusal("sites_open", { { "site", site("bad", "", "x", 255) } }), "账号槽位必须在 0–254 之间");
    EXPECT_EQ(call("sites_open_windows"), Json::array({ "site-mailbox", "site-titled" }));
}

TEST_F(SiteWindowsLive, OpenAtNavigatesAnOpenWindowOrOpensOneInSlotZero)
{
    call("sites_open", { { "site", site("news", "News", page("/first"), 3) } });
    ASSERT_TRUE(requested("/first"));
    EXPECT_EQ(
        call("sites_open_at", { { "siteId", "news" }, { "title", "Other" }, { "url", page("/second") } }), "site-news");
    ASSERT_TRUE(requested("/second"));
    EXPECT_EQ(shell->window_state("site-news")->title, "News");
    EXPECT_TRUE(refusal("sites_open_at", { { "siteId", "news" }, { "title", "" }, { "url", " " } })
                    .starts_with("\x01sites.emptyUrl"));

    // Without a window: opened in slot 0 (its store's folder appears).
    EXPECT_EQ(
        call("sites_open_at", { { "siteId", "fresh" }, { "title", "" }, { "url", page("/check") } }), "site-fresh");
    ASSERT_TRUE(requested("/check"));
    EXPECT_TRUE(fs::is_directory(*app.paths().app_data_dir() / "webview" / site_slot_store(0)));
    EXPECT_TRUE(fs::is_directory(*app.paths().app_data_dir() / "webview" / site_slot_store(3)));
    EXPECT_FALSE(fs::exists(*app.paths().app_data_dir() / "webview" / site_slot_store(1)));
}

TEST_F(SiteWindowsLive, CloseDestroysAnyWindowAndListsStaySorted)
{
    EXPECT_EQ(call("sites_open_windows"), Json::array());
    call("sites_open", { { "site", site("b", "", page("/first")) } });
    call("sites_open", { { "site", site("a", "", page("/first")) } });
    Platform::WindowDefinition other;
    other.label = "other";
    other.url = page("/second");
    ASSERT_TRUE(shell->create_window(other));
    // The close handler would keep a window open; the command never asks it.
    shell->set_window_event_handler([](Platform::WindowEvent const&) { return Platform::CloseDecision::Keep; });
    EXPECT_EQ(call("sites_open_windows"), Json::array({ "site-a", "site-b" }));
    EXPECT_EQ(call("sites_close", { { "windowLabel", "site-b" } }), Json());
    EXPECT_EQ(call("sites_close", { { "windowLabel", "other" } }), Json());
    EXPECT_FALSE(shell->has_window("site-b"));
    EXPECT_FALSE(shell->has_window("other"));
    EXPECT_EQ(refusal("sites_close", { { "windowLabel", "site-b" } }), "窗口不存在：site-b");
    EXPECT_EQ(call("sites_open_windows"), Json::array({ "site-a" }));
}

// Windows of one slot share cookies, across windows and across a restart; another slot sees none.
TEST_F(SiteWindowsLive, SlotsKeepTheirCookiesApart)
{
    call("sites_open", { { "site", site("one", "", page("/set")) } });
    ASSERT_TRUE(requested("/set"));
    idle(300ms);
    call("sites_open", { { "site", site("two", "", page("/check")) } });
    ASSERT_TRUE(requested("/check"));
    EXPECT_EQ(header_value(requests_for("/check")[0], "cookie"), "slot=zero");
    call("sites_open", { { "site", site("three", "", page("/check"), 1) } });
    ASSERT_TRUE(requested("/check", 2));
    EXPECT_EQ(header_value(requests_for("/check")[1], "cookie"), std::nullopt);

    // The shell built again on the same data folder: slot 0 still has its cookie.
    ASSERT_TRUE(make_shell());
    call("sites_open", { { "site", site("four", "", page("/check")) } });
    ASSERT_TRUE(requested("/check", 3));
    EXPECT_EQ(header_value(requests_for("/check")[2], "cookie"), "slot=zero");
}

} // namespace
