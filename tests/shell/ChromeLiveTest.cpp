// The desktop chrome on the real shell: GTK on a private 2560 × 1600 Xvfb with openbox, driven with xdotool.
#include "lib/MainWindowBoot.h"
#include "lib/RunApp.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "pet/Commands.h"
#include "pet/Pet.h"
#include "platform/GtkShell.h"
#include "shell/ClosePolicy.h"
#include "shell/Commands.h"
#include "shell/ShellTestSupport.h"
#include "shell/Tray.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

VirtualDisplay& display()
{
    static VirtualDisplay instance(true, "2560x1600x24");
    return instance;
}

class ChromeLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a bus of the test's own nothing can show a tray, and GLib starts no bus on the private display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.value_or("unix:path=/nonexistent/quill-test-bus").c_str(), 1);
        ASSERT_TRUE(display().ready()) << "Xvfb did not start";
        reset_main_revealed();
        register_managed_states(app, {});
        features = { chrome_feature(), pet_feature() };
        features.push_back(Feature { .shortcut_pressed = [this](App&, Platform::Shortcut shortcut) {
            if (shortcut.key == "K" && std::this_thread::get_id() != main_thread)
                ++shortcut_runs;
        } });
        register_feature_commands(registry, features);
        Platform::GtkShell::Options options;
        options.assets = &assets;
        options.paths = &app.paths();
        options.ephemeral = true;
        options.check_main_thread = true;
        auto created = Platform::GtkShell::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_window_definitions({ main_window_definition() });
        ShellRouting routing;
        routing.window_events = window_events_of(features);
        attach_shell(app, *shell, registry, std::move(routing));
        // Events still reach the pages; the test also keeps their names.
        app.set_event_sink(
            [this](std::optional<std::string> const& label, std::string_view event, Json const& payload) {
                events.push_back(std::string(event));
                shell->emit(label, event, payload.dump());
            });
    }

    void TearDown() override { shell.reset(); }

    bool settle(std::function<bool()> const& done, std::chrono::milliseconds timeout = PATIENCE)
    {
        return shell->run_until(done, timeout);
    }

    // Shows the pet and waits until its page can take input.
    void show_pet()
    {
        ASSERT_TRUE(pet_window_show(app));
        ASSERT_TRUE(settle([&] { return x_window_viewable("桌面宠物"); }));
        // Answers may arrive after this function returned: they land in shared state, never on its stack.
        struct Asking {
            bool pending { false };
            bool complete { false };
        };
        auto asking = std::make_shared<Asking>();
        ASSERT_TRUE(settle([&] {
            if (!asking->pending && !asking->complete) {
                asking->pending = true;
                auto asked = shell->evaluate_script("pet", "document.readyState", [asking](Result<std::string> value) {
                    asking->pending = false;
                    asking->complete = value && *value == "\"complete\"";
                });
                if (!asked)
                    asking->pending = false;
            }
            return asking->complete;
        }));
    }

    // Press on the pet page, move, release: the pet follows the pointer by its offset in physical pixels, with the
    // left button and with the right one.
    void drag_the_pet()
    {
        show_pet();
        // Where the pet starts does not matter here, only that it has settled there.
        std::optional<Platform::PhysicalPosition> seen;
        ASSERT_TRUE(settle([&] {
            auto now = shell->position("pet");
            bool same = now && seen && now->x == seen->x && now->y == seen->y && now->x > 0;
            if (now)
                seen = *now;
            return same;
        }));
        auto start = *shell->position("pet");
        // Press, move in one jump, release. The page asks for the move through the bridge; on a crowded machine that
        // request may land after the release, and then the window stays put. The jump makes the outcome all or nothing,
        // so a press that moved nothing is tried again with more time before the jump.
        auto drag_by = [&](int button, int dx, int dy, std::vector<std::string> before) {
            for (int hold : { 400, 1500, 4000 }) {
                auto from = *shell->position("pet");
                auto steps = before;
                for (auto step : { fmt::format("xdotool mousedown {}", button), fmt::format("sleep {}", hold),
                         fmt::format("xdotool mousemove_relative -- {} {}", dx, dy), fmt::format("sleep {}", hold),
                         fmt::format("xdotool mouseup {}", button) })
                    steps.push_back(step);
                {
                    Script drag(steps);
                    EXPECT_TRUE(settle([&] { return drag.done(); }));
                    EXPECT_FALSE(drag.failed());
                }
                settle([&] { return shell->position("pet")->x != from.x; }, 2s);
                if (shell->position("pet")->x != from.x)
                    return;
                // The pointer went with the jump; bring it back over the page for the next try.
                before = { fmt::format("xdotool mousemove_relative -- {} {}", -dx, -dy), "sleep 100" };
            }
        };
        drag_by(1, 20, 10, { fmt::format("xdotool mousemove {} {}", start.x + 120, start.y + 120), "sleep 150" });
        ASSERT_TRUE(settle([&] { return shell->position("pet")->x == start.x + 20; })) << shell->position("pet")->x;
        EXPECT_EQ(shell->position("pet")->y, start.y + 10);

        // The right button drags as well.
        drag_by(3, -30, -40, { "sleep 100" });
        ASSERT_TRUE(settle([&] { return shell->position("pet")->x == start.x - 10; })) << shell->position("pet")->x;
        EXPECT_EQ(shell->position("pet")->y, start.y - 30);
        // The moves were saved (at most every 250 ms, the first one at once).
        EXPECT_TRUE(std::filesystem::exists(*app.paths().app_data_dir() / "pet-window.json"));
    }

    std::string pet_x_state()
    {
        auto id = command_output("xdotool search --name '^桌面宠物$' | head -1");
        if (!id)
            return {};
        while (!id->empty() && std::isspace(static_cast<unsigned char>(id->back())))
            id->pop_back();
        if (id->empty())
            return {};
        return command_output(fmt::format("xprop -id {} _NET_WM_STATE _NET_WM_DESKTOP", *id)).value_or("");
    }

    std::optional<std::string> bus_address;
    ScopedHome home;
    App app;
    FeatureList features;
    CommandRegistry registry;
    Platform::MemoryAssets pages;
    Platform::LayeredAssets assets { pages, Platform::interface_assets() };
    std::unique_ptr<Platform::GtkShell> shell;
    std::vector<std::string> events;
    std::atomic<int> shortcut_runs { 0 };
    std::thread::id main_thread { std::this_thread::get_id() };
};

// GTK reads its scale factor once, when it opens the display.
class ChromeLiveScaled : public ChromeLive {
protected:
    void SetUp() override
    {
        ::setenv("GDK_SCALE", "2", 1);
        ChromeLive::SetUp();
    }
};

} // namespace

TEST_F(ChromeLive, ThePetStartsInTheLowerRightCornerAboveAllAndOnEveryDesktop)
{
    show_pet();
    ASSERT_TRUE(settle([&] { return shell->position("pet")->x == 2284; }));
    EXPECT_EQ(shell->position("pet")->y, 1284);
    ASSERT_TRUE(settle([&] {
        auto state = pet_x_state();
        // On every desktop: openbox answers with the all-desktops number rather than the sticky state.
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos
            && (state.find("_NET_WM_STATE_STICKY") != std::string::npos
                || state.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos);
    })) << pet_x_state();
}

TEST_F(ChromeLive, DraggingThePetPageMovesItByThePointersOffset)
{
    drag_the_pet();
}

// At a scale factor of 2 the pointer's physical pixels are the window's: the pet still moves by (20, 10).
TEST_F(ChromeLiveScaled, DraggingThePetPageMovesItByThePointersOffset)
{
    drag_the_pet();
    EXPECT_EQ(shell->scale_factor("pet").value_or(0), 2.0);
}

TEST_F(ChromeLive, AGlobalShortcutRunsItsHookUntilUnregistered)
{
    // Every key-down runs the hook, auto-repeated ones too; on a loaded machine xdotool's release can come after the
    // server's repeat delay, so the private display repeats no keys.
    Display* control = XOpenDisplay(nullptr);
    ASSERT_TRUE(control);
    XAutoRepeatOff(control);
    XSync(control, False);
    XCloseDisplay(control);

    auto on_press = [this](Platform::Shortcut shortcut) { on_global_shortcut(app, features, shortcut, true); };
    Platform::Shortcut shortcut { Platform::SHORTCUT_CONTROL | Platform::SHORTCUT_ALT, "K" };
    ASSERT_TRUE(shell->register_shortcut(shortcut, on_press));
    {
        Script press({ "xdotool key ctrl+alt+k" });
        ASSERT_TRUE(settle([&] { return press.done() && shortcut_runs == 1; })) << shortcut_runs;
    }
    settle([] { return false; }, 200ms);
    EXPECT_EQ(shortcut_runs, 1);
    ASSERT_TRUE(shell->unregister_shortcut(shortcut));
    {
        Script press({ "xdotool key ctrl+alt+k" });
        ASSERT_TRUE(settle([&] { return press.done(); }));
    }
    settle([] { return false; }, 300ms);
    EXPECT_EQ(shortcut_runs, 1);

    // A key another client grabbed first cannot be registered.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    auto keycode = XKeysymToKeycode(other, XStringToKeysym("j"));
    XGrabKey(other, keycode, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto taken = shell->register_shortcut({ Platform::SHORTCUT_CONTROL | Platform::SHORTCUT_ALT, "J" }, on_press);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("<Ctrl><Alt>J"), std::string::npos) << taken.error();
    XCloseDisplay(other);
}

TEST_F(ChromeLive, WithoutATrayHostTheTrayIsNotReady)
{
    auto created = create_tray(app);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "没有可显示托盘图标的宿主");
    EXPECT_FALSE(app.state<ShellState>()->tray_ready);
}

TEST_F(ChromeLive, ThePetMenuPopsUpAtThePointerAndItsChoicesAct)
{
    ASSERT_TRUE(shell->create_window(main_window_definition()));
    show_pet();
    auto at = *shell->position("pet");
    auto choose = [&](std::vector<std::string> keys) {
        std::vector<std::string> steps { fmt::format("xdotool mousemove {} {}", at.x + 60, at.y + 60), "sleep 100" };
        ASSERT_TRUE(pet_context_menu(app));
        steps.push_back("sleep 400");
        for (auto const& key : keys) {
            steps.push_back("xdotool key " + key);
            steps.push_back("sleep 100");
        }
        Script script(steps);
        ASSERT_TRUE(settle([&] { return script.done(); }));
    };
    choose({ "Down", "Down", "Down", "Return" });
    ASSERT_TRUE(settle([&] { return std::find(events.begin(), events.end(), "pet:open-agent") != events.end(); }));
    EXPECT_TRUE(*shell->is_visible("main"));

    choose({ "Down", "Down", "Return" });
    ASSERT_TRUE(settle([&] { return !shell->has_window("pet"); }));
    settle([] { return false; }, 200ms);
    EXPECT_EQ(std::count(events.begin(), events.end(), "pet:hidden"), 1);
}

TEST_F(ChromeLive, ClosingTheRealMainWindow)
{
    ASSERT_TRUE(shell->create_window(main_window_definition()));
    ASSERT_TRUE(shell->show("main"));
    ASSERT_TRUE(settle([&] { return x_window_viewable("velmorune工作台"); }));
    auto state = app.state<ShellState>();
    state->tray_ready = true;
    StderrTap tap;
    {
        Script close({ "wmctrl -c velmorune工作台" });
        ASSERT_TRUE(settle([&] { return close.done() && *shell->is_minimised("main"); })) << tap.text();
    }
    EXPECT_NE(tap.text().find("[close] 数据库句柄取不到，按默认最小化"), std::string::npos);
    EXPECT_TRUE(shell->has_window("main"));

    // Without a tray the close button closes the window natively.
    state->tray_ready = false;
    ASSERT_TRUE(shell->unminimise("main"));
    ASSERT_TRUE(settle([&] { return x_window_viewable("velmorune工作台"); }));
    {
        Script close({ "wmctrl -c velmorune工作台" });
        ASSERT_TRUE(settle([&] { return close.done() && !shell->has_window("main"); }));
    }
}

namespace {

// A session bus of the test's own with a StatusNotifierWatcher on it.
class ChromeTray : public ChromeLive {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ready()) << host.output();
        bus_address = host.address();
        ChromeLive::SetUp();
    }

    // The registered item: its bus name and object path.
    std::optional<std::pair<std::string, std::string>> item() { return host.wait_item(turning()); }

    bool run_client(std::vector<std::string> const& arguments) { return host.run_client(arguments, turning()); }

    std::vector<std::string> labels(std::pair<std::string, std::string> const& at)
    {
        return host.menu_labels(at, turning());
    }

    TrayHostBus::Settle turning()
    {
        return [this](std::function<bool()> const& done) { return settle(done); };
    }

    TrayHostBus host;
};

} // namespace

TEST_F(ChromeTray, TheMenuAsATrayHostSeesItInBothLanguagesAndItsEntriesAct)
{
    ASSERT_TRUE(shell->create_window(main_window_definition()));
    ASSERT_TRUE(create_tray(app));
    EXPECT_TRUE(app.state<ShellState>()->tray_ready);
    auto at = item();
    ASSERT_TRUE(at) << host.output();
    std::vector<std::string> const chinese { "显示主窗口", "桌面宠物", "停止录制", "退出" };
    EXPECT_EQ(labels(*at), chinese);
    set_ui_locale(app, "en");
    EXPECT_EQ(labels(*at), (std::vector<std::string> { "Show Window", "Desktop Pet", "Stop Recording", "Quit" }));
    set_ui_locale(app, "zh-CN");
    EXPECT_EQ(labels(*at), chinese);

    // Stop Recording without a recording leaves the hidden main window hidden.
    ASSERT_TRUE(run_client({ "click", at->first, at->second, "停止录制" }));
    settle([] { return false; }, 300ms);
    EXPECT_FALSE(*shell->is_visible("main"));

    ASSERT_TRUE(run_client({ "secondary", at->first, at->second }));
    ASSERT_TRUE(settle([&] { return *shell->is_visible("main"); }));

    std::atomic<int> stops { 0 };
    {
        auto recording = app.state<Recording>();
        std::lock_guard lock(recording->lock);
        recording->stop_from_tray = [&] { return ++stops > 0; };
    }
    ASSERT_TRUE(run_client({ "click", at->first, at->second, "退出" }));
    ASSERT_TRUE(settle([&] { return app.state<ShellState>()->quitting.load(); }));
    EXPECT_EQ(stops, 1);
}
