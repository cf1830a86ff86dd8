// The region and window picker on a private Xvfb with openbox through the real shell (GTK and WebKitGTK) and maim;
// the window list of real xclock windows, with the window manager and without one; snapshots of a site window
// showing a page of the scripted server of the network tests.
#include "common/Crypto.h"
#include "image/Image.h"
#include "lib/CommandRegistry.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "shot/Commands.h"
#include "shot/RecordPick.h"
#include "shot/ScreenPixels.h"
#include "shot/Shot.h"
#include "sites/Commands.h"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

VirtualDisplay& display()
{
    static VirtualDisplay instance(true, "1280x800x24");
    return instance;
}

// xclock windows at fixed places, ended with the object.
class Clocks {
public:
    Clocks() = default;
    Clocks(Clocks const&) = delete;
    Clocks& operator=(Clocks const&) = delete;
    ~Clocks()
    {
        for (auto& child : m_children)
            child->terminate();
    }
    bool add(std::string const& geometry, std::vector<std::string> const& options = {})
    {
        auto child = std::make_unique<Child>();
        std::vector<std::string> arguments { "/usr/bin/xclock", "-geometry", geometry };
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!child->start(arguments))
            return false;
        m_children.push_back(std::move(child));
        return true;
    }
    std::size_t size() const { return m_children.size(); }

private:
    std::vector<std::unique_ptr<Child>> m_children;
};

// A raw top-level window of one colour drawn by the X server, with odd properties, kept until the object goes.
class RawWindow {
public:
    RawWindow(int x, int y, unsigned width, unsigned height, std::string const& name, std::optional<long> pid,
        unsigned long rgb = 0x808080, bool override_redirect = false)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, width, height, 0, 0, rgb);
        if (override_redirect) {
            XSetWindowAttributes attributes {};
            attributes.override_redirect = True;
            XChangeWindowAttributes(m_display, m_window, CWOverrideRedirect, &attributes);
        }
        if (!name.empty())
            XChangeProperty(m_display, m_window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                reinterpret_cast<unsigned char const*>(name.data()), static_cast<int>(name.size()));
        if (pid)
            XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                PropModeReplace, reinterpret_cast<unsigned char const*>(&*pid), 1);
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
    }
    ~RawWindow()
    {
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

private:
    ::Display* m_display { nullptr };
    ::Window m_window { 0 };
};

// A process id that no process has any more.
long gone_pid()
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The windows titled "xclock" of a list.
std::vector<PickWindow> clocks_of(std::vector<PickWindow> const& windows)
{
    std::vector<PickWindow> out;
    for (auto const& window : windows) {
        if (window.title == "xclock")
            out.push_back(window);
    }
    return out;
}

std::size_t pick_files_left()
{
    auto folder = private_runtime_dir();
    if (!folder)
        return 0;
    std::size_t count = 0;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(*folder / "shots", error)) {
        if (entry.path().filename().string().starts_with("zvk-pick-"))
            ++count;
    }
    return count;
}

Json html_page(std::string const& body)
{
    return { { "status", 200 }, { "body", body }, { "headers", { { "Content-Type", "text/html; charset=utf-8" } } } };
}

class PickLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(display().ready()) << "Xvfb with openbox did not start";
        ASSERT_TRUE(command_output("command -v maim")) << "maim is not installed (scripts/deps/shot.txt)";
        ASSERT_TRUE(command_output("command -v xclock")) << "xclock is not installed (x11-apps, scripts/deps/shot.txt)";
        ASSERT_TRUE(server.ready()) << server.failure();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-test-bus", 1);
        app.manage(std::make_shared<ShotState>());
        app.manage(std::make_shared<Recording>());
        app.manage(slot);
        app.manage<Platform::ScreenCapture>(std::make_shared<Platform::MaimCapture>());
        register_pick_states(app);
        // A loaded machine may take seconds to show the picker.
        bridge.timeout = 120s;
        register_shot_commands(registry);
        register_sites_commands(registry);
        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        attach_shell(app, *shell, registry);
        // Every call the pages make, in order, before it goes to its command.
        shell->set_bridge_handler([this](Platform::CallOrigin const& origin, std::string name, std::string arguments,
                                      Platform::BridgeReply reply) {
            {
                std::lock_guard lock(calls_lock);
                page_calls.push_back(origin.label + " " + name);
            }
            route_invocation(app, registry, {}, origin, std::move(name), std::move(arguments), std::move(reply));
        });
    }

    void TearDown() override
    {
        app.set_shell(nullptr);
        shell.reset();
    }

    bool settle(std::function<bool()> const& done, std::chrono::milliseconds timeout = PATIENCE)
    {
        return shell->run_until(done, timeout);
    }

    // Starts a call on a thread of its own, as the runtime runs a command; the future carries the answer as JSON
    // text, or the failure text.
    std::future<std::string> start(std::string name, Json arguments = Json::object())
    {
        return std::async(std::launch::async, [this, name, arguments] {
            auto answer = bridge.call(name, arguments);
            return answer ? answer->dump() : answer.error();
        });
    }
    bool answered(std::future<std::string>& future, std::chrono::milliseconds timeout = PATIENCE)
    {
        return settle([&] { return future.wait_for(0ms) == std::future_status::ready; }, timeout);
    }

    // The answer of a script run in a view, or the failure text.
    std::string script(std::string const& label, std::string const& text)
    {
        auto answer = evaluate_in_view(*shell, label, text, PATIENCE);
        if (!answer)
            return "no answer";
        return *answer ? **answer : "failed: " + answer->error();
    }

    // Until the picker is up, its page running and the picker drawn on the screen; what is missing otherwise.
    std::string picker_ready(std::string const& title)
    {
        if (!settle([&] { return shell->has_window(PICK_WINDOW_LABEL); }))
            return "no picker window";
        std::string picking;
        if (!settle([&] {
                picking = script(PICK_WINDOW_LABEL, "document.body.classList.contains('picking')");
                return picking == "true";
            }))
            return "the page is not picking: " + picking;
        if (visible_window("^" + title + "$").empty())
            return "the picker is not on the screen";
        return {};
    }

    bool page_called(std::string const& call)
    {
        std::lock_guard lock(calls_lock);
        return std::find(page_calls.begin(), page_calls.end(), call) != page_calls.end();
    }

    std::string trace() const
    {
        auto file = *app.paths().app_config_dir() / "record-trace.log";
        return fs::exists(file) ? read_text(file) : std::string();
    }

    ScopedHome home;
    NoProxyEnv no_proxy;
    App app;
    std::shared_ptr<PickSlot> slot = std::make_shared<PickSlot>();
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    Platform::MemoryAssets pages;
    Platform::LayeredAssets assets { pages, Platform::interface_assets() };
    std::unique_ptr<Platform::GtkShell> shell;
    std::mutex calls_lock;
    std::vector<std::string> page_calls;
    static inline SuitePeer<FakeHttp> server;
};

} // namespace

TEST_F(PickLive, AConfirmedRegionAnswersItsPointsAndAPreviewOfThatSize)
{
    // Something to see through the picker: without a compositor the picker paints what lay below it. A clock all
    // red, hands and marks too: drawn through the Render extension xclock paints them black whatever the colour
    // options say, and the minute hand then covers the pixels read below for minutes of every hour.
    Clocks clocks;
    ASSERT_TRUE(clocks.add("300x300+0+0", { "-norender", "-bg", "red", "-fg", "red", "-hd", "red", "-hl", "red" }));
    ASSERT_FALSE(visible_window("^xclock$").empty());
    std::string seen;
    ASSERT_TRUE(settle([&] {
        auto part = screen_part({ .x = 150, .y = 150, .width = 1, .height = 1 });
        seen = part ? fmt::format("{:06x}", rgb_at(*part, 0, 0)) : part.error();
        return part && rgb_at(*part, 0, 0) == 0xff0000;
    })) << "the red clock is not on the screen: the last look saw "
        << seen
        << "; windows: " << command_output("xdotool search --onlyvisible --name . getwindowname %@ 2>&1").value_or("?");

    auto answer = start("shot_record_pick_region");
    ASSERT_EQ(picker_ready("选择录制区域"), std::string());
    ASSERT_TRUE(settle([&] {
        return command_output("xwininfo -name 选择录制区域 | grep -q 'geometry 1280x800+0+0'").has_value();
    })) << "the picker does not cover the monitor";
    // The page dims the picture beneath it: the red clock shows through, darker, neither black nor the page's own
    // white (a loaded machine may take seconds to draw the page).
    std::uint32_t shown = 0;
    auto dimmed
        = [&] { return (shown >> 16) > 120 && (shown >> 16) < 240 && (shown >> 8 & 0xff) + (shown & 0xff) < 60; };
    // maim runs beside the loop, which must keep turning for the page to draw.
    std::future<Result<Image>> looking;
    settle(
        [&] {
            if (looking.valid() && looking.wait_for(0ms) == std::future_status::ready) {
                auto part = looking.get();
                shown = part ? rgb_at(*part, 0, 0) : 0;
                if (dimmed())
                    return true;
            }
            if (!looking.valid())
                looking = std::async(
                    std::launch::async, [] { return screen_part({ .x = 150, .y = 150, .width = 1, .height = 1 }); });
            return false;
        },
        60s);
    if (looking.valid())
        looking.wait();
    EXPECT_TRUE(dimmed()) << std::hex << shown;

    auto confirmed = bridge.call("shot_record_pick_confirm", { { "x", 100 }, { "y", 80 }, { "w", 640 }, { "h", 360 } });
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(*confirmed, Json());
    ASSERT_TRUE(answered(answer));
    auto text = answer.get();
    auto result = Json::parse(text, nullptr, false);
    ASSERT_TRUE(result.is_object()) << text;
    EXPECT_EQ(result["rect"], "100,80,640,360");
    EXPECT_EQ(result["points"], "100,80,640,360");
    auto png = base64_decode_strict(result["png"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(read_png_header(*png), (PngSize { 640, 360 }));
    auto image = decode_image_bytes(*png, "png");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 640u);
    EXPECT_EQ(pick_files_left(), 0u);
    EXPECT_FALSE(shell->has_window(PICK_WINDOW_LABEL));
    // The preview was taken after the picker had gone: the red window undimmed.
    EXPECT_EQ(rgb_at(*image, 10, 10), 0xff0000u);
    // The refocus ran and found the web view; whether the window manager had made the window active by then
    // depends on the load (keys reaching the page are checked with Esc below).
    EXPECT_NE(trace().find("选区遮罩抢键盘：key="), std::string::npos) << trace();
    EXPECT_NE(trace().find("找到 webview=true"), std::string::npos) << trace();
}

TEST_F(PickLive, EscInThePickerAnswersNullAndTheKeyReachesThePage)
{
    auto answer = start("shot_record_pick_region");
    ASSERT_EQ(picker_ready("选择录制区域"), std::string());
    // A plain key first: the page sees it while the core only watches. Esc takes the same way to the page, but the
    // picker closes at once after it, so the page's reaction cannot be seen any more.
    {
        Script typing({ "xdotool key a" });
        ASSERT_TRUE(settle([&] { return typing.done(); }));
    }
    ASSERT_TRUE(
        settle([&] { return script(PICK_WINDOW_LABEL, "document.body.dataset.lastKey") == "\"a\""; }, PATIENCE));
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
    {
        Script escape({ "xdotool key Escape" });
        ASSERT_TRUE(answered(answer)) << "Esc did not end the pick";
    }
    EXPECT_EQ(answer.get(), "null");
    EXPECT_NE(trace().find("选区 Esc（原生监听）"), std::string::npos);
    EXPECT_NE(trace().find("选区没有结果（取消或通道断开）"), std::string::npos);
    EXPECT_TRUE(settle([&] { return !shell->has_window(PICK_WINDOW_LABEL); }));
}

TEST_F(PickLive, WindowModeListsTheClocksClippedAndNotThePicker)
{
    Clocks clocks;
    ASSERT_TRUE(clocks.add("200x200+1000+50"));
    ASSERT_TRUE(clocks.add("200x200+1180+300"));
    ASSERT_TRUE(settle([&] { return command_output("wmctrl -l | grep -c xclock | grep -qx 2").has_value(); }));

    auto answer = start("shot_record_pick_window");
    ASSERT_EQ(picker_ready("选择录制窗口"), std::string());
    // The page asked for the list itself.
    ASSERT_TRUE(settle([&] { return page_called("record-pick shot_record_pick_windows"); }, PATIENCE));
    auto asked = start("shot_record_pick_windows");
    ASSERT_TRUE(answered(asked));
    auto listed = Json::parse(asked.get(), nullptr, false);
    ASSERT_TRUE(listed.is_array()) << listed;
    std::vector<PickWindow> windows;
    for (auto const& entry : listed) {
        windows.push_back({ entry["x"], entry["y"], entry["w"], entry["h"], entry["title"], entry["app"] });
        EXPECT_NE(entry["title"], "选择录制窗口");
    }
    auto found = clocks_of(windows);
    ASSERT_EQ(found.size(), 2u) << listed.dump();
    // Which of the two clocks maps first (and so lies in front) is theirs to decide. The frame openbox draws around
    // each is part of the window.
    std::ranges::sort(found, {}, &PickWindow::x);
    auto const& whole = found[0];
    auto const& clipped = found[1];
    EXPECT_EQ(whole.x, 1000);
    EXPECT_EQ(whole.y, 50);
    EXPECT_GE(whole.w, 200);
    EXPECT_GE(whole.h, 200);
    EXPECT_EQ(whole.app, "XClock");
    EXPECT_EQ(clipped.x, 1180);
    EXPECT_EQ(clipped.w, 100);
    // The page shows the list once its own call has been answered, which a loaded machine may take a while to do.
    std::string shown;
    EXPECT_TRUE(settle(
        [&] {
            shown = script(PICK_WINDOW_LABEL, "document.body.dataset.windows");
            return shown == fmt::format("\"{}\"", listed.size());
        },
        PATIENCE))
        << shown;

    // A click on the whole clock chooses it.
    {
        Script click({ "xdotool mousemove 1100 150 click 1" });
        ASSERT_TRUE(answered(answer));
    }
    auto result = Json::parse(answer.get(), nullptr, false);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["points"], fmt::format("1000,50,{},{}", whole.w, whole.h));
    EXPECT_EQ(pick_files_left(), 0u);
}

TEST_F(PickLive, ASiteWindowSnapshotIsThePictureOfItsView)
{
    server->set_routes({ { "/page", html_page("<!DOCTYPE html><body style='background:#2060a0'><h1>site</h1>") } });
    auto opened = bridge.call("sites_open",
        { { "site", { { "id", "s1" }, { "label", "S" }, { "url", server->url("/page") }, { "account", 0 } } } });
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(settle([&] { return script("site-s1", "document.readyState") == "\"complete\""; }));
    auto size = shell->size("site-s1");
    ASSERT_TRUE(size);

    // A page that has loaded may not have been drawn yet: the snapshot then shows the view's own white.
    std::optional<Image> image;
    for (int round = 0; round < 40; ++round) {
        auto answer = start("sites_capture", { { "siteId", "s1" } });
        ASSERT_TRUE(answered(answer));
        auto text = answer.get();
        auto png = base64_decode_strict(Json::parse(text, nullptr, false).get<std::string>());
        ASSERT_TRUE(png) << text;
        auto decoded = decode_image_bytes(*png, "png");
        ASSERT_TRUE(decoded) << decoded.error();
        image = std::move(*decoded);
        if (rgb_at(*image, image->width - 5, image->height - 5) == 0x2060a0)
            break;
        settle([] { return false; }, 250ms);
    }
    EXPECT_EQ(image->width, size->width);
    EXPECT_EQ(image->height, size->height);
    EXPECT_EQ(rgb_at(*image, image->width - 5, image->height - 5), 0x2060a0u);

    // Closed while the engine works: the callback goes uncalled (the waiting command then answers
    // shot.snap.empty), or gets the engine's error.
    // The answer lives with the callback: one that comes after the wait gave up writes nowhere it should not.
    auto got = std::make_shared<std::optional<std::expected<std::string, Platform::SnapshotFailure>>>();
    ASSERT_TRUE(shell->snapshot_png("site-s1", [got](auto outcome) { *got = std::move(outcome); }));
    ASSERT_TRUE(shell->close("site-s1"));
    std::weak_ptr watch = got;
    ASSERT_TRUE(settle([&] { return got->has_value() || watch.use_count() == 1; }, PATIENCE));
    if (*got) {
        ASSERT_FALSE(**got);
        EXPECT_EQ((*got)->error().kind, Platform::SnapshotFailure::Kind::Failed);
    }
    // No window at all.
    auto none = start("sites_capture", { { "siteId", "s1" } });
    ASSERT_TRUE(answered(none));
    EXPECT_EQ(none.get(), "这个站点没有打开的窗口。先点「打开」把它显示出来，再截图。");
}

// ---- The window list without a window manager: the root window's children ----

namespace {

// A private display without a window manager for one test; DISPLAY points back at the shared one afterwards.
class BareDisplay {
public:
    BareDisplay()
        : m_previous(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
    {
        m_display.emplace(false, "1280x800x24");
    }
    ~BareDisplay()
    {
        m_display.reset();
        ::setenv("DISPLAY", m_previous.c_str(), 1);
    }
    bool ready() const { return m_display->ready(); }

private:
    std::string m_previous;
    std::optional<VirtualDisplay> m_display;
};

} // namespace

TEST(PickBareLive, TheRootWindowsChildrenGiveTheSameList)
{
    BareDisplay bare;
    ASSERT_TRUE(bare.ready()) << "Xvfb did not start";
    ASSERT_TRUE(command_output("command -v xclock")) << "xclock is not installed (x11-apps, scripts/deps/shot.txt)";
    Clocks clocks;
    ASSERT_TRUE(clocks.add("200x200+1000+50"));
    ASSERT_TRUE(clocks.add("200x200+1180+300"));
    RawWindow odd(300, 300, 120, 80, "caf\xe9 \xff", gone_pid());
    RawWindow nameless(500, 500, 100, 100, "", std::nullopt);
    RawWindow huge(-30000, -30000, 60000, 60000, "huge", std::nullopt);
    Platform::X11DesktopWindows source;
    auto monitor = Platform::MonitorInfo {};
    monitor.size = { 1280, 800 };
    std::vector<PickWindow> found;
    std::string seen;
    for (int round = 0; round < 100 && clocks_of(found).size() < 2; ++round) {
        auto windows = source.list();
        ASSERT_TRUE(windows) << windows.error();
        found = filter_pick_windows(*windows, monitor, ::getpid()).windows;
        seen.clear();
        for (auto const& window : *windows) {
            seen += fmt::format("[{} layer {} {}] ", window.title, window.layer.value_or(-1),
                window.bounds ? fmt::format(
                    "{},{} {}x{}", window.bounds->x, window.bounds->y, window.bounds->width, window.bounds->height)
                              : "no bounds");
        }
        std::this_thread::sleep_for(100ms);
    }
    auto listed = clocks_of(found);
    ASSERT_EQ(listed.size(), 2u) << seen;
    // Which of the two clocks maps first is theirs to decide.
    std::ranges::sort(listed, {}, &PickWindow::x);
    // Each with its one-pixel X border.
    EXPECT_EQ(listed[0], (PickWindow { 1000, 50, 202, 202, "xclock", "XClock" }));
    EXPECT_EQ(listed[1], (PickWindow { 1180, 300, 100, 202, "xclock", "XClock" }));
    // The odd ones: a title that is not UTF-8 read with U+FFFD, no application for a process that is gone, a window
    // larger than the screen clipped to it.
    std::vector<std::string> titles;
    for (auto const& window : found)
        titles.push_back(window.title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "caf\xef\xbf\xbd \xef\xbf\xbd"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), ""), titles.end());
    for (auto const& window : found) {
        if (window.title == "huge") {
            EXPECT_EQ(window, (PickWindow { 0, 0, 1280, 800, "huge", "" }));
        }
        if (window.title.starts_with("caf")) {
            EXPECT_EQ(window.app, "");
        }
    }
}

// Other programs' windows by the hundred, each named with 100 KiB: the list keeps the frontmost and reads each title
// only to its bound, cut between characters.
TEST(PickBareLive, TitlesAndTheWindowCountAreBounded)
{
    BareDisplay bare;
    ASSERT_TRUE(bare.ready()) << "Xvfb did not start";
    ::Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Atom const net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom const utf8 = XInternAtom(display, "UTF8_STRING", False);
    // "中" (three bytes) across the bound, then a long tail.
    std::string title
        = std::string(Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES - 1, 'a') + "中" + std::string(100 << 10, 'b');
    std::size_t const count = Platform::DESKTOP_WINDOWS_MAX + 100;
    for (std::size_t index = 0; index < count; ++index) {
        auto window = XCreateSimpleWindow(display, DefaultRootWindow(display), int(index % 100) * 10,
            int(index / 100) * 10, 200, 200, 0, 0, 0x808080);
        XChangeProperty(display, window, net_wm_name, utf8, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(title.data()), static_cast<int>(title.size()));
        XMapWindow(display, window);
    }
    XSync(display, False);

    Platform::X11DesktopWindows source;
    auto windows = source.list();
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(windows->size(), Platform::DESKTOP_WINDOWS_MAX);
    std::size_t answer_bytes = 0;
    for (auto const& window : *windows) {
        EXPECT_EQ(window.title, std::string(Platform::DESKTOP_WINDOW_TEXT_MAX_BYTES - 1, 'a'));
        answer_bytes += window.title.size();
    }
    auto monitor = Platform::MonitorInfo {};
    monitor.size = { 1280, 800 };
    auto picked = filter_pick_windows(*windows, monitor, ::getpid()).windows;
    EXPECT_LE(picked.size(), Platform::DESKTOP_WINDOWS_MAX);
    EXPECT_LT(answer_bytes, std::size_t(1) << 20);
    XCloseDisplay(display);
}
