// Screenshots on a private Xvfb with openbox: maim against known screen content, a selection dragged with xdotool,
// the global hot key through the real shell (keybinder), and the clipboard read back with xclip. Screen recordings
// with ffmpeg, read back with ffprobe: the area frame, the floating bar, Esc, and a recorder whose starter dies.
#include "common/Crypto.h"
#include "common/Json.h"
#include "image/Image.h"
#include "lib/Capture.h"
#include "lib/RunApp.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "platform/Assets.h"
#include "platform/GtkClipboard.h"
#include "platform/GtkShell.h"
#include "shell/ShellTestSupport.h"
#include "shell/TestGtkShell.h"
#include "shot/Commands.h"
#include "shot/ScreenPixels.h"
#include "shot/Shot.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

VirtualDisplay& display()
{
    static VirtualDisplay instance(true, "1280x800x24");
    return instance;
}

// True once another client (the selection tool) holds both the pointer and the keyboard: our own grab then fails
// with AlreadyGrabbed. A grab of ours that succeeds is let go at once.
bool input_grabbed_elsewhere()
{
    Display* control = XOpenDisplay(nullptr);
    if (!control)
        return false;
    Window root = DefaultRootWindow(control);
    int pointer
        = XGrabPointer(control, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (pointer == GrabSuccess)
        XUngrabPointer(control, CurrentTime);
    int keyboard = XGrabKeyboard(control, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (keyboard == GrabSuccess)
        XUngrabKeyboard(control, CurrentTime);
    XCloseDisplay(control);
    return pointer == AlreadyGrabbed && keyboard == AlreadyGrabbed;
}

// Plays the gesture whenever the selection tool holds the input, until the capture answers (60 seconds at most):
// the tool may start reading events a moment after its grab, and a gesture it never saw would leave it waiting for
// ever, so one that brings no answer within two seconds is played again.
template<typename Value>
bool answered_after_gesture(std::future<Value>& capture, std::vector<std::string> const& gesture)
{
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (input_grabbed_elsewhere()) {
            Script script(gesture);
        }
        if (capture.wait_for(2s) == std::future_status::ready)
            return true;
    }
    return false;
}

// A window of one plain colour without decorations at a fixed place, drawn by the X server itself; it notes the
// pointer presses it receives.
class ColourWindow {
public:
    ColourWindow(int x, int y, unsigned width, unsigned height, unsigned long rgb)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return;
        auto root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, x, y, width, height, 0, 0, rgb);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        XChangeWindowAttributes(m_display, m_window, CWOverrideRedirect, &attributes);
        XSelectInput(m_display, m_window, ButtonPressMask);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
    }
    // The root positions of the presses received so far.
    std::vector<std::pair<int, int>> presses()
    {
        std::vector<std::pair<int, int>> out;
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ButtonPress)
                out.emplace_back(event.xbutton.x_root, event.xbutton.y_root);
        }
        return out;
    }
    ~ColourWindow()
    {
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }
    bool ready() const { return m_display != nullptr; }

private:
    ::Display* m_display { nullptr };
    ::Window m_window { 0 };
};

Result<Image> decode_png_text(std::string const& base64)
{
    auto bytes = TRY(base64_decode_strict(base64));
    return decode_image_bytes(bytes, "png");
}

class ShotLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(display().ready()) << "Xvfb with openbox did not start";
        ASSERT_TRUE(command_output("command -v maim")) << "maim is not installed (scripts/deps/shot.txt)";
        auto state = std::make_shared<ShotState>();
        state->hide_pause = 0ms;
        app.manage(state);
        app.manage(std::make_shared<Recording>());
        set_capture_in_progress(false);
    }

    ScopedHome home;
    App app;
};

} // namespace

TEST_F(ShotLive, ARegionShotHoldsTheScreenContent)
{
    ColourWindow red(100, 80, 320, 200, 0xff0000);
    ColourWindow blue(420, 80, 100, 200, 0x0000ff);
    ASSERT_TRUE(red.ready() && blue.ready());
    std::this_thread::sleep_for(200ms);
    Platform::MaimCapture maim;
    TempDir folder;
    auto file = folder / "region.png";
    write_text(file, "");
    // Half of it red, the right quarter blue.
    auto ended = maim.region(file, { .x = 270, .y = 100, .width = 200, .height = 100 });
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->success()) << ended->code;
    auto image = decode_image_file(file);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 200u);
    EXPECT_EQ(image->height, 100u);
    auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        auto const* pixel = image->at(x, y);
        return (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
    };
    EXPECT_EQ(rgb(0, 0), 0xff0000);
    EXPECT_EQ(rgb(149, 99), 0xff0000);
    EXPECT_EQ(rgb(150, 0), 0x0000ff);
    EXPECT_EQ(rgb(199, 99), 0x0000ff);
}

TEST_F(ShotLive, ADraggedSelectionIsTheImageAndEscapeCancels)
{
    app.manage<Platform::ScreenCapture>(std::make_shared<Platform::MaimCapture>());
    ColourWindow green(0, 0, 1280, 800, 0x00ff00);
    ASSERT_TRUE(green.ready());
    {
        auto capture = std::async(std::launch::async, [&] { return shot_capture_run(app); });
        // The drag pauses between its steps as a hand would.
        ASSERT_TRUE(answered_after_gesture(capture,
            { "xdotool mousemove 100 100", "sleep 100", "xdotool mousedown 1", "sleep 100", "xdotool mousemove 200 180",
                "sleep 100", "xdotool mousemove 340 260", "sleep 100", "xdotool mouseup 1" }));
        auto answer = capture.get();
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_TRUE(*answer) << "no image";
        auto image = decode_png_text(**answer);
        ASSERT_TRUE(image) << image.error();
        EXPECT_NEAR(image->width, 240, 1);
        EXPECT_NEAR(image->height, 160, 1);
        EXPECT_EQ(image->at(image->width / 2, image->height / 2)[1], 0xff);
    }
    {
        auto capture = std::async(std::launch::async, [&] { return shot_capture_run(app); });
        ASSERT_TRUE(answered_after_gesture(capture, { "xdotool key Escape" }));
        auto answer = capture.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(*answer);
    }
    EXPECT_FALSE(capture_in_progress());
}

class ShotShellLive : public ShotLive {
protected:
    void SetUp() override
    {
        ShotLive::SetUp();
        // Without a bus of the test's own nothing can show a tray, and GLib starts no bus on the private display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.value_or("unix:path=/nonexistent/quill-test-bus").c_str(), 1);
        auto created = make_test_gtk_shell(app, assets);
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
        app.set_shell(shell.get());
        features = { shot_feature() };
        app.manage(std::make_shared<ShortcutPresses>(
            ShortcutPresses { [this](Platform::Shortcut key) { on_global_shortcut(app, features, key, true); } }));
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard lock(events_lock);
            events.emplace_back(std::string(event), payload);
        });
        // The private display repeats no keys, so a slow release is no second press.
        Display* control = XOpenDisplay(nullptr);
        ASSERT_TRUE(control);
        XAutoRepeatOff(control);
        XCloseDisplay(control);
    }

    void TearDown() override
    {
        if (shell)
            (void)shell->unregister_all_shortcuts();
        app.set_shell(nullptr);
        shell.reset();
    }

    bool settle(std::function<bool()> const& done, std::chrono::milliseconds timeout = PATIENCE)
    {
        return shell->run_until(done, timeout);
    }

    // Runs `work` inside the main loop, as the shell runs a synchronous command, and waits for it.
    Result<void> in_main_loop(std::function<Result<void>()> work)
    {
        std::optional<Result<void>> outcome;
        shell->post([&] { outcome = work(); });
        if (!settle([&] { return outcome.has_value(); }))
            return fail("the main loop did not run the work");
        return *outcome;
    }

    std::size_t event_count()
    {
        std::lock_guard lock(events_lock);
        return events.size();
    }

    std::optional<std::string> bus_address;
    Platform::MemoryAssets pages;
    Platform::LayeredAssets assets { pages, Platform::interface_assets() };
    std::unique_ptr<Platform::GtkShell> shell;
    FeatureList features;
    std::mutex events_lock;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ShotShellLive, TheDefaultHotKeyTakesOneScreenshotAtATime)
{
    // The tool stays open a while, so a second press lands during the capture.
    auto capture = std::make_shared<Platform::ScriptedCapture>(
        Platform::ScriptedCapture::Script { .bytes = "\x89PNG hot key", .delay = 1500ms });
    app.manage<Platform::ScreenCapture>(capture);
    std::promise<void> bound;
    std::thread binding([&] {
        bind_shot_hotkey_at_start(app);
        bound.set_value();
    });
    auto bound_future = bound.get_future();
    ASSERT_TRUE(settle([&] { return bound_future.wait_for(0ms) == std::future_status::ready; }));
    binding.join();
    {
        Script press({ "xdotool key ctrl+shift+a", "sleep 400", "xdotool key ctrl+shift+a" });
        ASSERT_TRUE(settle([&] { return press.done() && event_count() >= 1; })) << "no event";
        EXPECT_FALSE(press.failed());
    }
    settle([] { return false; }, 500ms);
    std::lock_guard lock(events_lock);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "shot://ready");
    EXPECT_EQ(events[0].second, Json(base64_encode("\x89PNG hot key")));
    EXPECT_EQ(capture->calls().size(), 1u);
}

TEST_F(ShotShellLive, CopiedImagesAndTextsReachOtherApplications)
{
    Platform::GtkTextClipboard clipboard([this](std::function<void()> work) { return shell->post(std::move(work)); });
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(5000, '\x07') + "end";
    // As the synchronous command does: on the main thread.
    auto copied = in_main_loop([&] { return shot_copy(clipboard, base64_encode(png)); });
    ASSERT_TRUE(copied) << copied.error();
    auto read_png
        = std::async(std::launch::async, [] { return command_output("xclip -selection clipboard -t image/png -o"); });
    ASSERT_TRUE(settle([&] { return read_png.wait_for(0ms) == std::future_status::ready; }));
    auto read_back = read_png.get();
    ASSERT_TRUE(read_back) << "xclip could not read image/png";
    EXPECT_EQ(*read_back, png);

    auto copied_text = in_main_loop([&] { return shot_copy_text(clipboard, "识别的文字 text"); });
    ASSERT_TRUE(copied_text) << copied_text.error();
    auto read_text_back
        = std::async(std::launch::async, [] { return command_output("xclip -selection clipboard -o"); });
    ASSERT_TRUE(settle([&] { return read_text_back.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(read_text_back.get().value_or(""), "识别的文字 text");
}

// ---- Screen recording with the real recorder (ffmpeg) and the real shell, no tray host ----

namespace {

// ffprobe's reading of a movie: "codec_name", "width", "height", "duration".
std::map<std::string, std::string> probe_movie(std::string const& file)
{
    std::map<std::string, std::string> fields;
    auto text = command_output(fmt::format("ffprobe -v error -select_streams v:0 -show_entries "
                                           "stream=codec_name,width,height -show_entries format=duration -of "
                                           "default=noprint_wrappers=1 '{}'",
        file));
    if (!text)
        return fields;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (auto equals = line.find('='); equals != std::string_view::npos)
            fields[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return fields;
}

class RecordLive : public ShotShellLive {
protected:
    void SetUp() override
    {
        ShotShellLive::SetUp();
        ASSERT_TRUE(command_output("command -v ffmpeg && command -v ffprobe"))
            << "ffmpeg or ffprobe is not installed (scripts/deps/shot.txt)";
        // The bar's page: a plain one, so the test does not wait for the whole interface.
        pages.add("/index.html", "<!DOCTYPE html><html><body style=\"background:#333\"></body></html>");
        auto state = app.state<ShotState>();
        state->record_audio_input = { "-f", "lavfi", "-i", "anullsrc" };
        app.manage<Platform::ScreenCapture>(std::make_shared<Platform::MaimCapture>());
        // The stop that the tray, Esc and the exit share.
        register_shot_states(app);
    }

    void TearDown() override
    {
        // A test that failed half-way leaves no recorder running.
        if (running.valid()) {
            (void)record_stop(app);
            settle([&] { return running.wait_for(0ms) == std::future_status::ready; });
        }
        ShotShellLive::TearDown();
    }

    // Starts a recording on a thread of its own, as the runtime runs the asynchronous command.
    std::future<Result<std::optional<std::string>>>& start(RecordOptions options)
    {
        running = std::async(std::launch::async, [this, options] { return shot_record_interactive(app, options); });
        return running;
    }

    // Until the recorder runs and its movie has its first bytes (a loaded machine may take seconds to get there).
    bool recorder_running()
    {
        auto recording = app.state<Recording>();
        auto folder = *screenshot_dir(app.paths());
        return settle(
            [&] {
                {
                    std::lock_guard lock(recording->lock);
                    if (!recording->process)
                        return false;
                }
                std::error_code error;
                for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
                    std::error_code size_error;
                    if (std::filesystem::file_size(entry.path(), size_error) > 0 && !size_error)
                        return true;
                }
                return false;
            },
            60s);
    }

    template<typename Value>
    bool answered(std::future<Value>& future, std::chrono::milliseconds timeout = PATIENCE)
    {
        return settle([&] { return future.wait_for(0ms) == std::future_status::ready; }, timeout);
    }

    // Turns the loop for `duration` (the recording goes on meanwhile).
    void pass(std::chrono::milliseconds duration)
    {
        settle([] { return false; }, duration);
    }

    // Until the window's page has loaded (its document complete).
    bool page_loaded(std::string const& label)
    {
        // Answers may arrive after this function returned: they land in shared state, never on its stack.
        struct Asking {
            bool pending { false };
            bool complete { false };
        };
        auto asking = std::make_shared<Asking>();
        return settle([&] {
            if (!asking->pending && !asking->complete) {
                asking->pending = true;
                auto asked = shell->evaluate_script(label, "document.readyState", [asking](Result<std::string> value) {
                    asking->pending = false;
                    asking->complete = value && *value == "\"complete\"";
                });
                if (!asked)
                    asking->pending = false;
            }
            return asking->complete;
        });
    }

    std::future<Result<std::optional<std::string>>> running;
};

} // namespace

TEST_F(RecordLive, ARegionRecordingIsFramedClickThroughAndStoppedByTheCommand)
{
    ColourWindow backdrop(0, 0, 1280, 800, 0x2060a0);
    ASSERT_TRUE(backdrop.ready());
    auto& recording = start({ .region = "100,100,400,300", .mode = "region", .avoid = "100,100,400,300" });
    ASSERT_TRUE(recorder_running());
    auto const started = std::chrono::steady_clock::now();

    // The floating bar (no tray host here) at the top centre, clear of the region.
    ASSERT_TRUE(settle([&] { return shell->has_window(RECORD_BAR_LABEL); }));
    ASSERT_FALSE(visible_window("^录制中$").empty()) << "the bar never showed";
    ASSERT_TRUE(settle(
        [&] {
            auto position = shell->position(RECORD_BAR_LABEL);
            return position && std::abs(position->x - 520) <= 2 && std::abs(position->y - 12) <= 2;
        },
        PATIENCE))
        << "the bar is not at (520,12)";

    // The frame 4 pixels outside the region, and the region itself as it was.
    ASSERT_TRUE(settle([&] { return shell->has_window(RECORD_FRAME_LABEL); }));
    ASSERT_TRUE(settle([&] {
        return command_output("xwininfo -name 录制范围 | grep -q 'geometry 408x308+96+96'").has_value();
    })) << "the frame is not at 96,96 with 408 × 308";
    // On screen: the red ring in the 4 pixels around the region, the region and what lies beyond as they were; as
    // soon as the frame shows, and again once its page has loaded and drawn.
    auto expect_ring_around_unchanged_region = [&](char const* when) {
        struct Point {
            int x, y;
            std::uint32_t rgb;
        };
        Point const points[] = {
            { 96, 96, 0xe11d48 }, // the ring's corners
            { 503, 403, 0xe11d48 },
            { 300, 97, 0xe11d48 }, // its top, bottom, left and right bands
            { 300, 402, 0xe11d48 },
            { 97, 250, 0xe11d48 },
            { 502, 250, 0xe11d48 },
            { 100, 100, 0x2060a0 }, // the region's corners and inside
            { 499, 399, 0x2060a0 },
            { 300, 250, 0x2060a0 },
            { 95, 250, 0x2060a0 }, // beyond the ring
            { 300, 404, 0x2060a0 },
        };
        auto shown = screen_part({ .x = 90, .y = 90, .width = 420, .height = 320 });
        ASSERT_TRUE(shown) << shown.error();
        for (auto const& point : points)
            EXPECT_EQ(rgb_at(*shown, point.x - 90, point.y - 90), point.rgb)
                << when << ": at (" << point.x << "," << point.y << ")";
    };
    expect_ring_around_unchanged_region("at once");

    // Clicks on the ring and inside it reach the window below.
    (void)backdrop.presses();
    {
        Script clicks({ "xdotool mousemove 98 200 click 1", "xdotool mousemove 300 250 click 1" });
        ASSERT_TRUE(settle([&] { return clicks.done(); }));
        EXPECT_FALSE(clicks.failed());
    }
    auto presses = backdrop.presses();
    EXPECT_EQ(presses, (std::vector<std::pair<int, int>> { { 98, 200 }, { 300, 250 } }));

    ASSERT_TRUE(page_loaded(RECORD_FRAME_LABEL)) << "the frame's page did not load";
    pass(300ms);
    expect_ring_around_unchanged_region("after the page loaded");

    pass(std::chrono::duration_cast<std::chrono::milliseconds>(2s - (std::chrono::steady_clock::now() - started)));
    EXPECT_TRUE(in_main_loop([&] { return record_stop(app); }));
    ASSERT_TRUE(answered(recording));
    auto answer = recording.get();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(*answer) << "nothing kept";
    auto movie = probe_movie(**answer);
    EXPECT_EQ(movie["codec_name"], "h264");
    EXPECT_EQ(movie["width"], "400");
    EXPECT_EQ(movie["height"], "300");
    // The movie holds the frames of the time it was left running; that the stop ended it is the command's answer
    // with a whole movie (how long a busy machine took to start and stop ffmpeg is no verdict).
    double seconds = std::strtod(movie["duration"].c_str(), nullptr);
    EXPECT_GT(seconds, 1.2);
    EXPECT_EQ(app.state<Recording>()->last_file, std::filesystem::path(**answer));
    // The controls are gone.
    EXPECT_TRUE(settle([&] { return !shell->has_window(RECORD_BAR_LABEL) && !shell->has_window(RECORD_FRAME_LABEL); }));
    std::filesystem::remove(**answer);
}

TEST_F(RecordLive, EscStopsAFullScreenRecordingAndASecondOneIsBusy)
{
    auto& recording = start({});
    ASSERT_TRUE(recorder_running());
    ASSERT_TRUE(settle([&] { return shell->has_window(RECORD_BAR_LABEL); }));
    auto busy = shot_record_interactive(app, {});
    EXPECT_EQ(busy.error(), "已经有一段录屏在进行中。先在系统工具栏里点停止，或点「手动终止」。");
    pass(1200ms);
    {
        Script escape({ "xdotool key Escape" });
        ASSERT_TRUE(answered(recording)) << "Esc did not stop the recording";
    }
    auto answer = recording.get();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(*answer);
    {
        std::lock_guard lock(events_lock);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "shot://record-stop");
    }
    auto movie = probe_movie(**answer);
    EXPECT_EQ(movie["codec_name"], "h264");
    EXPECT_EQ(movie["width"], "1280");
    EXPECT_EQ(movie["height"], "800");
    EXPECT_TRUE(settle([&] { return !shell->has_window(RECORD_BAR_LABEL); }));
    std::filesystem::remove(**answer);
}

TEST_F(ShotLive, ARecorderWhoseStarterDiesFinishesItsMovieWithinTwoSeconds)
{
    TempDir folder;
    auto file = folder / "orphan.mov";
    Child starter;
    ASSERT_TRUE(starter.start({ RECORD_ORPHAN_HELPER, file.string() }));
    ASSERT_TRUE(starter.wait_for("recorder ", PATIENCE)) << starter.output();
    auto const& said = starter.output();
    pid_t recorder = process_at_or_below(std::atoi(said.substr(said.find("recorder ") + 9).c_str()), "ffmpeg");
    ASSERT_GT(recorder, 0) << said;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, recorder, 0));
    ASSERT_GE(pidfd, 0);
    // Until the movie has its first bytes (a loaded machine may take seconds), then two and a half seconds more.
    for (int round = 0; round < 600; ++round) {
        std::error_code error;
        if (std::filesystem::file_size(file, error) > 0 && !error)
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2500ms);
    ::kill(starter.pid(), SIGKILL);
    // The recorder ends with its starter (after finishing the movie, which a busy machine may take a while over).
    pollfd ended { .fd = pidfd, .events = POLLIN, .revents = 0 };
    EXPECT_EQ(::poll(&ended, 1, 120'000), 1) << "the recorder outlived its starter";
    ::close(pidfd);
    // A whole movie: ffmpeg finished it (one SIGINT), rather than abandoning its end (a second one).
    auto movie = probe_movie(file.string());
    EXPECT_EQ(movie["codec_name"], "h264") << starter.output();
    EXPECT_EQ(movie["width"], "320");
    EXPECT_EQ(movie["height"], "240");
    EXPECT_GT(std::strtod(movie["duration"].c_str(), nullptr), 2.0);
}

// ---- The capsule, seen by a StatusNotifier host on a session bus of the test's own ----

namespace {

class RecordTray : public RecordLive {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ready()) << "the tray host did not start: " << host.output();
        bus_address = host.address();
        RecordLive::SetUp();
    }

    void TearDown() override
    {
        RecordLive::TearDown();
        // The bus ends with the host: a connection to it still open would end this program as it closes.
        if (auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }

    // The registered item: its bus name and object path.
    std::optional<std::pair<std::string, std::string>> item() { return host.wait_item(turning()); }

    bool run_client(std::vector<std::string> const& arguments) { return host.run_client(arguments, turning()); }

    TrayHostBus::Settle turning()
    {
        return [this](std::function<bool()> const& done) { return settle(done); };
    }

    // The item's properties as the host reads them; null once the item no longer answers; an error text when the
    // host could not ask.
    Result<Json> properties(std::pair<std::string, std::string> const& at)
    {
        auto out = host.folder() / "properties";
        std::filesystem::remove(out);
        if (!run_client({ "properties", at.first, at.second, out.string() }))
            return fail("the host could not read the item's properties: " + host.output());
        auto text = read_text(out);
        if (text == "gone")
            return Json();
        return parse_json_strict(text);
    }

    // The first arguments of the item's signals of that name the host has heard, in order.
    std::vector<std::string> heard(std::string_view signal)
    {
        std::vector<std::string> found;
        std::istringstream lines(read_text(host.folder() / "items.signals"));
        for (std::string line; std::getline(lines, line);) {
            auto tab = line.find('\t');
            if (tab != std::string::npos && line.substr(0, tab) == signal)
                found.push_back(line.substr(tab + 1));
        }
        return found;
    }

    TrayHostBus host;
};

} // namespace

TEST_F(RecordTray, TheCapsuleShowsItsDotTicksAndStopsTheRecordingFromItsMenu)
{
    auto& recording = start({ .region = "100,100,320,240", .mode = "region" });
    ASSERT_TRUE(recorder_running());
    auto at = item();
    ASSERT_TRUE(at) << "no item registered with the host: " << host.output();

    auto shown = properties(*at);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(shown->is_object()) << shown->dump();
    EXPECT_EQ(shown->value("Id", ""), CAPSULE_ID);
    EXPECT_EQ(shown->value("Status", ""), "Active");
    EXPECT_EQ(shown->value("Title", ""), "正在录屏 · 左键点一下停止，右键出菜单（Esc 也可以）");
    EXPECT_TRUE(shown->value("XAyatanaLabel", "").starts_with("录制中 00:0")) << shown->dump();
    // The dot the host shows: the file its icon name and theme path name.
    auto icon = decode_image_file(
        std::filesystem::path(shown->value("IconThemePath", "")) / (shown->value("IconName", "") + ".png"));
    ASSERT_TRUE(icon) << icon.error() << " " << shown->dump();
    ASSERT_EQ(icon->width, 18u);
    ASSERT_EQ(icon->height, 18u);
    ASSERT_EQ(icon->channels, 4u);
    auto rgba = [&](std::uint32_t x, std::uint32_t y) {
        auto const* pixel = icon->at(x, y);
        return std::vector<int> { pixel[0], pixel[1], pixel[2], pixel[3] };
    };
    EXPECT_EQ(rgba(9, 9), (std::vector<int> { 225, 29, 72, 255 }));
    EXPECT_EQ(rgba(0, 0)[3], 0);
    EXPECT_EQ(rgba(17, 17)[3], 0);

    // The title ticks: the host hears the label change with the seconds passed. A busy machine may skip a second
    // (the label shows the time passed, not a count of ticks), so only the order and the form are checked.
    auto seconds_heard = [&] {
        std::vector<int> seconds;
        for (auto const& label : heard("XAyatanaNewLabel")) {
            int minutes = 0, rest = 0;
            if (std::sscanf(label.c_str(), "录制中 %2d:%2d", &minutes, &rest) == 2)
                seconds.push_back(minutes * 60 + rest);
        }
        return seconds;
    };
    ASSERT_TRUE(settle([&] {
        auto seconds = seconds_heard();
        return std::count_if(seconds.begin(), seconds.end(), [](int second) { return second > 0; }) >= 2;
    })) << read_text(host.folder() / "items.signals");
    auto seconds = seconds_heard();
    EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << read_text(host.folder() / "items.signals");

    // The menu, and no floating bar beside the capsule.
    EXPECT_EQ(host.menu_labels(*at, turning()), (std::vector<std::string> { "停止录制（Esc）", "打开录屏面板" }));
    EXPECT_FALSE(shell->has_window(RECORD_BAR_LABEL));

    ASSERT_TRUE(run_client({ "click", at->first, at->second, "停止录制（Esc）" }));
    ASSERT_TRUE(answered(recording)) << "the menu's stop did not end the recording";
    auto answer = recording.get();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(*answer) << "nothing kept";
    EXPECT_EQ(probe_movie(**answer)["codec_name"], "h264");
    std::filesystem::remove(**answer);
    {
        std::lock_guard lock(events_lock);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "shot://record-stop");
    }
    auto trace = read_text(*app.paths().app_config_dir() / "record-trace.log");
    EXPECT_TRUE(lines_in_order(
        trace, { "菜单栏胶囊已创建（这条不会进画面，也不会挡住任何窗口）", "菜单栏胶囊菜单：已请求停止录制" }))
        << trace;

    // The item goes away.
    ASSERT_TRUE(settle([&] {
        auto now = properties(*at);
        return now && now->is_null();
    })) << "the item still answers";
    EXPECT_FALSE(shell->has_tray(CAPSULE_ID));
}
