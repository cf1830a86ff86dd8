// The embedded views' commands and the new-window handlers over the headless shell, whose timers run on a manual
// clock.
#include "embed/Views.h"

#include "embed/Commands.h"
#include "embed/DownloadGate.h"
#include "lib/TestBridge.h"
#include "platform/HeadlessShell.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>

using namespace Quill;
using namespace Quill::Embed;
using namespace std::chrono_literals;

namespace {

// The id is appended byte for byte: blanks, a tab, a control character and non-ASCII text survive,
// and an empty id gives the bare prefix.
TEST(EmbedViews, LabelIsThePrefixAndTheIdUntouched)
{
    EXPECT_EQ(embed_view_label(""), "embed-");
    EXPECT_EQ(embed_view_label("fx-0"), "embed-fx-0");
    EXPECT_EQ(embed_view_label(" a\tb\x01 "), "embed- a\tb\x01 ");
    EXPECT_EQ(embed_view_label("素材"), "embed-素材");
}

// Positions pass through unchanged, even when negative. A width or height below 1, or NaN, becomes
// 1, while 1.25 and positive infinity are kept: there is a lower limit but no upper one.
TEST(EmbedViews, BoundsKeepPositionsAndRaiseSizesToOne)
{
    auto nan = std::numeric_limits<double>::quiet_NaN();
    auto infinity = std::numeric_limits<double>::infinity();
    struct Row {
        EmbedBounds given;
        EmbedBounds expected;
    };
    std::vector<Row> const rows {
        { { 10, 20, 300, 200 }, { 10, 20, 300, 200 } },
        { { -30, -5.5, 0, 0 }, { -30, -5.5, 1, 1 } },
        { { 0, 0, -40, 0.5 }, { 0, 0, 1, 1 } },
        { { 0, 0, nan, nan }, { 0, 0, 1, 1 } },
        { { 0, 0, 1, 1.25 }, { 0, 0, 1, 1.25 } },
        { { 0, 0, -infinity, infinity }, { 0, 0, 1, infinity } },
    };
    for (auto const& row : rows) {
        auto bounds = embed_bounds(row.given.x, row.given.y, row.given.width, row.given.height);
        EXPECT_EQ(bounds, row.expected) << row.given.x << " " << row.given.width;
    }
    // Kept out of the table because NaN is unequal to itself, so a row that expects NaN could
    // never match.
    auto kept = embed_bounds(nan, nan, 5, 5);
    EXPECT_TRUE(std::isnan(kept.x) && std::isnan(kept.y));
}

// The `expected` column holds either the normalised address or the whole refusal, whichever the
// check returns.
TEST(EmbedViews, SchemeCheck)
{
    struct Row {
        std::string address;
        std::string expected;
    };
    std::vector<Row> const rows {
        { "https://example.test/a?b#c", "https://example.test/a?b#c" },
        { "  https://example.test/x \t\n", "https://example.test/x" },
        { "\xE3\x80\x80https://example.test/\xE3\x80\x80", "https://example.test/" },
        { "HTTPS://EXAMPLE.test:443/", "https://example.test/" },
        { "http://例子.test/", "http://xn--fsqu00a.test/" },
        { "http://user:pw@example.test/", "http://user:pw@example.test/" },
        { "ftp://example.test/", "只支持 http / https，收到的是 ftp" },
        { "javascript:alert(1)", "只支持 http / https，收到的是 javascript" },
        { "data:text/html,x", "只支持 http / https，收到的是 data" },
        { "blob:https://example.test/1", "只支持 http / https，收到的是 blob" },
        { "FILE:///etc/passwd", "只支持 http / https，收到的是 file" },
    };
    for (auto const& row : rows) {
        auto checked = embed_check_scheme(row.address);
        EXPECT_EQ(checked ? checked->serialize() : checked.error(), row.expected) << row.address;
    }
    // These are not addresses at all: no scheme, nothing, only blanks, no host, an unclosed
    // bracket. The size check makes sure that a reason follows the fixed prefix.
    for (std::string address : { "example.test", "", "   ", "https://", "http://[::1" }) {
        auto checked = embed_check_scheme(address);
        ASSERT_FALSE(checked) << address;
        EXPECT_TRUE(checked.error().starts_with("网址无效：")) << checked.error();
        EXPECT_GT(checked.error().size(), std::string("网址无效：").size()) << address;
    }
}

// Fixture without a display, network or real pages. The headless shell records scripts and
// addresses, and its timers fire only when a test calls advance(), so delays can be checked to the
// millisecond. Commands go through the bridge as in the application, and what the handlers log,
// start or announce is collected in three lists.
class EmbedViewsHeadless : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.set_shell(&shell);
        // Downloads are recorded instead of started, so a row can tell one that was handed on from
        // one that was merely noticed and then blocked.
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .start_download = [this](App&, IncomingRequest request) { record_start(std::move(request)); },
            .log_line =
                [this](std::string_view line) {
                    std::lock_guard guard(lock);
                    lines.emplace_back(line);
                },
        }));
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(lock);
            events.push_back(std::string(event) + " " + payload.dump());
        });
        register_embed_commands(registry);
        Platform::WindowDefinition main;
        main.label = "main";
        ASSERT_TRUE(shell.create_window(main));
    }
    // The app keeps a plain pointer to the shell, so it is detached before the members are
    // destroyed.
    void TearDown() override { app.set_shell(nullptr); }

    // Keeps the address of the request, or "other" for a request of another form, so an unexpected
    // form cannot pass unseen.
    void record_start(IncomingRequest request)
    {
        std::lock_guard guard(lock);
        auto const* url = std::get_if<IncomingRequest::Url>(&request.form);
        started.push_back(url ? url->url : "other");
    }

    Json call(std::string_view name, Json arguments)
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer.value_or(Json("failed"));
    }
    // The counterpart of call(): expects a refusal and returns its text. An unexpected success is
    // reported here and gives an empty string, which matches none of the messages.
    std::string refusal(std::string_view name, Json arguments)
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_FALSE(answer) << name;
        return answer ? std::string() : answer.error();
    }
    // The place and size default to a plain 100 by 100 at the corner, for tests that care only
    // about the address.
    Json open(std::string id, std::string url, double x = 0, double y = 0, double width = 100, double height = 100)
    {
        return call("embed_open",
            { { "viewId", id }, { "url", url }, { "x", x }, { "y", y }, { "width", width }, { "height", height } });
    }
    // Empties the list as it reads it, so each row of a table sees just its own lines.
    std::vector<std::string> taken_lines()
    {
        std::lock_guard guard(lock);
        return std::exchange(lines, {});
    }
    std::vector<std::string> taken_starts()
    {
        std::lock_guard guard(lock);
        return std::exchange(started, {});
    }

    // Declared first and so destroyed last, after the app and the bridge that work with it.
    Platform::HeadlessShell shell;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> started;
    std::vector<std::string> events;
};

// A view that is not there is an ordinary case for the page that sends these commands: six of them
// answer null, settling and moving answer false, and only navigating is refused.
TEST_F(EmbedViewsHeadless, CommandsOnAbsentViewsAnswerQuietly)
{
    for (auto name : { "embed_show", "embed_hide", "embed_close", "embed_back", "embed_forward", "embed_reload" })
        EXPECT_EQ(call(name, { { "viewId", "none" } }), Json()) << name;
    EXPECT_EQ(call("embed_settle", { { "viewId", "none" } }), false);
    EXPECT_EQ(
        call("embed_set_bounds", { { "viewId", "none" }, { "x", 1 }, { "y", 1 }, { "width", 1 }, { "height", 1 } }),
        false);
    // Bad and good addresses get the same refusal, so the view is looked up before the address is
    // checked. Opening does it the other way round, as the next test shows.
    for (std::string address : { "ftp://x/", "not an address", "https://ok.test/" })
        EXPECT_EQ(refusal("embed_navigate", { { "viewId", "none" }, { "url", address } }), "内嵌视图还没打开");
    // No script may have been sent to the shell on behalf of a missing view.
    EXPECT_TRUE(shell.evaluated().empty());
}

// Opening goes through two checks in a fixed order, first the address and then the main window.
// The last call breaks both rules and must hear about the address.
TEST_F(EmbedViewsHeadless, OpenChecksTheAddressBeforeAnyWindow)
{
    EXPECT_EQ(
        refusal("embed_open",
            { { "viewId", "a" }, { "url", "ftp://x/" }, { "x", 0 }, { "y", 0 }, { "width", 1 }, { "height", 1 } }),
        "只支持 http / https，收到的是 ftp");
    EXPECT_TRUE(refusal("embed_open",
        { { "viewId", "a" }, { "url", "example.test" }, { "x", 0 }, { "y", 0 }, { "width", 1 }, { "height", 1 } })
                    .starts_with("网址无效："));
    // The refused calls left nothing half made in the main window.
    EXPECT_EQ(shell.child_view_labels("main").value(), std::vector<std::string> {});

    ASSERT_TRUE(shell.close("main"));
    EXPECT_EQ(refusal("embed_open",
                  { { "viewId", "a" }, { "url", "https://a.test/" }, { "x", 0 }, { "y", 0 }, { "width", 1 },
                      { "height", 1 } }),
        "主窗口不存在，无法内嵌页面");
    // The address is checked first, even without a main window.
    EXPECT_EQ(
        refusal("embed_open",
            { { "viewId", "a" }, { "url", "mailto:x@y" }, { "x", 0 }, { "y", 0 }, { "width", 1 }, { "height", 1 } }),
        "只支持 http / https，收到的是 mailto");
}

// Follows the view with the empty id through opening, reuse, navigation and closing, and compares
// what the shell was told at each step.
TEST_F(EmbedViewsHeadless, OpenReusesAViewAndCloseForgetsIt)
{
    // The address arrives trimmed, the negative x is kept, and the sizes 0 and -5 both become 1.
    EXPECT_EQ(open("", " https://a.test/one ", -30, 4, 0, -5), "embed-");
    EXPECT_EQ(shell.current_url("embed-").value(), "https://a.test/one");
    auto bounds = shell.child_view_allocation("embed-").value();
    EXPECT_EQ(bounds.x, -30);
    EXPECT_EQ(bounds.width, 1);
    EXPECT_EQ(bounds.height, 1);
    // NaN never comes through JSON, but the operation takes it.
    auto nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(embed_open(app, "n", "https://a.test/", 1, 2, nan, nan).value_or(""), "embed-n");
    bounds = shell.child_view_allocation("embed-n").value();
    EXPECT_EQ(bounds.width, 1);
    EXPECT_EQ(bounds.height, 1);
    // Closed again so that the list of labels further down holds the one view under test.
    ASSERT_TRUE(embed_close(app, "n"));

    // Hidden on purpose: opening the id again must show the view as well as move and navigate it.
    ASSERT_EQ(call("embed_hide", { { "viewId", "" } }), Json());
    EXPECT_EQ(shell.child_visible("embed-"), false);
    EXPECT_EQ(open("", "https://a.test/two", 5, 6, 70, 80), "embed-");
    EXPECT_EQ(shell.child_view_labels("main").value(), std::vector<std::string> { "embed-" });
    EXPECT_EQ(shell.current_url("embed-").value(), "https://a.test/two");
    EXPECT_EQ(shell.child_visible("embed-"), true);
    bounds = shell.child_view_allocation("embed-").value();
    EXPECT_EQ(bounds.x, 5);
    EXPECT_EQ(bounds.height, 80);

    // Navigation normalises the address just as opening does, so the host is lowered and the path
    // becomes "/".
    EXPECT_EQ(call("embed_navigate", { { "viewId", "" }, { "url", "HTTP://B.test" } }), Json());
    EXPECT_EQ(shell.current_url("embed-").value(), "http://b.test/");
    EXPECT_EQ(refusal("embed_navigate", { { "viewId", "" }, { "url", "javascript:1" } }),
        "只支持 http / https，收到的是 javascript");

    EXPECT_EQ(call("embed_settle", { { "viewId", "" } }), true);
    EXPECT_EQ(call("embed_back", { { "viewId", "" } }), Json());
    EXPECT_EQ(call("embed_forward", { { "viewId", "" } }), Json());
    EXPECT_EQ(call("embed_reload", { { "viewId", "" } }), Json());
    // The shell keeps the scripts in the order they ran. Four entries for the four commands above
    // also prove that opening, hiding and navigating ran none.
    auto evaluated = shell.evaluated();
    ASSERT_EQ(evaluated.size(), 4u);
    EXPECT_EQ(evaluated[0], std::pair(std::string("embed-"), std::string(EMBED_SETTLE_SCRIPT)));
    EXPECT_EQ(evaluated[1].second, "history.back()");
    EXPECT_EQ(evaluated[2].second, "history.forward()");
    EXPECT_EQ(evaluated[3].second, "location.reload()");

    EXPECT_EQ(call("embed_close", { { "viewId", "" } }), Json());
    EXPECT_FALSE(shell.has_view("embed-"));
    EXPECT_EQ(
        call("embed_set_bounds", { { "viewId", "" }, { "x", 1 }, { "y", 1 }, { "width", 1 }, { "height", 1 } }), false);
    // After closing, the same id starts over with a new view instead of finding the old one.
    EXPECT_EQ(open("", "https://a.test/three"), "embed-");
    EXPECT_EQ(shell.current_url("embed-").value(), "https://a.test/three");
}

// A top-level window holds the label an embedded view would have. The label therefore counts as
// present, but the shell refuses to treat the window as a child view. Each command must pass that
// on with its own prefix instead of answering quietly as it does for a missing view.
TEST_F(EmbedViewsHeadless, ReuseFailsOnAWindowOfThatLabel)
{
    Platform::WindowDefinition other;
    other.label = "embed-w";
    ASSERT_TRUE(shell.create_window(other));
    EXPECT_TRUE(refusal("embed_open",
        { { "viewId", "w" }, { "url", "https://a.test/" }, { "x", 0 }, { "y", 0 }, { "width", 1 }, { "height", 1 } })
                    .starts_with("更新内嵌视图位置失败："));
    EXPECT_TRUE(
        refusal("embed_set_bounds", { { "viewId", "w" }, { "x", 0 }, { "y", 0 }, { "width", 1 }, { "height", 1 } })
            .starts_with("更新内嵌视图位置失败："));
    EXPECT_TRUE(refusal("embed_hide", { { "viewId", "w" } }).starts_with("隐藏内嵌视图失败："));
    EXPECT_TRUE(refusal("embed_show", { { "viewId", "w" } }).starts_with("显示内嵌视图失败："));
    EXPECT_TRUE(refusal("embed_close", { { "viewId", "w" } }).starts_with("关闭内嵌视图失败："));
    // Even the close command left the foreign window standing.
    EXPECT_TRUE(shell.has_window("embed-w"));
}

// Feeds the new-window handler one target after another. A target is blocked, taken over as a
// download, or opened in the view itself after a delay, and the log lines tell which way it went.
TEST_F(EmbedViewsHeadless, NewWindowsOfAView)
{
    ASSERT_EQ(open("v", "https://example.test/start"), "embed-v");
    struct Row {
        std::string target;
        std::vector<std::string> lines;
        std::vector<std::string> started;
    };
    std::vector<Row> const rows {
        { "mailto:someone@example.test", { "[embed] 新窗口的目标不是网页，已拦下：scheme=mailto" }, {} },
        { "javascript:alert(1)", { "[embed] 新窗口的目标不是网页，已拦下：scheme=javascript" }, {} },
        { "about:blank", { "[embed] 新窗口的目标不是网页，已拦下：scheme=about" }, {} },
        { "", { "[embed] 新窗口的目标不是网页，已拦下：scheme=" }, {} },
        { "https://cdn.test/photo.JPG", { "[embed] 新窗口的目标是一次下载，已接管" },
            { "https://cdn.test/photo.JPG" } },
        { "https://example.test/get?dl=1", { "[embed] 新窗口的目标是一次下载，已接管" },
            { "https://example.test/get?dl=1" } },
        // A page cannot send the core into this machine or a channel post through a new window.
        { "http://127.0.0.1:9/download/x",
            { "[embed] 新窗口的目标是一次下载，已接管",
                "[download] "
                "下载已拦下（embed-v）：页面要求下载的地址在本机或内网，没有下载：http://127.0.0.1:9/download/x" },
            {} },
        { std::string(DOWNLOAD_CHANNEL_URL) + "?url=https%3A%2F%2Fcdn.test%2Fa.png",
            { "[embed] 伪下载通道收到无法解析的回传，已取消导航" }, {} },
    };
    for (auto const& row : rows) {
        // Each after a person's press in the view: the press is the gate's first question.
        embed_gate_press(app, "embed-v", { 1, {} });
        ASSERT_TRUE(shell.request_new_window("embed-v", row.target));
        // Reading the lines also clears them, so one row's output cannot leak into the next.
        EXPECT_EQ(taken_lines(), row.lines) << row.target;
        EXPECT_EQ(taken_starts(), row.started) << row.target;
    }
    // Far longer than the 40 ms delay of a navigation. The address is still the first one, so none
    // of the rows had scheduled a move.
    shell.advance(1s);
    EXPECT_EQ(shell.current_url("embed-v").value(), "https://example.test/start");
    // The eight rows together raise a single event; the test counts it and does not look at its
    // name.
    EXPECT_EQ(events.size(), 1u);

    // A page's script opening a download window on its own: no download and no navigation to it.
    ASSERT_TRUE(shell.request_new_window("embed-v", "https://cdn.test/photo.JPG", false));
    EXPECT_EQ(
        taken_lines(), std::vector<std::string> { "[embed] 新窗口的目标是一次下载，但不是用户操作发起的，已拦下" });
    EXPECT_TRUE(taken_starts().empty());
    shell.advance(1s);
    EXPECT_EQ(shell.current_url("embed-v").value(), "https://example.test/start");

    // A web page opens in the view itself, 40 ms later on the main loop.
    ASSERT_TRUE(shell.request_new_window("embed-v", "https://other.test/page#top"));
    EXPECT_TRUE(taken_lines().empty());
    // Stops one millisecond short of the delay to show that the navigation is not early; the next
    // step reaches 40 ms exactly. The line is logged when the page opens, not when the window was
    // asked for.
    shell.advance(39ms);
    EXPECT_EQ(shell.current_url("embed-v").value(), "https://example.test/start");
    shell.advance(1ms);
    EXPECT_EQ(shell.current_url("embed-v").value(), "https://other.test/page#top");
    EXPECT_EQ(taken_lines(), std::vector<std::string> { "[embed] 新窗口改在当前视图打开：other.test" });

    // The view closed meanwhile: nothing happens.
    ASSERT_TRUE(shell.request_new_window("embed-v", "https://other.test/late"));
    ASSERT_EQ(call("embed_close", { { "viewId", "v" } }), Json());
    shell.advance(40ms);
    EXPECT_TRUE(taken_lines().empty());
    // The closed view's hook watcher ends at its next round.
    shell.advance(4s);
    // No timer may outlive the view, neither the delayed navigation nor the watcher.
    EXPECT_EQ(shell.pending_timers(), 0u);
}

// The gate hears of every view's new pages and of its end: a press, or the application's request for an address,
// made towards one page buys nothing once another page has come in the view, or in the next view of that id.
TEST_F(EmbedViewsHeadless, APressOrARequestEndsWithItsPageAndItsView)
{
    // Asks for a new window and tells whether exactly one download started. It drops the lines and
    // empties the starts, so the answers do not add up. EXPECT is used because a fatal assertion
    // cannot stand in a lambda that returns a value.
    auto taken_over = [&](std::string const& target) {
        EXPECT_TRUE(shell.request_new_window("embed-v", target)) << target;
        taken_lines();
        return taken_starts().size() == 1;
    };
    ASSERT_EQ(open("v", "https://example.test/start"), "embed-v");
    embed_gate_press(app, "embed-v", { 1, {} });
    EXPECT_TRUE(taken_over("https://cdn.test/a.png"));
    embed_gate_press(app, "embed-v", { 1, {} });
    // A new page arrives between the press and the request, and the press made on the old page no
    // longer counts.
    ASSERT_TRUE(shell.commit_page("embed-v", "https://example.test/next"));
    EXPECT_FALSE(taken_over("https://cdn.test/b.png"));

    embed_gate_press(app, "embed-v", { 1, {} });
    ASSERT_EQ(call("embed_close", { { "viewId", "v" } }), Json());
    // The id and so the label are the same as before, yet the new view must not inherit the press
    // made in the closed one.
    ASSERT_EQ(open("v", "https://example.test/start"), "embed-v");
    EXPECT_FALSE(taken_over("https://cdn.test/c.png"));

    // The application's request for an address counts until a page comes instead of the download.
    ASSERT_EQ(call("embed_navigate", { { "viewId", "v" }, { "url", "https://cdn.test/d.png" } }), Json());
    // No press comes before this one: the application itself asked for exactly this address, and
    // that is enough.
    EXPECT_TRUE(taken_over("https://cdn.test/d.png"));
    ASSERT_EQ(call("embed_navigate", { { "viewId", "v" }, { "url", "https://cdn.test/e.png" } }), Json());
    // Here the address turned out to be a page. That uses up the request, and a later window to
    // the same address is refused.
    ASSERT_TRUE(shell.commit_page("embed-v", "https://cdn.test/e.png"));
    EXPECT_FALSE(taken_over("https://cdn.test/e.png"));
    // And it is the view's first address too: opening is asking.
    ASSERT_EQ(call("embed_close", { { "viewId", "v" } }), Json());
    ASSERT_EQ(open("v", "https://cdn.test/download/f.bin"), "embed-v");
    EXPECT_TRUE(taken_over("https://cdn.test/download/f.bin"));
}

// Calls the site windows' handler directly, without the shell in between. The rows differ from
// those of an embedded view where the rules differ: the foreign photo.jpg is a download there and
// an ordinary page here.
TEST_F(EmbedViewsHeadless, NewWindowsOfASiteWindow)
{
    Platform::WindowDefinition site;
    site.label = "site-x";
    site.url = "https://example.test/";
    ASSERT_TRUE(shell.create_window(site));
    struct Row {
        std::string target;
        std::vector<std::string> lines;
        std::vector<std::string> started;
    };
    // The third row expects no line and no start because its effect comes later, as a navigation
    // that is checked after the loop.
    std::vector<Row> const rows {
        { "mailto:a@example.test", { "[sites] 新窗口的目标不是网页，已拦下：scheme=mailto" }, {} },
        { "https://example.test/download/file.bin", { "[sites] 新窗口的目标是一次下载，已接管" },
            { "https://example.test/download/file.bin" } },
        // Without a page host a foreign media file is an ordinary page.
        { "https://cdn.test/photo.jpg", {}, {} },
        { std::string(DOWNLOAD_CHANNEL_URL) + "?fail=x", { "[sites] 伪下载通道收到无法解析的回传，已取消导航" }, {} },
        // A public site cannot send the core into this machine.
        { "http://192.168.1.1/download/x",
            { "[sites] 新窗口的目标是一次下载，已接管",
                "[download] "
                "下载已拦下（site-x）：页面要求下载的地址在本机或内网，没有下载：http://192.168.1.1/download/x" },
            {} },
    };
    for (auto const& row : rows) {
        // Each row gets a fresh press, so a row without a started download owes that to its target
        // and not to a missing click.
        embed_gate_press(app, "site-x", { 1, {} });
        sites_on_new_window(app, "site-x", "example.test", row.target);
        EXPECT_EQ(taken_lines(), row.lines) << row.target;
        EXPECT_EQ(taken_starts(), row.started) << row.target;
    }
    // The clock stood still during the rows, so the delay of the photo.jpg row begins at zero:
    // nothing at 39 ms, the page at 40. The rows after it neither cancel nor replace the
    // navigation.
    shell.advance(39ms);
    EXPECT_EQ(shell.current_url("site-x").value(), "https://example.test/");
    shell.advance(1ms);
    EXPECT_EQ(shell.current_url("site-x").value(), "https://cdn.test/photo.jpg");
    // The site window opens the page without a line.
    EXPECT_TRUE(taken_lines().empty());
    // As with the embedded view, the whole table raises one event.
    EXPECT_EQ(events.size(), 1u);
}

} // namespace
