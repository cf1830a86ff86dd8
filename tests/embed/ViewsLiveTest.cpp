// Embedded views and site windows in real web views (GTK and WebKitGTK on a private Xvfb with openbox), driven
// through the commands and clicked with xdotool; pages from the scripted server of the network tests.
#include "assets/AssetFixture.h"
#include "assets/TinyPng.h"
#include "common/Crypto.h"
#include "embed/Commands.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "sites/SiteWindows.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Builds one scripted answer for the peer server. The title doubles as the load signal the tests
// wait for, and no-store keeps the engine from answering a reload out of its cache, so request
// counts mean something. Links and buttons are stacked blocks of 300 by 40 pixels, which gives
// each one a sure place to click. Doubled braces in the text are fmt's escape for single ones.
Json html(std::string title, std::string body = {})
{
    return { { "status", 200 },
        { "body",
            fmt::format("<!DOCTYPE html><meta charset=utf-8><title>{}</title><style>body{{margin:0}} a,button{{"
                        "display:block;height:40px;width:300px}}</style>{}<p>{}</p>",
                title, body, title) },
        { "headers", { { "Content-Type", "text/html; charset=utf-8" }, { "Cache-Control", "no-store" } } } };
}

// Fixture that joins a real GTK shell, the embed commands and a local HTTP server. Tests send
// commands through the bridge, or real clicks through xdotool, and then turn the main loop until
// the page, the layout, the server's request log or the recorded lines show the effect. Almost
// nothing here happens at once, so a new check should wait through run_until instead of reading a
// value straight after the step that causes it.
class EmbedViewsLive : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        // A fatal failure in SetUp skips the test body, but GoogleTest still runs TearDown, which
        // therefore has to cope with a shell that was never made.
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        ASSERT_TRUE(server.ready()) << server.failure();
        // The server lives as long as the suite, so each test resets it and installs the routes
        // afresh before a view can ask for anything.
        server->reset();
        // The page at /one counts its own resize events for the settle step. The page at /links
        // has one element for each kind of target. No route exists for /download/file.bin, because
        // the tests look at the address handed over and never fetch it.
        server->set_routes({
            { "/one",
                html("one",
                    "<script>window.resizes = 0; addEventListener('resize', () => window.resizes++);</script>") },
            { "/two", html("two") },
            { "/three", html("three") },
            { "/four", html("four") },
            { "/links",
                html("links",
                    "<a id=blank target=_blank href=\"/three\">blank</a>"
                    "<a id=mail target=_blank href=\"mailto:someone@example.test\">mail</a>"
                    "<a id=file target=_blank href=\"/download/file.bin\">file</a>"
                    "<button id=open onclick=\"window.open('/four')\">open</button>"
                    "<a id=attach href=\"/files/attach\" download>attach</a>") },
            { "/files/attach",
                { { "body_hex", hex_lower(tiny_png(0x33)) },
                    { "headers",
                        { { "Content-Type", "application/octet-stream" },
                            { "Content-Disposition", "attachment; filename=\"dot.png\"" } } } } },
        });
        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        // Events are kept as name and payload, since the landing test needs the asset id from the
        // payload to find the stored file.
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(lock);
            events.emplace_back(std::string(event), payload);
        });
        // Both hooks are replaced by recorders: a download taken over from a page ends as an entry
        // in `started` and nothing is fetched for it. The engine's own download, as in the #attach
        // step, does not come through here.
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .start_download =
                [this](App&, IncomingRequest request) {
                    std::lock_guard guard(lock);
                    // A request that carries no address is recorded as "other", so it still shows
                    // up and breaks an expected list of addresses.
                    auto const* url = std::get_if<IncomingRequest::Url>(&request.form);
                    started.push_back(url ? url->url : "other");
                },
            .log_line =
                [this](std::string_view line) {
                    std::lock_guard guard(lock);
                    lines.emplace_back(line);
                },
        }));
        register_embed_commands(registry);

        // The page has to be among the assets before the window is created, because creating the
        // window loads it.
        assets.add("/main.html", "<!DOCTYPE html><meta charset=utf-8><title>main</title>");
        Platform::WindowDefinition main_window;
        main_window.label = "main";
        main_window.url = "main.html";
        main_window.width = 900;
        main_window.height = 600;
        main_window.x = 0;
        main_window.y = 0;
        main_window.command_bridge = false;
        ASSERT_TRUE(shell->create_window(main_window));
        // Child views are laid out in this window and clicks are aimed at the screen, so no test
        // starts before the window is really showing.
        ASSERT_TRUE(shell->run_until(
            [&] { return shell->window_state("main").value_or(Platform::WindowState {}).visible; }, PATIENCE));
    }
    void TearDown() override
    {
        // The app holds a plain pointer to the shell the fixture owns. It is cleared first, so the
        // app is never left pointing at a destroyed shell while the base class tears down the
        // rest.
        app.set_shell(nullptr);
        shell.reset();
        AssetFixture::TearDown();
    }

    std::string page(std::string_view path) { return server->url(path); }
    // Counts over the server's whole log. A test that wants to see a new request takes the count
    // first and then waits for one more with requested().
    std::size_t requests_for(std::string_view path)
    {
        std::size_t count = 0;
        for (auto const& request : server->requests())
            count += request["path"] == path;
        return count;
    }
    bool requested(std::string_view path, std::size_t count = 1)
    {
        return shell->run_until([&] { return requests_for(path) >= count; }, PATIENCE);
    }
    // The condition never holds, so this turns the loop for the full time. A plain sleep would
    // leave GTK and WebKit events undelivered.
    void idle(std::chrono::milliseconds time)
    {
        shell->run_until([] { return false; }, time);
    }

    // embed_open through the dispatcher: its work runs on the main thread, so the loop turns while it waits.
    Result<Json> open(std::string id, std::string url, double x, double y, double width, double height)
    {
        Json arguments
            = { { "viewId", id }, { "url", url }, { "x", x }, { "y", y }, { "width", width }, { "height", height } };
        auto answer = bridge.start("embed_open", arguments.dump());
        if (!shell->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, PATIENCE))
            return fail("embed_open did not answer");
        // The body is JSON only on success. On a refusal it is the bare message, which the tests
        // compare as it stands, so it must not be parsed.
        auto [ok, body] = answer.get();
        if (!ok)
            return fail(body);
        return Json::parse(body);
    }
    // For commands that ought to succeed. After a refusal it returns the string "failed", which
    // equals none of the expected answers, so the caller's comparison fails too and the test can
    // go on.
    Json call(std::string_view name, Json arguments)
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer.value_or(Json("failed"));
    }

    // Gives the script's value as JSON text: a number reads 2, but a string keeps its quotes,
    // which is why the tests expect "\"one\"" for a title. A failed evaluation and a missing value
    // both come back as nullopt.
    std::optional<std::string> evaluate(std::string const& label, std::string const& script)
    {
        auto result = evaluate_in_view(*shell, label, script, PATIENCE);
        if (!result || !*result)
            return std::nullopt;
        return **result;
    }
    // Runs the script anew on each round. A round without a value simply does not match, so this
    // can be called while the page is still being replaced.
    bool wait_for_value(std::string const& label, std::string const& script, std::string const& expected)
    {
        return shell->run_until([&] { return evaluate(label, script) == expected; }, PATIENCE);
    }
    // An address that cannot be parsed is returned whole, so a failed comparison shows what the
    // view really had.
    std::string current_path(std::string const& label)
    {
        auto url = shell->current_url(label).value_or("");
        auto parsed = Url::parse(url);
        return parsed ? parsed->path() : url;
    }
    // GTK gives a child its place in a later layout pass, so the allocation is polled. A view that
    // has none yet counts as not there.
    bool allocated(std::string const& label, Platform::ShapeRect expected)
    {
        return shell->run_until(
            [&] {
                auto now = shell->child_view_allocation(label);
                return now && now->x == expected.x && now->y == expected.y && now->width == expected.width
                    && now->height == expected.height;
            },
            PATIENCE);
    }
    // Text for the failure message of allocated(): the last rectangle seen, or the shell's reason
    // for having none.
    std::string allocation_text(std::string const& label)
    {
        auto now = shell->child_view_allocation(label);
        return now ? fmt::format("{} {} {} {}", now->x, now->y, now->width, now->height) : now.error();
    }

    // A real click (xdotool) on the element of `selector` in the view `label`, whose content starts at `origin`
    // in the window `window`.
    void click(
        std::string const& window, std::string const& label, Platform::ShapeRect origin, std::string const& selector)
    {
        // Asks the page for the element's centre in viewport coordinates, so the test does not
        // depend on the layout of the markup.
        auto rect = evaluate(label,
            fmt::format("(() => {{ const r = document.querySelector('{}').getBoundingClientRect(); return "
                        "[r.left + r.width / 2, r.top + r.height / 2]; }})()",
                selector));
        ASSERT_TRUE(rect) << selector;
        auto point = Json::parse(*rect);
        auto state = shell->window_state(window);
        ASSERT_TRUE(state);
        // Screen position is the window's content position, plus the view's place in it, plus the
        // element's centre. For #mail, the second block, the centre is (150, 60); with the view at
        // (10, 10) the click lands 160 right of and 70 below the content's corner.
        int x = state->inner_position.x + static_cast<int>(origin.x + point[0].get<double>());
        int y = state->inner_position.y + static_cast<int>(origin.y + point[1].get<double>());
        // Success means that xdotool ran, not that the page has seen the click, so callers wait
        // for an effect. A failed assertion leaves only this helper, and the test itself
        // continues.
        ASSERT_EQ(std::system(fmt::format("xdotool mousemove {} {} click 1", x, y).c_str()), 0);
    }

    // Looks for the exact line among those logged since the test began. Nothing removes lines
    // here, so a line that occurred earlier satisfies a later wait as well.
    bool logged(std::string const& line)
    {
        return shell->run_until(
            [&] {
                std::lock_guard guard(lock);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            PATIENCE);
    }
    // Hands over the recorded downloads and empties the list, so the next call reports only what
    // started in between.
    std::vector<std::string> taken_starts()
    {
        std::lock_guard guard(lock);
        return std::exchange(started, {});
    }

    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    NoProxyEnv no_proxy;
    static inline SuitePeer<FakeHttp> server;
    // Guards the three lists below, which the callbacks from SetUp fill. It is not recursive: a
    // test must not hold it while calling logged() or taken_starts().
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> started;
    std::vector<std::pair<std::string, Json>> events;

public:
    // The server starts once for the suite. SetUp asks whether it is ready, so a failed start is
    // reported with its reason by each test.
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }
};

// One view goes through its whole life, and the steps lean on each other: the history step, for
// one, needs /one and then /two to have been loaded in the same view.
TEST_F(EmbedViewsLive, OpenMoveHideShowReopenAndClose)
{
    // Nothing to navigate yet, whatever the address.
    auto refused = bridge.call("embed_navigate", { { "viewId", "p" }, { "url", "::bad::" } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "内嵌视图还没打开");

    // Negative x, width 0: one pixel wide, partly outside the content.
    auto label = open("p", "  " + page("/one") + "  ", -30.4, 12.6, 0, 200);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "embed-p");
    ASSERT_TRUE(requested("/one"));
    // The fractions are rounded to whole pixels, -30.4 to -30 and 12.6 to 13, and the width of 0
    // is raised to 1. The blanks around the address were dropped, or the server would not have
    // seen /one.
    EXPECT_TRUE(allocated("embed-p", { -30, 13, 1, 200 })) << allocation_text("embed-p");
    EXPECT_EQ(shell->child_view_labels("main").value(), std::vector<std::string> { "embed-p" });

    EXPECT_EQ(
        call("embed_set_bounds", { { "viewId", "p" }, { "x", 20 }, { "y", 30 }, { "width", 400 }, { "height", 300 } }),
        true);
    EXPECT_TRUE(allocated("embed-p", { 20, 30, 400, 300 })) << allocation_text("embed-p");
    ASSERT_TRUE(wait_for_value("embed-p", "document.visibilityState", "\"visible\""));

    // The settle script makes the page hear one more resize.
    ASSERT_TRUE(wait_for_value("embed-p", "document.title", "\"one\""));
    // Lets resizes from the move above reach the page before the counter is read. One arriving
    // late would be taken for the settle script's.
    idle(300ms);
    auto before = evaluate("embed-p", "window.resizes");
    ASSERT_TRUE(before);
    EXPECT_EQ(call("embed_settle", { { "viewId", "p" } }), true);
    // Exactly one more is expected: a count of 2 before must become 3.
    EXPECT_TRUE(wait_for_value("embed-p", "window.resizes", std::to_string(std::stoi(*before) + 1)));

    EXPECT_EQ(call("embed_hide", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(wait_for_value("embed-p", "document.visibilityState", "\"hidden\""));
    EXPECT_EQ(call("embed_show", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(wait_for_value("embed-p", "document.visibilityState", "\"visible\""));

    // Opening the id again while hidden: one view, moved, navigated and shown.
    EXPECT_EQ(call("embed_hide", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(wait_for_value("embed-p", "document.visibilityState", "\"hidden\""));
    label = open("p", page("/two"), 40, 50, 320, 240);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "embed-p");
    ASSERT_TRUE(requested("/two"));
    EXPECT_EQ(shell->child_view_labels("main").value(), std::vector<std::string> { "embed-p" });
    EXPECT_TRUE(allocated("embed-p", { 40, 50, 320, 240 })) << allocation_text("embed-p");
    EXPECT_TRUE(wait_for_value("embed-p", "document.visibilityState", "\"visible\""));

    // History: back to /one, forward to /two, and a reload asks the server again.
    ASSERT_TRUE(wait_for_value("embed-p", "document.title", "\"two\""));
    EXPECT_EQ(call("embed_back", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(wait_for_value("embed-p", "location.pathname", "\"/one\""));
    EXPECT_EQ(call("embed_forward", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(wait_for_value("embed-p", "location.pathname", "\"/two\""));
    // Counted after the history steps, because going back and forward may itself have asked for
    // /two again.
    auto twos = requests_for("/two");
    EXPECT_EQ(call("embed_reload", { { "viewId", "p" } }), Json());
    EXPECT_TRUE(requested("/two", twos + 1));

    // Closed: gone from the window; a later open makes a fresh view.
    EXPECT_EQ(call("embed_close", { { "viewId", "p" } }), Json());
    EXPECT_FALSE(shell->has_view("embed-p"));
    EXPECT_EQ(shell->child_view_labels("main").value(), std::vector<std::string> {});
    // Closing a view that is already gone is no error, while moving it answers false and
    // navigating it is refused.
    EXPECT_EQ(call("embed_close", { { "viewId", "p" } }), Json());
    EXPECT_EQ(call("embed_set_bounds", { { "viewId", "p" }, { "x", 0 }, { "y", 0 }, { "width", 5 }, { "height", 5 } }),
        false);
    refused = bridge.call("embed_navigate", { { "viewId", "p" }, { "url", page("/two") } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "内嵌视图还没打开");
    auto ones = requests_for("/one");
    label = open("p", page("/one"), 0, 0, 200, 100);
    ASSERT_TRUE(label) << label.error();
    ASSERT_TRUE(requested("/one", ones + 1));
    EXPECT_TRUE(allocated("embed-p", { 0, 0, 200, 100 })) << allocation_text("embed-p");
    EXPECT_TRUE(wait_for_value("embed-p", "location.pathname", "\"/one\""));

    // The empty id is a view of its own.
    label = open("", page("/three"), 300, 0, 100, 100);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "embed-");
    // The view opened last comes first in this list, so the order is not that of opening.
    EXPECT_EQ(shell->child_view_labels("main").value(), (std::vector<std::string> { "embed-", "embed-p" }));
}

// The first address has a scheme that is not allowed. The second has no scheme at all and fails as
// an address. Neither attempt may leave a view behind.
TEST_F(EmbedViewsLive, OpenRefusesBadAddressesAndCreatesNothing)
{
    auto refused = open("q", "ftp://127.0.0.1/x", 0, 0, 100, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "只支持 http / https，收到的是 ftp");
    refused = open("q", "127.0.0.1/x", 0, 0, 100, 100);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("网址无效：")) << refused.error();
    EXPECT_EQ(shell->child_view_labels("main").value(), std::vector<std::string> {});
}

// The order of clicks matters: #mail and #file leave the view on /links, whereas #blank replaces
// the page and with it the other links.
TEST_F(EmbedViewsLive, NewWindowsOfAViewOpenInTheViewOrAreTakenOverOrBlocked)
{
    Platform::ShapeRect origin { 10, 10, 600, 400 };
    ASSERT_TRUE(open("n", page("/links"), origin.x, origin.y, origin.width, origin.height));
    ASSERT_TRUE(wait_for_value("embed-n", "document.title", "\"links\""));
    // The click positions are worked out from `origin`, so the view has to be in that place before
    // the first click.
    EXPECT_TRUE(allocated("embed-n", origin));

    click("main", "embed-n", origin, "#mail");
    EXPECT_TRUE(logged("[embed] 新窗口的目标不是网页，已拦下：scheme=mailto"));

    // The download hook in the page takes the click on a file link before any window is asked for.
    click("main", "embed-n", origin, "#file");
    EXPECT_TRUE(logged("[embed] 页面回传了一次下载请求"));
    // The view was opened on this machine, so a download from it may come from here too.
    EXPECT_EQ(taken_starts(), std::vector<std::string> { page("/download/file.bin") });
    EXPECT_EQ(current_path("embed-n"), "/links");

    click("main", "embed-n", origin, "#blank");
    EXPECT_TRUE(logged("[embed] 新窗口改在当前视图打开：127.0.0.1"));
    EXPECT_TRUE(wait_for_value("embed-n", "document.title", "\"three\""));
    EXPECT_EQ(shell->child_view_labels("main").value(), std::vector<std::string> { "embed-n" });

    // window.open from a click is the same.
    ASSERT_TRUE(shell->navigate("embed-n", page("/links")));
    ASSERT_TRUE(wait_for_value("embed-n", "document.title", "\"links\""));
    click("main", "embed-n", origin, "#open");
    EXPECT_TRUE(wait_for_value("embed-n", "document.title", "\"four\""));
    EXPECT_TRUE(taken_starts().empty());
}

// The same links in a site window, which is a window of its own: window and view share one label,
// and the content starts at (0, 0).
TEST_F(EmbedViewsLive, SiteWindowsLandDownloadsAndOpenNewWindowsInPlace)
{
    auto label = sites_open_window(app, "dl", "", page("/links"), 0);
    ASSERT_TRUE(label) << label.error();
    ASSERT_TRUE(wait_for_value("site-dl", "document.title", "\"links\""));

    // The engine's own download, after a person's click, lands in the library.
    Platform::ShapeRect origin { 0, 0, 0, 0 };
    // A loaded title does not mean that the window is on the screen, and the click needs its final
    // position; hence this wait and the short idle after it.
    ASSERT_TRUE(shell->run_until(
        [&] { return shell->window_state("site-dl").value_or(Platform::WindowState {}).visible; }, PATIENCE));
    idle(300ms);
    click("site-dl", "site-dl", origin, "#attach");
    // Waits for any event, not just the expected one, so a failure event ends the wait early and
    // its payload is printed below.
    ASSERT_TRUE(shell->run_until(
        [&] {
            std::lock_guard guard(lock);
            return !events.empty();
        },
        60s));
    {
        // The lock is held for these checks only and released with the block, since the logged()
        // calls further down take the same mutex.
        std::lock_guard guard(lock);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "asset://landed") << events[0].second;
        auto stored = asset_load(raw(), events[0].second.value("id", std::int64_t(0)));
        ASSERT_TRUE(stored);
        // The file must hold the served bytes unchanged, and its origin is the address of the
        // download, not of the page with the link.
        EXPECT_EQ(read_text(stored->path), tiny_png(0x33));
        EXPECT_EQ(stored->origin, page("/files/attach"));
    }

    click("site-dl", "site-dl", origin, "#mail");
    EXPECT_TRUE(logged("[sites] 新窗口的目标不是网页，已拦下：scheme=mailto"));
    // Here the click does reach the new-window handler, which logs the takeover; in an embedded
    // view the page's own hook caught the same link earlier.
    click("site-dl", "site-dl", origin, "#file");
    EXPECT_TRUE(logged("[sites] 新窗口的目标是一次下载，已接管"));
    EXPECT_EQ(taken_starts(), std::vector<std::string> { page("/download/file.bin") });
    // Comes last, because it navigates the window away from the page with the links.
    click("site-dl", "site-dl", origin, "#blank");
    EXPECT_TRUE(wait_for_value("site-dl", "document.title", "\"three\""));
    EXPECT_EQ(current_path("site-dl"), "/three");
}

} // namespace
