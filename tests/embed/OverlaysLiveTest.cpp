// The overlays in the real shell: GTK and WebKitGTK on a private Xvfb with openbox and a compositing manager.
#include "embed/Overlays.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

// Last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

using namespace Quill;
using namespace Quill::Embed;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

struct Desktop {
    VirtualDisplay display { true };
    Child compositor;
    bool compositing { false };

    Desktop()
    {
        if (!display.ready() || !compositor.start({ "/usr/bin/xcompmgr" }))
            return;
        // Running once it owns the compositing selection of the screen.
        auto* connection = XOpenDisplay(nullptr);
        if (!connection)
            return;
        auto selection = XInternAtom(connection, "_NET_WM_CM_S0", False);
        for (int attempt = 0; attempt < 100 && !compositing; ++attempt) {
            compositing = XGetSelectionOwner(connection, selection) != None;
            if (!compositing)
                std::this_thread::sleep_for(50ms);
        }
        XCloseDisplay(connection);
    }
};

// One display for the program, its compositor started before GTK first opens it (GTK reads the compositing state
// when it opens the screen).
Desktop& desktop()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-test-bus", 0);
    static Desktop instance;
    return instance;
}

// The main page records every click it gets.
char const* const MAIN_PAGE = R"HTML(<!DOCTYPE html><meta charset="utf-8"><title>main</title>
<body style="margin:0;width:100vw;height:100vh"><script src="t/clicks.js"></script></body>)HTML";
char const* const CLICKS_SCRIPT
    = "window.clicks = 0; document.addEventListener('mousedown', () => { window.clicks += 1; });";

struct Rect {
    int x, y, width, height;
};

// The absolute rectangle of the first window of this size in the X tree.
std::optional<Rect> x_window_of_size(int width, int height)
{
    auto tree = command_output("xwininfo -root -tree");
    if (!tree)
        return std::nullopt;
    std::regex line(fmt::format(R"(\s{}x{}\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))", width, height));
    std::smatch match;
    if (!std::regex_search(*tree, match, line))
        return std::nullopt;
    return Rect { std::stoi(match[1]), std::stoi(match[2]), width, height };
}

std::optional<std::string> x_window_id_of_size(int width, int height)
{
    auto tree = command_output("xwininfo -root -tree");
    if (!tree)
        return std::nullopt;
    // The client window, not the frame the window manager put around it.
    std::regex line(fmt::format(R"((0x[0-9a-f]+) [^\n]*"Embed_live_tests"\)\s+{}x{}\+)", width, height));
    std::smatch match;
    if (!std::regex_search(*tree, match, line))
        return std::nullopt;
    return match[1].str();
}

// How many rectangles make up the window's input region (-1 when it cannot be read).
int input_rectangles(std::string const& id)
{
    auto* connection = XOpenDisplay(nullptr);
    if (!connection)
        return -1;
    int count = -1;
    int ordering = 0;
    if (auto* rectangles = XShapeGetRectangles(connection, std::stoul(id, nullptr, 16), ShapeInput, &count, &ordering))
        XFree(rectangles);
    XCloseDisplay(connection);
    return count;
}

class OverlaysLive : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(desktop().display.ready()) << "Xvfb did not start";
        assets.add("/main.html", MAIN_PAGE);
        assets.add("/t/clicks.js", CLICKS_SCRIPT);
        auto created = make_test_gtk_shell(app, layered);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        FxOverlaysOptions options_for_overlays;
        options_for_overlays.log_line = [this](std::string_view line) {
            std::lock_guard guard(lines_lock);
            lines.emplace_back(line);
            if (line.starts_with("[embed] 入袋动画页面已就绪"))
                bag_ready_at = std::chrono::steady_clock::now();
        };
        // A loaded machine may take longer than a person would wait for an overlay's page: here the pages are
        // waited for, and the windows taken back only by the timers under test.
        options_for_overlays.bag_ready_watch = 600s;
        options_for_overlays.progress_ready_watch = 600s;
        overlays = FxOverlays::create(app, std::move(options_for_overlays));
    }

    void TearDown() override
    {
        overlays.reset();
        app.set_shell(nullptr);
        shell.reset();
    }

    // Evaluates in the view and waits for the answer (JSON text).
    Result<std::string> evaluate(std::string const& label, std::string const& script)
    {
        auto answer = evaluate_in_view(*shell, label, script, PATIENCE);
        if (!answer)
            return fail("no answer");
        return *answer;
    }

    // Turns the loop until the script answers `want` (JSON text).
    bool wait_for_value(std::string const& label, std::string const& script, std::string const& want,
        std::chrono::milliseconds timeout = PATIENCE)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (shell->has_window(label)) {
                if (auto value = evaluate(label, script); value && *value == want)
                    return true;
            }
            shell->run_until([] { return false; }, 50ms);
        }
        return false;
    }

    bool main_focused()
    {
        auto state = shell->window_state("main");
        return state && state->focused;
    }

    bool open_main()
    {
        Platform::WindowDefinition definition;
        definition.label = "main";
        definition.url = "main.html";
        definition.width = 1200;
        definition.height = 800;
        definition.x = 60;
        definition.y = 40;
        if (!shell->create_window(definition))
            return false;
        return wait_for_value("main", "typeof window.clicks", "\"number\"")
            && shell->run_until([&] { return main_focused(); }, PATIENCE);
    }

    // Runs `work` on a thread of its own while the loop turns, as a download task would.
    template<typename T>
    T off_main(std::function<T()> work)
    {
        auto future = std::async(std::launch::async, std::move(work));
        shell->run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, PATIENCE);
        return future.get();
    }

    App app;
    Platform::MemoryAssets assets;
    Platform::LayeredAssets layered { assets, Platform::interface_assets() };
    std::unique_ptr<Platform::GtkShell> shell;
    std::shared_ptr<FxOverlays> overlays;
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::optional<std::chrono::steady_clock::time_point> bag_ready_at;
};

} // namespace

TEST_F(OverlaysLive, ProgressBarOverTheMainWindowThenTheLandingCard)
{
    ScopedHome home;
    ASSERT_TRUE(open_main());
    auto key = off_main<std::string>(
        [&] { return overlays->embed_fx_progress_begin("<img src=x onerror=\"window.hit=1\">"); });
    ASSERT_TRUE(shell->run_until([&] { return shell->has_window("embed-fxp-0"); }, PATIENCE));
    ASSERT_TRUE(
        wait_for_value("embed-fxp-0", "document.querySelector('.fx-progress__pct')?.textContent ?? null", "\"···\""));

    // Placed at the host's content area plus the computed offsets.
    auto host = shell->window_state("main");
    ASSERT_TRUE(host);
    std::optional<Rect> placed;
    shell->run_until([&] { return (placed = x_window_of_size(460, 112)).has_value(); }, PATIENCE);
    ASSERT_TRUE(placed) << command_output("xwininfo -root -tree").value_or("");
    EXPECT_EQ(placed->x, host->inner_position.x + 370);
    EXPECT_EQ(placed->y, host->inner_position.y + 344);

    // The title stays text: no element made of it, no script run, and the page has no bridge.
    EXPECT_EQ(evaluate("embed-fxp-0", "document.querySelector('.fx-progress__name').textContent").value_or(""),
        R"("<img src=x onerror=\"window.hit=1\">")");
    EXPECT_EQ(evaluate("embed-fxp-0", "document.querySelectorAll('img').length").value_or(""), "0");
    EXPECT_EQ(evaluate("embed-fxp-0", "String(window.hit)").value_or(""), "\"undefined\"");
    EXPECT_EQ(evaluate("embed-fxp-0",
                  "[typeof window.__QUILL__, typeof (window.webkit && window.webkit.messageHandlers "
                  "&& window.webkit.messageHandlers.quill)].join()")
                  .value_or(""),
        "\"undefined,undefined\"");

    // The overlay took no focus, and a click on it reaches the main page below.
    EXPECT_TRUE(main_focused());
    std::system(fmt::format("xdotool mousemove {} {} click 1", placed->x + 230, placed->y + 56).c_str());
    EXPECT_TRUE(wait_for_value("main", "window.clicks", "1", PATIENCE)) << "the click did not pass through";
    EXPECT_TRUE(main_focused());

    // With the compositor the overlay has a visual with alpha.
    ASSERT_TRUE(desktop().compositing) << "xcompmgr did not start: " << desktop().compositor.output();
    auto id = x_window_id_of_size(460, 112);
    ASSERT_TRUE(id) << command_output("xwininfo -root -tree").value_or("");
    EXPECT_EQ(input_rectangles(*id), 0) << "the input region is not empty";
    auto info = command_output("xwininfo -id " + *id);
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("Depth: 32"), std::string::npos) << *info;

    overlays->embed_fx_progress_update(key, 1536, 3072);
    EXPECT_TRUE(wait_for_value("embed-fxp-0", "document.querySelector('.fx-progress__pct').textContent", "\"50%\""));
    EXPECT_EQ(evaluate("embed-fxp-0", "document.querySelector('.fx-progress__meta').textContent").value_or(""),
        "\"1.5 KB / 3.0 KB\"");

    bool landed = off_main<bool>([&] {
        return overlays->embed_fx_landed_card(key, { "image", "a.png", "已入库", "", "ok" });
    });
    EXPECT_TRUE(landed);
    ASSERT_TRUE(shell->run_until([&] { return bag_ready_at.has_value(); }, 120s))
        << "the card's page never loaded: " << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_TRUE(
        shell->run_until([&] { return !shell->has_window("embed-fx-0") && !shell->has_window("embed-fxp-0"); }, 120s));
    // Taken back by its lifetime once played: the readiness watch (ten minutes here) never took it.
    std::lock_guard guard(lines_lock);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[embed] 入袋动画的页面没有就绪，已收回"), 0);
    EXPECT_TRUE(main_focused());
}

// The overlay page itself, in a window of its own on dropfx.html.
class OverlayPage : public OverlaysLive {
protected:
    void SetUp() override
    {
        OverlaysLive::SetUp();
        if (HasFatalFailure())
            return;
        Platform::WindowDefinition definition;
        definition.label = "page";
        definition.url = "dropfx.html";
        definition.width = 520;
        definition.height = 260;
        definition.command_bridge = false;
        ASSERT_TRUE(shell->create_window(definition));
        ASSERT_TRUE(
            wait_for_value("page", "typeof window.__zvkFx + typeof window.__zvkFxProgress", "\"functionfunction\""))
            << "dropfx.html never defined its functions";
    }

    std::string run(std::string const& script) { return evaluate("page", script).value_or("<failed>"); }
};

TEST_F(OverlayPage, BagAnimationAndNoteCards)
{
    struct Case {
        char const* call;
        char const* probe;
        char const* want;
    };
    Case const cases[] = {
        { R"(__zvkFx({kind:'pdf', mode:'ok', title:'a'}))",
            "[root.dataset.kind, "
            "getComputedStyle(document.querySelector('.fx-back')).backgroundImage.includes('other-back.svg')].join()",
            "\"other,true\"" },
        { R"(__zvkFx({kind:'video', mode:'done', title:'a'}))",
            "[document.querySelector('.fx').dataset.mode, !!document.querySelector('.fx-in > .fx-card > "
            ".fx-art.fx-shake > .fx-folder > .fx-back + .fx-ghost + .fx-front')].join()",
            "\"ok,true\"" },
        { R"(__zvkFx({kind:'image', thumb:'', title:'a'}))",
            "!!document.querySelector('.fx-ghost.fx-ghost--empty') && !document.querySelector('.fx-ghost img')",
            "true" },
        { R"(__zvkFx({kind:'image', thumb:'javascript:alert(1)', title:'a'}))",
            "!!document.querySelector('.fx-ghost--empty') && document.images.length", "0" },
        { R"(__zvkFx({kind:'image', thumb:'http://127.0.0.1:9/x.png', title:'a'}))",
            "!!document.querySelector('.fx-ghost--empty') && document.images.length", "0" },
        { R"(__zvkFx({kind:'image', thumb:'data:image/png;base64,iVBORw0KGgo=', title:'a'}))",
            "document.querySelector('.fx-ghost img').getAttribute('src').slice(0, 11)", "\"data:image/\"" },
        { R"(__zvkFx({kind:'image', mode:'dup', title:' b.png ', note:'已在素材库里'}))",
            "[!!document.querySelector('.fx-card.fx-card--note'), !!document.querySelector('.fx-folder'), "
            "document.querySelector('.fx-text').children.length, document.querySelector('.fx-title').textContent, "
            "document.querySelector('.fx-title').title, document.querySelector('.fx-sub').textContent].join()",
            "\"true,false,2,b.png,b.png,已在素材库里\"" },
        { R"(__zvkFx({mode:'fail', title:'', note:''}))",
            "!!document.querySelector('.fx-card--note') && !document.querySelector('.fx-text')", "true" },
        { R"(__zvkFx({title:'<img src=x onerror="window.hit=1">', note:'</script>'}))",
            "[document.querySelector('.fx-title').textContent, document.querySelectorAll('.fx-text *').length, "
            "String(window.hit)].join('|')",
            R"("<img src=x onerror=\"window.hit=1\">|2|undefined")" },
        { R"(__zvkFx({title:'first'}); __zvkFx({title:'second'}))",
            "[root.children.length, document.querySelectorAll('.fx-title').length, "
            "document.querySelector('.fx-title').textContent].join()",
            "\"1,1,second\"" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.call);
        run(std::string(each.call) + "; null");
        EXPECT_EQ(
            run(std::string("(() => { const root = document.getElementById('root'); return ") + each.probe + "; })()"),
            each.want);
    }
}

TEST_F(OverlayPage, ProgressCardIsBuiltOnceAndFormatsBytes)
{
    struct Case {
        char const* call;
        char const* want;
    };
    Case const cases[] = {
        { "__zvkFxProgress({name:' big.iso ', received:5000000, total:0})", "\"big.iso|···|4.8 MB|true\"" },
        { "__zvkFxProgress({name:'a', received:1536, total:3072})", "\"a|50%|1.5 KB / 3.0 KB|false\"" },
        { "__zvkFxProgress({name:'a', received:512, total:NaN})", "\"a|···|512 B|true\"" },
        { "__zvkFxProgress({name:'a', received:13000000, total:12582912})", "\"a|100%|12 MB / 12 MB|false\"" },
    };
    run("__zvkFxProgress({name:'x', received:0, total:0}); window.card = document.querySelector('.fx-card--progress'); "
        "null");
    for (auto const& each : cases) {
        SCOPED_TRACE(each.call);
        run(std::string(each.call) + "; null");
        EXPECT_EQ(
            run("(() => { const q = (s) => document.querySelector(s); return [q('.fx-progress__name').textContent, "
                "q('.fx-progress__pct').textContent, q('.fx-progress__meta').textContent, "
                "q('.fx-bar').classList.contains('fx-bar--unknown')].join('|'); })()"),
            each.want);
    }
    run("for (let i = 0; i < 200; i++) __zvkFxProgress({name:'a', received:i, total:200}); null");
    EXPECT_EQ(run("document.querySelector('.fx-card--progress') === window.card"), "true");
    EXPECT_EQ(run("document.querySelector('.fx-bar__fill').style.width"), "\"99.5%\"");
}
