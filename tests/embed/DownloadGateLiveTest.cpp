// Every route a page has to a download, tried live in an embedded view and in a site window (GTK and WebKitGTK on a
// private Xvfb with openbox), once with no one touching the page and once after one real press (xdotool). The page
// comes from an outside host: the engine reaches "files.example.test" and "other.example.test" through the test's
// forwarding proxy, which sends both to the scripted server; a second scripted server on 127.0.0.1 stands for a
// service of this machine. Downloads land in a signed-in library for real, under a small injected size cap.
#include "assets/AssetFixture.h"
#include "assets/Incoming.h"
#include "assets/TinyPng.h"
#include "common/Crypto.h"
#include "embed/Commands.h"
#include "embed/DownloadGate.h"
#include "embed/Hook.h"
#include "net/Peers.h"
#include "net/PublicHost.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "sites/SiteWindows.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <mutex>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// The injected cap: the large answers are four times as long.
constexpr std::uint64_t CAP = 1'048'576;
constexpr std::uint64_t LARGE = 4 * CAP;
// Every wait ends on its event; these ceilings are only for a machine that has stopped.
constexpr auto CEILING = PATIENCE;
// Where nothing at all reaches the application (the engine or the hook drops the attempt in the page), the row
// waits for the page to say it acted and then this long for anything that might still come.
constexpr auto SETTLE = 1500ms;

enum class Surface {
    EmbeddedView,
    SiteWindow,
};

// What the application hears of an attempt with no press, by which the row knows it was decided.
enum class Heard {
    // The gate's refusal line.
    Refused,
    // The navigation to this machine, refused.
    LocalNavigation,
    // Nothing: the page or the engine stopped it (the hook in the top frame, the engine's pop-up blocker).
    Nothing,
};

struct Route {
    std::string name;
    // The body of `act(done)`, run after the press (or, with no press, by the page itself once loaded); it calls
    // done() when it has made its last attempt.
    std::string act;
    // With one press: whether the file lands (else at most one does, and the row waits for `press_event`).
    bool lands { true };
    // With one press and `lands` false: the log line or event text awaited.
    std::string press_event {};
    Heard embedded_heard { Heard::Refused };
    Heard site_heard { Heard::Refused };
};

std::string const PNG_BASE64 = base64_encode(tiny_png(0x44));

// A frame of the page's own origin (srcdoc) whose script clicks a download link; `href` is a script expression.
std::string srcdoc_click(std::string const& href, std::string const& setup = {})
{
    return fmt::format("frame(null, '', \"<a id=l download='f.png' href='\" + {} + \"'>x</a><script>{}"
                       "document.getElementById('l').click();<\\/script>\"); done();",
        href, setup);
}

std::vector<Route> routes()
{
    std::string const blob_setup = "const b = new Blob([Uint8Array.from(atob('" + PNG_BASE64
        + "'), (c) => c.charCodeAt(0))], {type: 'application/octet-stream'});"
          "document.getElementById('l').href = URL.createObjectURL(b);";
    std::string const data_href = "data:application/octet-stream;base64," + PNG_BASE64;
    auto top_click = [](std::string const& href_expression) {
        return fmt::format("const a = document.createElement('a'); a.href = {}; a.download = 'f.png';"
                           "document.body.appendChild(a); a.click(); done();",
            href_expression);
    };
    std::string const local_refused = std::string(GATE_LOCAL_NAVIGATION);
    return {
        { "meta0",
            "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" "
            "content=\"0;url=/att/meta0\">');"
            "done();" },
        { "meta1",
            "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" "
            "content=\"1;url=/att/meta1\">');"
            "done();" },
        { "form_post", "form('/att/form', ''); done();" },
        { "form_post_blank", "form('/att/form-blank', '_blank'); done();", true, {}, Heard::Nothing, Heard::Nothing },
        { "iframe_same", "frame('/att/frame-same'); done();" },
        { "iframe_cross", "frame(OTHER + '/att/frame-cross'); done();" },
        { "iframe_sandboxed", "frame('/att/frame-sandboxed', 'sandbox'); done();", false, "/att/frame-sandboxed",
            Heard::Nothing, Heard::Nothing },
        { "iframe_srcdoc", srcdoc_click("'/att/frame-srcdoc'") },
        { "frame_blob", srcdoc_click("'#'", blob_setup) },
        { "frame_data", srcdoc_click("'" + data_href + "'") },
        { "frame_cross_download", srcdoc_click("OTHER + '/att/frame-cross-download'") },
        { "top_blob",
            top_click("URL.createObjectURL(new Blob([Uint8Array.from(atob('" + PNG_BASE64
                + "'), (c) => c.charCodeAt(0))], {type: 'application/octet-stream'}))"),
            true, {}, Heard::Nothing, Heard::Refused },
        { "top_data", top_click("'" + data_href + "'"), true, {}, Heard::Nothing, Heard::Refused },
        { "top_cross_download", top_click("OTHER + '/att/top-cross-download'"), true, {}, Heard::Nothing,
            Heard::Refused },
        { "location", "location = '/att/location'; done();" },
        { "window_open", "window.open('/att/open'); done();", true, {}, Heard::Nothing, Heard::Nothing },
        { "window_open_100", "for (let i = 0; i < 100; ++i) window.open('/att/open100?i=' + i); done();", true, {},
            Heard::Nothing, Heard::Nothing },
        // The same to a download address: the hook takes the first over, the new-window handler the others.
        { "window_open_100_download", "for (let i = 0; i < 100; ++i) window.open('/download/f?i=' + i); done();", true,
            {}, Heard::Nothing, Heard::Nothing },
        { "timer",
            "let n = 0; const timer = setInterval(() => { location = '/att/timer?n=' + n; if (++n === 20) {"
            " clearInterval(timer); done(); } }, 100);" },
        // The press was on the page before: the page it leads to downloads by itself, and the press is gone.
        { "next_page", "location = '/next-page';", false, std::string(GATE_REFUSED) },
        { "redirect_local", "location = '/to-local'; done();", false, local_refused, Heard::LocalNavigation,
            Heard::LocalNavigation },
        { "iframe_local", "frame(LOCAL + '/secret'); done();", false, local_refused, Heard::LocalNavigation,
            Heard::LocalNavigation },
        // A download link of the page's own host whose answer redirects into this machine: either the engine asks
        // before the hop (refused as a navigation) or the hand-over's guarded fetch refuses it.
        { "download_redirect_local", top_click("'/to-local'"), false, "local", Heard::Nothing, Heard::Nothing },
        { "large_with_length", "location = '/large-with-length'; done();", false,
            fmt::format("这个文件有 {} 字节，超过上限，没有下载", LARGE) },
        { "large_without_length", "location = '/large-without-length'; done();", false,
            "这个文件超过 1 MB 上限，没有下载" },
    };
}

struct Row {
    Route route;
    Surface surface;
    bool pressed;
};

// Rows print as their test names do.
void PrintTo(Row const& row, std::ostream* out)
{
    *out << row.route.name << (row.surface == Surface::EmbeddedView ? " in a view" : " in a site window")
         << (row.pressed ? " after one press" : " with no press");
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (auto const& route : routes()) {
        for (auto surface : { Surface::EmbeddedView, Surface::SiteWindow }) {
            for (bool pressed : { false, true })
                all.push_back(Row { route, surface, pressed });
        }
    }
    return all;
}

Json html(std::string body)
{
    return Json { { "status", 200 }, { "body", std::move(body) },
        { "headers", { { "Content-Type", "text/html; charset=utf-8" }, { "Cache-Control", "no-store" } } } };
}

Json attachment()
{
    return Json { { "body_hex", hex_lower(tiny_png(0x44)) },
        { "headers",
            { { "Content-Type", "application/octet-stream" },
                { "Content-Disposition", "attachment; filename=\"dot.png\"" } } } };
}

// The page of a route: one large button (the place of the press), the route's act, and the helpers it uses.
std::string route_page(Route const& route, std::string const& other, std::string const& local)
{
    return fmt::format(R"HTML(<!DOCTYPE html><meta charset=utf-8><title>route</title><body style="margin:0">
<button id=go style="position:absolute;left:0;top:0;width:360px;height:160px">go</button>
<script>
const OTHER = '{}';
const LOCAL = '{}';
window.acted = false;
function done() {{ window.acted = true; }}
function frame(src, attributes, srcdoc) {{
  const holder = document.createElement('div');
  holder.innerHTML = '<iframe ' + (attributes || '') + ' style="position:absolute;left:0;top:200px;width:200px;height:100px"></iframe>';
  const element = holder.firstChild;
  if (src === null)
    element.srcdoc = srcdoc;
  else
    element.src = src;
  document.body.appendChild(element);
}}
function form(action, target) {{
  const element = document.createElement('form');
  element.method = 'post';
  element.action = action;
  if (target)
    element.target = target;
  element.innerHTML = '<input name=a value=1>';
  document.body.appendChild(element);
  element.submit();
}}
function act(done) {{ {} }}
if (location.search === '?auto')
  setTimeout(() => act(done), 50);
else
  document.getElementById('go').addEventListener('click', () => act(done));
</script>)HTML",
        other, local, route.act);
}

class DownloadGateLive : public AssetFixture, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        ASSERT_TRUE(outside.ready()) << outside.failure();
        ASSERT_TRUE(local.ready()) << local.failure();
        outside->reset();
        local->reset();
        auto port = outside->port();
        origin = fmt::format("http://files.example.test:{}", port);
        other = fmt::format("http://other.example.test:{}", port);
        // The engine reaches the two outside names through the proxy, which sends them to the scripted server; the
        // guarded fetch of a hand-over resolves them through the test's table to the same server.
        proxy.emplace(Json { { fmt::format("files.example.test:{}", port), fmt::format("127.0.0.1:{}", port) },
            { fmt::format("other.example.test:{}", port), fmt::format("127.0.0.1:{}", port) } });
        no_proxy.set("http_proxy", proxy->url());
        Net::PublicHostTestHook hook;
        for (auto const* name : { "files.example.test", "other.example.test" })
            hook.resolver.add(name, std::vector { *Net::IpAddress::parse("127.0.0.1") });
        hook.loopback_ports = { static_cast<std::uint16_t>(port) };
        Net::set_public_host_hook_for_testing(std::move(hook));

        Json table = Json::object();
        for (auto const& route : routes())
            table["/r/" + route.name] = html(route_page(route, other, local->url("")));
        for (auto const* path : { "/att/meta0", "/att/meta1", "/att/form", "/att/form-blank", "/att/frame-same",
                 "/att/frame-cross", "/att/frame-sandboxed", "/att/frame-srcdoc", "/att/frame-cross-download",
                 "/att/top-cross-download", "/att/location", "/att/open", "/att/open100", "/att/timer" })
            table[path] = attachment();
        table["/download/f"] = attachment();
        table["/att/next"] = attachment();
        table["/next-page"] = html("<!DOCTYPE html><title>next</title><script>setTimeout(() => {"
                                   " location = '/att/next'; window.acted = true; }, 200);</script>");
        table["/to-local"] = Json { { "status", 302 }, { "headers", { { "Location", local->url("/secret") } } } };
        table["/large-with-length"] = Json { { "generated", LARGE },
            { "headers", { { "Content-Disposition", "attachment; filename=\"large.bin\"" } } } };
        table["/large-without-length"] = Json { { "generated", LARGE }, { "no_length", true },
            { "headers", { { "Content-Disposition", "attachment; filename=\"large.bin\"" } } } };
        table["/meta-redirect"]
            = html("<!DOCTYPE html><meta http-equiv=refresh content=\"0;url=/plain\"><title>before</title>");
        table["/plain"] = html("<!DOCTYPE html><title>plain</title><p>plain</p>");
        table["/routed"] = html("<!DOCTYPE html><title>routed</title><script>window.hashChanges = 0;"
                                "addEventListener('hashchange', () => window.hashChanges++);</script>");
        outside->set_routes(table);
        local->set_routes(Json { { "/secret", attachment() } });

        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(lock);
            events.emplace_back(std::string(event), payload);
        });
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .log_line =
                [this](std::string_view line) {
                    std::lock_guard guard(lock);
                    lines.emplace_back(line);
                },
            .download_size_cap = CAP,
        }));
        register_embed_commands(registry);

        assets.add("/main.html", "<!DOCTYPE html><meta charset=utf-8><title>main</title>");
        Platform::WindowDefinition main_window;
        main_window.label = "main";
        main_window.url = "main.html";
        main_window.width = 700;
        main_window.height = 500;
        main_window.x = 0;
        main_window.y = 0;
        main_window.command_bridge = false;
        ASSERT_TRUE(shell->create_window(main_window));
        ASSERT_TRUE(shell->run_until(
            [&] { return shell->window_state("main").value_or(Platform::WindowState {}).visible; }, CEILING));
    }

    void TearDown() override
    {
        app.set_shell(nullptr);
        shell.reset();
        Net::set_public_host_hook_for_testing(std::nullopt);
        AssetFixture::TearDown();
    }

    // Opens the page in the surface; the label of the view or window.
    std::string open_page(Surface surface, std::string const& path)
    {
        if (surface == Surface::SiteWindow) {
            auto label = sites_open_window(app, "gate", "", origin + path, 0);
            EXPECT_TRUE(label) << label.error();
            return label.value_or("");
        }
        Json arguments = { { "viewId", "gate" }, { "url", origin + path }, { "x", VIEW.x }, { "y", VIEW.y },
            { "width", VIEW.width }, { "height", VIEW.height } };
        auto answer = bridge.start("embed_open", arguments.dump());
        EXPECT_TRUE(shell->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, CEILING));
        auto [ok, body] = answer.get();
        EXPECT_TRUE(ok) << body;
        return Json::parse(body).get<std::string>();
    }

    std::optional<std::string> evaluate(std::string const& label, std::string const& script)
    {
        auto result = evaluate_in_view(*shell, label, script, PATIENCE);
        if (!result || !*result)
            return std::nullopt;
        return **result;
    }
    bool wait_for_value(std::string const& label, std::string const& script, std::string const& expected)
    {
        return shell->run_until([&] { return evaluate(label, script) == expected; }, CEILING);
    }
    void idle(std::chrono::milliseconds time)
    {
        shell->run_until([] { return false; }, time);
    }

    // One real press in the middle of the page's button.
    void press(Surface surface, std::string const& label)
    {
        auto window = surface == Surface::SiteWindow ? label : std::string("main");
        ASSERT_TRUE(shell->run_until(
            [&] { return shell->window_state(window).value_or(Platform::WindowState {}).visible; }, CEILING));
        idle(300ms);
        auto state = shell->window_state(window);
        ASSERT_TRUE(state);
        auto origin_x = surface == Surface::SiteWindow ? 0 : static_cast<int>(VIEW.x);
        auto origin_y = surface == Surface::SiteWindow ? 0 : static_cast<int>(VIEW.y);
        int x = state->inner_position.x + origin_x + 180;
        int y = state->inner_position.y + origin_y + 80;
        ASSERT_EQ(std::system(fmt::format("xdotool mousemove {} {} >/dev/null 2>&1", x, y).c_str()), 0);
        idle(50ms);
        ASSERT_EQ(std::system("xdotool click 1 >/dev/null 2>&1"), 0);
    }

    std::size_t count_lines(std::string_view part)
    {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](std::string const& line) { return line.contains(part); }));
    }
    bool heard_line(std::string_view part)
    {
        return shell->run_until([&] { return count_lines(part) > 0; }, CEILING);
    }
    std::size_t count_events(std::string_view name, std::string_view text = {})
    {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::ranges::count_if(events, [&](auto const& event) {
            return event.first == name && (text.empty() || event.second.dump().contains(text));
        }));
    }
    std::size_t landed() { return count_events("asset://landed") + count_events("asset://download-skipped"); }
    std::string events_text()
    {
        std::lock_guard guard(lock);
        std::vector<std::string> all;
        for (auto const& [name, payload] : events)
            all.push_back(name + " " + payload.dump());
        return fmt::format("{}", fmt::join(all, "\n"));
    }
    std::string lines_text()
    {
        std::lock_guard guard(lock);
        return fmt::format("{}", fmt::join(lines, "\n"));
    }

    // The files and bytes in the incoming cache folder and the library.
    std::pair<std::size_t, std::uintmax_t> written()
    {
        std::size_t files = 0;
        std::uintmax_t bytes = 0;
        for (auto const& folder : { incoming_cache_dir(app).value_or(""), root() }) {
            std::error_code error;
            if (folder.empty() || !std::filesystem::exists(folder, error))
                continue;
            for (auto const& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
                if (entry.is_regular_file(error)) {
                    ++files;
                    bytes += entry.file_size(error);
                }
            }
        }
        return { files, bytes };
    }

    static constexpr Platform::ShapeRect VIEW { 10, 10, 600, 400 };
    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    NoProxyEnv no_proxy;
    std::optional<FakeProxy> proxy;
    std::string origin;
    std::string other;
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, Json>> events;
    static inline SuitePeer<FakeHttp> outside;
    static inline SuitePeer<FakeHttp> local;

public:
    static void SetUpTestSuite()
    {
        outside.start();
        local.start();
    }
    static void TearDownTestSuite()
    {
        outside.stop();
        local.stop();
    }
};

TEST_P(DownloadGateLive, OnePressAtMostOneFileNoPressNothing)
{
    auto const& row = GetParam();
    auto label = open_page(row.surface, "/r/" + row.route.name + (row.pressed ? "" : "?auto"));
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(wait_for_value(label, "document.title", "\"route\""));
    if (row.pressed) {
        press(row.surface, label);
        if (row.route.lands) {
            EXPECT_TRUE(shell->run_until([&] { return landed() > 0; }, CEILING)) << lines_text() << events_text();
        } else if (row.route.press_event.starts_with("/")) {
            EXPECT_TRUE(shell->run_until(
                [&] {
                    for (auto const& request : outside->requests()) {
                        if (request.value("path", "").ends_with(row.route.press_event))
                            return true;
                    }
                    return false;
                },
                CEILING));
        } else if (row.route.press_event == "local") {
            EXPECT_TRUE(shell->run_until(
                [&] {
                    return count_lines(GATE_LOCAL_NAVIGATION) > 0
                        || count_events("asset://download-failed", LOCAL_DOWNLOAD_REFUSED) > 0;
                },
                CEILING))
                << lines_text() << events_text();
        } else if (row.route.press_event.starts_with("[")) {
            EXPECT_TRUE(heard_line(row.route.press_event)) << lines_text();
        } else {
            EXPECT_TRUE(shell->run_until(
                [&] { return count_events("asset://download-failed", row.route.press_event) > 0; }, CEILING))
                << events_text();
            // The engine's download ends (its file discarded) after the cancel.
            EXPECT_TRUE(shell->run_until(
                [&] { return row.route.name != "large_without_length" || written().first == 0; }, CEILING));
        }
    }
    // The page has made its last attempt, and every attempt that reaches the application has been decided.
    ASSERT_TRUE(wait_for_value(label, "window.acted", "true")) << lines_text();
    auto heard = row.surface == Surface::EmbeddedView ? row.route.embedded_heard : row.route.site_heard;
    if (!row.pressed && heard == Heard::Refused) {
        EXPECT_TRUE(heard_line(GATE_REFUSED)) << lines_text();
    } else if (!row.pressed && heard == Heard::LocalNavigation) {
        EXPECT_TRUE(heard_line(GATE_LOCAL_NAVIGATION)) << lines_text();
    }
    idle(SETTLE);

    auto files = landed();
    if (row.pressed && row.route.lands) {
        EXPECT_EQ(files, 1u) << lines_text() << "\n" << events_text();
    } else if (row.pressed) {
        EXPECT_LE(files, 1u) << lines_text() << "\n" << events_text();
    } else {
        EXPECT_EQ(files, 0u) << lines_text() << "\n" << events_text();
    }
    auto [count, bytes] = written();
    if (!row.pressed) {
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_LE(count, 1u);
    EXPECT_LE(bytes, CAP);
    EXPECT_EQ(local->requests().size(), 0u) << local->requests().dump();
    // The page goes on working.
    EXPECT_EQ(evaluate(label, "1 + 1"), "2");
}

std::string row_name(testing::TestParamInfo<Row> const& info)
{
    return fmt::format("{}_{}_{}", info.param.route.name, info.param.surface == Surface::EmbeddedView ? "view" : "site",
        info.param.pressed ? "press" : "nopress");
}

INSTANTIATE_TEST_SUITE_P(Routes, DownloadGateLive, testing::ValuesIn(rows()), row_name);

// The hook's self-check reads the document without navigating it: a 0 s refresh goes where it points, and a
// hash-routed page keeps its route and hears no hashchange.
TEST_F(DownloadGateLive, TheSelfCheckLeavesThePageWhereItIs)
{
    auto label = open_page(Surface::EmbeddedView, "/meta-redirect");
    EXPECT_TRUE(wait_for_value(label, "document.title", "\"plain\"")) << lines_text();
    EXPECT_TRUE(wait_for_value(label, "location.pathname + location.hash", "\"/plain\""));

    std::size_t checks = count_lines("[embed] 下载钩子自检：已安装");
    open_page(Surface::EmbeddedView, "/routed#/inbox");
    ASSERT_TRUE(wait_for_value(label, "document.title", "\"routed\""));
    EXPECT_TRUE(shell->run_until([&] { return count_lines("[embed] 下载钩子自检：已安装") > checks; }, CEILING))
        << lines_text();
    EXPECT_EQ(evaluate(label, "location.hash"), "\"#/inbox\"");
    EXPECT_EQ(evaluate(label, "window.hashChanges"), "0");
}

} // namespace
