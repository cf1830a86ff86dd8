// The download hook in a real child view: GTK and WebKitGTK on a private Xvfb with openbox, pages from the scripted
// server on 127.0.0.1, clicks from xdotool, and a recording hand-over in place of the library's download start.
#include "embed/Hook.h"

#include "assets/AssetFixture.h"
#include "assets/Store.h"
#include "embed/DownloadGate.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <mutex>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

constexpr int VIEW_X = 20;
constexpr int VIEW_Y = 30;
constexpr int ROW = 50;

// One element per row, each at a fixed place so the pointer can find it: row n spans y = 10 + 50n to 10 + 50n + 36.
std::string row_style(int row)
{
    return fmt::format(
        "position:absolute;left:10px;top:{}px;width:300px;height:36px;display:block;margin:0", 10 + ROW * row);
}

// `script` runs in the page as it loads, with no gesture of the user behind it.
std::string fixture_page(std::string_view script = {})
{
    // A tiny PNG, as an inline source of a picture that keeps the system menu.
    std::string const png
        = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    return fmt::format(R"HTML(<!DOCTYPE html><meta charset="utf-8"><title>links</title><body style="margin:0">
<a id="svg" style="{0}" download href="data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=">svg</a>
<a id="html" style="{1}" href="data:text/html,%3Cb%3Ex%3C%2Fb%3E">html</a>
<a id="thumb" style="{2}" href="/img/a.png"><img src="/img/a.png" width="40" height="30"></a>
<a id="thumbdl" style="{3}" href="/img/a.png"><img src="/img/a.png" width="40" height="30"> 下载</a>
<a id="named" style="{4}" download="report.pdf" href="/files/r.pdf">named</a>
<a id="unnamed" style="{5}" download href="/files/r.pdf">unnamed</a>
<img id="httpimg" style="{6}" src="/img/a.png">
<img id="dataimg" style="{7}" src="data:image/png;base64,{12}">
<button id="open" style="{8}" onclick="window.open('/v/clip.mp4')">open</button>
<button id="bigblob" style="{9}" onclick="const blob = new Blob([new Uint8Array(2097153)], {{type: 'application/octet-stream'}});
  const a = document.createElement('a'); a.href = window.URL.createObjectURL(blob); a.download = 'big.bin';
  document.body.appendChild(a); a.click();">big</button>
<a id="sentinel" style="{10}" download href="/s.bin">sentinel</a>
<iframe id="frame" style="{11}" src="about:blank"></iframe>
<script>{13}</script>
</body>)HTML",
        row_style(0), row_style(1), row_style(2), row_style(3), row_style(4), row_style(5), row_style(6), row_style(7),
        row_style(8), row_style(9), row_style(10), row_style(11), png, script);
}

// A page whose own script tries every way of starting downloads without a person: clicks on links (one of them
// inline data, one marked as the hook's own), a right-click on a picture, navigations and windows to download
// addresses, four rounds from a timer. A button navigates to a download address when a person clicks it.
std::string scripted_page()
{
    return fmt::format(R"HTML(<!DOCTYPE html><meta charset="utf-8"><title>scripted</title><body style="margin:0">
<a id="named" style="{0}" download="report.pdf" href="/files/r.pdf">named</a>
<img id="httpimg" style="{1}" src="/img/a.png">
<a id="sentinel" style="{2}" download href="/s.bin">sentinel</a>
<button id="navbtn" style="{3}" onclick="location.href = '/download/click.bin'">navigate</button>
<script>
let round = 0;
const timer = setInterval(() => {{
  round += 1;
  const named = document.getElementById('named');
  named.click();
  named.dispatchEvent(new MouseEvent('click', {{ bubbles: true, cancelable: true, button: 0 }}));
  document.getElementById('httpimg').dispatchEvent(new MouseEvent('contextmenu', {{ bubbles: true, cancelable: true }}));
  for (const [href, marked] of [['data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=', false],
      ['/files/forged' + round + '.pdf', true]]) {{
    const a = document.createElement('a');
    a.href = href;
    a.download = 'x' + round;
    if (marked)
      a.setAttribute('data-zvk-native', '1');
    document.body.appendChild(a);
    a.click();
    a.remove();
  }}
  location.href = '/download/junk' + round + '.bin';
  window.open('/download/window' + round + '.bin');
  if (round === 4) {{
    clearInterval(timer);
    window.scriptedDone = true;
  }}
}}, 60);
</script>
</body>)HTML",
        row_style(4), row_style(6), row_style(10), row_style(12));
}

constexpr int NavButton = 12;

enum Row {
    Svg = 0,
    Html,
    Thumb,
    ThumbDownload,
    Named,
    Unnamed,
    HttpImage,
    DataImage,
    Open,
    BigBlob,
    Sentinel,
};

// Each test runs with a signed-in library, so a hand-over can also land for real.
class HookLive : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        ASSERT_TRUE(shared_display().ready()) << "Xvfb did not start";
        assets.add("/main.html", "<!DOCTYPE html><title>main</title><body></body>");
        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        app.manage(std::make_shared<EmbedViewOptions>(EmbedViewOptions {
            .start_download =
                [this](App& owner, IncomingRequest request) {
                    {
                        std::lock_guard guard(lock);
                        started.push_back(describe(request));
                    }
                    if (land_for_real)
                        start_incoming_download(owner, std::move(request));
                },
            .log_line =
                [this](std::string_view line) {
                    std::lock_guard guard(lock);
                    lines.emplace_back(line);
                },
        }));
        server.emplace(Json::object());
        base = fmt::format("http://127.0.0.1:{}", server->port());
        // The same server under another name: another origin for the page.
        other_origin = fmt::format("http://localhost:{}", server->port());
        std::string const forged = std::string(DOWNLOAD_CHANNEL_URL) + "?url=" + "http%3A%2F%2F127.0.0.1%2Fforged.bin";
        server->set_routes(Json {
            { "/page.html", html(fixture_page()) },
            { "/scripted.html", html(scripted_page()) },
            // Asks for the window and fires the shim's request by itself, and tries to switch the hook off.
            { "/quiet.html",
                html(fixture_page(fmt::format("setTimeout(() => {{ window.open('/v/clip.mp4');"
                                              "  document.dispatchEvent(new CustomEvent('{}', {{ detail: '/v/clip.mp4',"
                                              "    cancelable: true }})); window.__zvkDownloadHook = false;"
                                              "  window.quietDone = true; }}, 100);",
                    HOOK_OPEN_EVENT))) },
            { "/frame.html",
                html(fmt::format("<!DOCTYPE html><script>parent.postMessage(typeof window.webkit, '*');"
                                 "setTimeout(() => {{ location.href = '{}'; }}, 50);</script>",
                    forged)) },
            { "/img/a.png",
                Json { { "status", 200 }, { "body", "png" }, { "headers", { { "Content-Type", "image/png" } } } } },
        });

        Platform::WindowDefinition main;
        main.label = "main";
        main.url = "main.html";
        main.width = 800;
        main.height = 760;
        main.x = 40;
        main.y = 40;
        ASSERT_TRUE(shell->create_window(main));
        ASSERT_TRUE(shell->run_until(
            [&] {
                auto state = shell->window_state("main");
                return state && state->visible && state->inner_size.width > 0;
            },
            PATIENCE));

        hook = embed_new_view_hook("embed-links", std::string("127.0.0.1"));
        Platform::ChildViewDefinition view;
        view.label = hook.label;
        view.url = base + "/page.html";
        view.x = VIEW_X;
        view.y = VIEW_Y;
        view.width = 700;
        view.height = 700;
        view.isolated_script = embed_hook_isolated_script(app, hook);
        ASSERT_TRUE(shell->create_child_view("main", view));
        embed_wire_hook(app, hook);
        // The person's presses reach the download gate, as they do in a view the embedding creates.
        shell->set_press_hook(
            hook.label, [this](Platform::ViewPress const& press) { embed_gate_press(app, hook.label, press); });
        shell->set_download_hook(hook.label, [this](Platform::WebDownloadRequest const& request) {
            std::lock_guard guard(lock);
            native.push_back(request.url);
            return std::optional<Platform::WebDownloadAcceptance> {};
        });
        ASSERT_TRUE(wait_for_hook()) << "the hook never came up in the first page";
    }

    void TearDown() override
    {
        app.set_shell(nullptr);
        shell.reset();
        AssetFixture::TearDown();
    }

    static Json html(std::string body)
    {
        return Json { { "status", 200 }, { "body", std::move(body) },
            { "headers", { { "Content-Type", "text/html; charset=utf-8" } } } };
    }

    static std::string describe(IncomingRequest const& request)
    {
        if (auto const* url = std::get_if<IncomingRequest::Url>(&request.form))
            return "url[" + url->url + "|" + url->name + "]";
        if (auto const* data = std::get_if<IncomingRequest::Data>(&request.form))
            return "data[" + data->data + "|" + data->mime + "|" + data->name + "]";
        return "fail[" + std::get<IncomingRequest::Fail>(request.form).message + "]";
    }

    Result<std::string> evaluate(std::string_view script, bool isolated)
    {
        auto answer = evaluate_in_view(
            *shell, hook.label, script, 10s, isolated ? std::optional<std::string_view>(HOOK_WORLD) : std::nullopt);
        if (!answer)
            return fail("no answer");
        return *answer;
    }

    bool hook_alive()
    {
        auto alive = evaluate("window.__zvkDownloadHook === true && window.__zvkHookAlive()", true);
        return alive && *alive == "true";
    }

    bool wait_for_hook(std::chrono::milliseconds timeout = PATIENCE)
    {
        return shell->run_until([&] { return hook_alive(); }, timeout);
    }

    void load(std::string const& path)
    {
        ASSERT_TRUE(shell->navigate(hook.label, base + path));
        ASSERT_TRUE(shell->run_until(
            [&] {
                auto ready = evaluate("location.pathname + ':' + document.readyState", false);
                return ready && *ready == "\"" + path + ":complete\"";
            },
            PATIENCE));
        ASSERT_TRUE(wait_for_hook());
        std::lock_guard guard(lock);
        started.clear();
        native.clear();
    }

    // Screen coordinates of a point of a row of the page.
    std::pair<int, int> point_of(int row, int x = 30)
    {
        auto state = shell->window_state("main");
        EXPECT_TRUE(state);
        return { state->inner_position.x + VIEW_X + x, state->inner_position.y + VIEW_Y + 10 + ROW * row + 18 };
    }

    void pointer(int row, std::string const& action, int x = 30)
    {
        auto [screen_x, screen_y] = point_of(row, x);
        // The pointer arrives first and the view takes its motion before the press: a press that comes with the
        // pointer's entry into a view that has not hit-tested that point yet may go to no element on a loaded
        // machine.
        auto move = fmt::format("xdotool mousemove {} {} >/dev/null 2>&1", screen_x, screen_y);
        ASSERT_EQ(std::system(move.c_str()), 0) << move;
        shell->run_until([] { return false; }, 50ms);
        auto command = fmt::format("xdotool {} >/dev/null 2>&1", action);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        shell->run_until([] { return false; }, 30ms);
    }

    void click(int row, std::string const& with = "click 1") { pointer(row, with); }

    // Waits for the next hand-over; the sentinel, clicked after a gesture that must not be taken, shows by coming
    // alone that the gesture before it was left alone (the hook's messages arrive in order).
    std::optional<std::string> next_start(std::chrono::milliseconds timeout = PATIENCE)
    {
        std::optional<std::string> taken;
        shell->run_until(
            [&] {
                std::lock_guard guard(lock);
                if (started.empty())
                    return false;
                taken = started.front();
                started.erase(started.begin());
                return true;
            },
            timeout);
        return taken;
    }

    std::string sentinel() { return "url[" + base + "/s.bin|]"; }

    // Whether a popup menu of this process (the engine's context menu) is on screen.
    static bool context_menu_shown()
    {
        bool shown = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* each = windows; each; each = each->next) {
            auto* window = GTK_WIDGET(each->data);
            if (gtk_widget_get_visible(window) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(window))))
                shown = true;
        }
        g_list_free(windows);
        return shown;
    }

    void expect_left_alone(std::string const& what)
    {
        click(Sentinel);
        EXPECT_EQ(next_start(), sentinel()) << what << " was taken over";
    }

    // What the gate logged and what the engine downloaded by itself, for a failure's message.
    std::string journal()
    {
        std::lock_guard guard(lock);
        return fmt::format("log: {}; engine downloads: {}", fmt::join(lines, " | "), fmt::join(native, " | "));
    }

    std::size_t count_line(std::string_view line)
    {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    Platform::MemoryAssets assets;
    std::unique_ptr<Platform::GtkShell> shell;
    std::optional<FakeHttp> server;
    bool land_for_real { false };
    std::string base;
    std::string other_origin;
    EmbedViewHook hook;
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> started;
    std::vector<std::string> native;
};

TEST_F(HookLive, ClicksOnDownloadLinksAreTakenOverAndOthersLeftAlone)
{
    load("/page.html");
    click(Svg);
    EXPECT_EQ(next_start(), "data[PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4|image/svg+xml|]");
    click(Html);
    expect_left_alone("a data:text/html link");
    click(ThumbDownload);
    EXPECT_EQ(next_start(), "url[" + base + "/img/a.png|]");
    click(Named);
    EXPECT_EQ(next_start(), "url[" + base + "/files/r.pdf|report.pdf]");
    click(Unnamed);
    EXPECT_EQ(next_start(), "url[" + base + "/files/r.pdf|]");
    click(Named, "keydown ctrl click 1 keyup ctrl");
    expect_left_alone("a click with control held");
    click(Named, "keydown shift click 1 keyup shift");
    expect_left_alone("a click with shift held");
    click(Named, "click 2");
    expect_left_alone("a middle click");
    click(HttpImage, "click 3");
    EXPECT_EQ(next_start(), "url[" + base + "/img/a.png|]");
    click(DataImage, "click 3");
    // The engine's own menu comes up: close it before the next click. On a loaded machine it may come up well after
    // the press, and a menu still to come would take a later click for its own dismissal.
    ASSERT_TRUE(shell->run_until([] { return context_menu_shown(); }, PATIENCE)) << "no menu for the right-click";
    ASSERT_EQ(std::system("xdotool key Escape >/dev/null 2>&1"), 0);
    ASSERT_TRUE(shell->run_until([] { return !context_menu_shown(); }, PATIENCE)) << "the menu stayed up";
    expect_left_alone("a right-click on a data: picture");
    click(Open);
    EXPECT_EQ(next_start(), "url[" + base + "/v/clip.mp4|]") << journal();
    // A link around a thumbnail goes to the page as it is.
    click(Thumb);
    EXPECT_TRUE(shell->run_until(
        [&] {
            auto where = shell->current_url(hook.label);
            return where && where->substr(0, where->find('#')).ends_with("/img/a.png");
        },
        PATIENCE));
    std::lock_guard guard(lock);
    EXPECT_TRUE(started.empty());
}

TEST_F(HookLive, AnInlineFileLandsInTheLibrary)
{
    std::vector<std::pair<std::string, Json>> landed;
    app.set_event_sink([&](std::optional<std::string> const&, std::string_view event, Json const& payload) {
        std::lock_guard guard(lock);
        landed.emplace_back(std::string(event), payload);
    });
    land_for_real = true;
    load("/page.html");
    click(Svg);
    ASSERT_TRUE(shell->run_until(
        [&] {
            std::lock_guard guard(lock);
            return !landed.empty();
        },
        PATIENCE));
    std::lock_guard guard(lock);
    ASSERT_EQ(landed.front().first, "asset://landed") << landed.front().second;
    auto stored = asset_load(raw(), landed.front().second.value("id", std::int64_t(0)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, "svg");
    EXPECT_EQ(read_text(stored->path), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
}

TEST_F(HookLive, RequestsWithoutTheUsersGestureAreLeftAlone)
{
    load("/quiet.html");
    ASSERT_TRUE(shell->run_until(
        [&] { return evaluate("window.quietDone === true", false).value_or("") == "true"; }, PATIENCE));
    expect_left_alone("window.open or the shim's request without activation");
    // The page's flag is its own: the hook's stays.
    EXPECT_EQ(evaluate("window.__zvkDownloadHook", false).value_or(""), "false");
    EXPECT_TRUE(hook_alive());
}

// A page's own script starts no download by any of its ways, neither through the hook nor through the engine; a
// person's click still does, also when it makes the page navigate to a download address.
TEST_F(HookLive, ThePagesOwnScriptStartsNoDownloadAPersonDoes)
{
    load("/scripted.html");
    ASSERT_TRUE(shell->run_until(
        [&] { return evaluate("window.scriptedDone === true", false).value_or("") == "true"; }, PATIENCE));
    shell->run_until([] { return false; }, 300ms);
    EXPECT_EQ(evaluate("location.pathname", false).value_or(""), "\"/scripted.html\"");
    EXPECT_GE(count_line("[embed] 导航目标是一次下载，但不是用户操作发起的，已拦下"), 1u);
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(started.empty()) << fmt::format("{}", fmt::join(started, " "));
        EXPECT_TRUE(native.empty()) << fmt::format("{}", fmt::join(native, " "));
    }
    click(Sentinel);
    EXPECT_EQ(next_start(), sentinel());
    click(NavButton);
    EXPECT_EQ(next_start(), "url[" + base + "/download/click.bin|]");
    EXPECT_EQ(count_line("[embed] 导航目标是一次下载，已接管"), 1u);
    // The application sending the view to a download address (the person's request through our interface) counts
    // as the person's too.
    embed_gate_app_request(app, hook.label, base + "/download/asked.bin");
    ASSERT_TRUE(shell->navigate(hook.label, base + "/download/asked.bin"));
    EXPECT_EQ(next_start(), "url[" + base + "/download/asked.bin|]");
    std::lock_guard guard(lock);
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(native.empty());
    for (auto const& request : server->requests())
        EXPECT_FALSE(request.value("path", "").starts_with("/files/")) << request.value("path", "");
}

TEST_F(HookLive, ABlobAboveTheInlineLimitPostsItsFailureAndDownloadsNatively)
{
    load("/page.html");
    click(BigBlob);
    EXPECT_EQ(next_start(), "fail[这个文件在页面里展开后有 2 MB，超过了自动存入的上限，没有存进素材库]");
    EXPECT_TRUE(shell->run_until(
        [&] {
            std::lock_guard guard(lock);
            return !native.empty();
        },
        PATIENCE));
    std::lock_guard guard(lock);
    ASSERT_EQ(native.size(), 1U);
    EXPECT_TRUE(native.front().starts_with("blob:" + base + "/")) << native.front();
}

TEST_F(HookLive, PageScriptsCannotForgeAReportNorSwitchTheHookOff)
{
    load("/page.html");
    std::string const forged = std::string(DOWNLOAD_CHANNEL_URL) + "?url=http%3A%2F%2F127.0.0.1%2Fforged.bin";
    // No handler, no bridge, no token in the page's world.
    EXPECT_EQ(evaluate("typeof window.webkit", false).value_or(""), "\"undefined\"");
    EXPECT_EQ(evaluate("typeof window.__QUILL_DELIVER__", false).value_or(""), "\"undefined\"");
    EXPECT_EQ(evaluate("typeof window.__zvkHookAlive", false).value_or(""), "\"undefined\"");
    EXPECT_EQ(evaluate("(() => { const names = ['quillDownload', 'download', 'zvk', 'hook', 'quill', 'bridge'];"
                       "  let reached = 0;"
                       "  for (const name of names) { try { window.webkit.messageHandlers[name].postMessage("
                       "    { token: '0'.repeat(32), query: 'url=http%3A%2F%2F127.0.0.1%2Fforged.bin' }); reached++; }"
                       "    catch (error) {} }"
                       "  return reached; })()",
                  false)
                  .value_or(""),
        "0");
    ASSERT_TRUE(evaluate("window.__zvkDownloadHook = false; true", false));
    // The page and a frame of another origin navigate to the channel.
    ASSERT_TRUE(evaluate(fmt::format("document.getElementById('frame').src = '{}/frame.html'; "
                                     "window.frameSaw = null; window.addEventListener('message', (e) => "
                                     "{{ window.frameSaw = e.data; }}); true",
                             other_origin),
        false));
    ASSERT_TRUE(shell->run_until(
        [&] {
            auto saw = evaluate("window.frameSaw", false);
            return saw && *saw != "null";
        },
        PATIENCE));
    EXPECT_EQ(evaluate("window.frameSaw", false).value_or(""), "\"undefined\"");
    ASSERT_TRUE(evaluate(fmt::format("location.href = '{}'; true", forged), false));
    EXPECT_TRUE(shell->run_until(
        [&] { return count_line("[embed] 伪下载通道收到无法解析的回传，已取消导航") >= 2; }, PATIENCE));
    // Still on the page, with the hook at work: the next real click is the only hand-over.
    EXPECT_EQ(evaluate("location.pathname", false).value_or(""), "\"/page.html\"");
    EXPECT_TRUE(hook_alive());
    expect_left_alone("a forged report");
    std::lock_guard guard(lock);
    EXPECT_TRUE(started.empty());
    auto requests = server->requests();
    for (auto const& request : requests)
        EXPECT_NE(request.value("path", ""), "/forged.bin");
}

TEST_F(HookLive, ARewrittenDocumentGetsTheHookBackFromTheWatch)
{
    load("/page.html");
    ASSERT_TRUE(
        shell->run_until([&] { return count_line("[embed] 子视图下载钩子注入完成（转为常驻看护）") == 1; }, PATIENCE));
    ASSERT_TRUE(evaluate("document.open(); "
                         "document.write('<a id=\"sentinel\" style=\""
            + row_style(Sentinel) + "\" download href=\"/s.bin\">again</a>'); document.close(); true",
        false));
    // The watch puts it back (every 1.2 s; a busy machine only delays it).
    ASSERT_TRUE(shell->run_until([&] { return hook_alive(); }, PATIENCE));
    click(Sentinel);
    EXPECT_EQ(next_start(), sentinel());
}

} // namespace
