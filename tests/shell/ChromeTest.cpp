// The desktop chrome on the headless shell: tray and interface language, the close policy and window drag.
#include "common/UiLanguage.h"
#include "lib/AppSetup.h"
#include "lib/Capture.h"
#include "lib/ShellContext.h"
#include "lib/ShellGlue.h"
#include "lib/States.h"
#include "lib/Trace.h"
#include "pet/Commands.h"
#include "platform/HeadlessShell.h"
#include "shell/ClosePolicy.h"
#include "shell/Commands.h"
#include "shell/Tray.h"
#include "storage/MailState.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Handed to the base fixture because it wants registration functions; the commands under test go
// into chrome_registry instead.
void no_commands(CommandRegistry&) { }

// Builds the chrome and pet features on a headless shell with the main window already created. No
// tray exists yet: a test that needs one calls make_tray(), because without it the close button is
// not intercepted.
class Chrome : public CommandFixture {
protected:
    Chrome()
        : CommandFixture({ no_commands })
    {
    }

    void SetUp() override
    {
        CommandFixture::SetUp();
        // The language, the capture flag and the annotation deadline are set through free
        // functions that take no app, so a value left by one test would reach the next. TearDown
        // resets the same three.
        set_ui_english(false);
        set_capture_in_progress(false);
        set_annotation_deadline(std::nullopt);
        // The app and the fixture share these state objects: a test that sets
        // shell_state->quitting or recording->stop_from_tray changes what the handlers see.
        app.manage(shell_state);
        app.manage(std::make_shared<PetState>());
        app.manage(recording);
        ChromeOptions options;
        // A short period and limit keep the drag tests quick. The limit also bounds the drag whose
        // button is never released, and that test checks for the same 200 ms.
        options.drag.period = 1ms;
        options.drag.limit = 200ms;
        FeatureList features { chrome_feature(options), pet_feature() };
        register_feature_commands(chrome_registry, features);
        app.set_window_definitions({ main_window_definition() });
        ShellRouting routing;
        routing.window_events = window_events_of(features);
        attach_shell(app, shell, chrome_registry, std::move(routing));
        // Window work is done on the shell's main thread. A failed ASSERT inside the lambda leaves
        // only the lambda, so the failure is recorded but SetUp runs on to its end.
        shell.run_on_main([&] { ASSERT_TRUE(shell.create_window(main_window_definition())); });
    }

    void TearDown() override
    {
        set_ui_english(false);
        set_capture_in_progress(false);
        set_annotation_deadline(std::nullopt);
    }

    // Calls a command as the page in the window or view `label` would, and blocks until it has
    // answered. The pair holds success and the answer: JSON text such as "null" when the call
    // succeeds, or the error message when it fails.
    std::pair<bool, std::string> call_from(std::string label, std::string name, Json arguments = Json::object())
    {
        return shell.call_from_page(std::move(label), std::move(name), arguments.dump()).get();
    }

    void make_tray()
    {
        // Failing here returns from the lambda only, so the tray_ready check below is what stops
        // this helper. The close policy tests depend on that flag.
        shell.run_on_main([&] { ASSERT_TRUE(create_tray(app)); });
        ASSERT_TRUE(shell_state->tray_ready);
    }

    // Dereferences the tray without a check, so make_tray() must have succeeded first.
    std::vector<std::string> tray_labels() const
    {
        std::vector<std::string> out;
        // Kept in a variable: a loop over a member of the temporary would outlive it.
        auto const tray = shell.tray();
        for (auto const& item : tray->menu)
            out.push_back(item.label);
        return out;
    }

    void minimise_main()
    {
        shell.run_on_main([&] { ASSERT_TRUE(shell.minimise("main")); });
    }

    // Returns the whole log so far, including lines from earlier closes in the same test, so
    // callers search for a line instead of comparing the full text.
    std::string trace_text() { return read_text(*trace_log_path(app.paths())); }

    ScopedHome home;
    std::shared_ptr<ShellState> shell_state { std::make_shared<ShellState>() };
    std::shared_ptr<Recording> recording { std::make_shared<Recording>() };
    CommandRegistry chrome_registry;
    Platform::HeadlessShell shell;
};

} // namespace

// Surrounding blanks, including the ideographic space U+3000, and letter case are ignored; then
// the first two letters decide. That is why "eng" and "english" count although they are not locale
// codes.
TEST(UiLocale, EnglishOnlyForLocalesThatBeginWithEn)
{
    for (auto locale : { "en", "EN", " en-US ", "eng", "english", "\u3000En\u3000", "en_GB.UTF-8" })
        EXPECT_TRUE(locale_is_english(locale)) << locale;
    // These cover input that is empty or too short, a blank between the two letters, bytes that
    // are not valid UTF-8, and a first letter that only resembles "e".
    for (auto locale : { "", "e", "zh-CN", "zh-Hans", "fr", " E N", "\xff\xfe", "ém" })
        EXPECT_FALSE(locale_is_english(locale)) << locale;
}

TEST_F(Chrome, LocaleRetitlesTheWindowsThatExistAndRebuildsTheTrayMenu)
{
    make_tray();
    EXPECT_EQ(tray_labels(), (std::vector<std::string> { "显示主窗口", "桌面宠物", "停止录制", "退出" }));
    ASSERT_EQ(call_from("main", "pet_show").first, true);

    // The padded value shows that the command trims as well. "null" is the JSON answer of a
    // command that has nothing to return.
    EXPECT_EQ(call_from("main", "set_ui_locale", { { "locale", " en-US " } }), std::pair(true, std::string("null")));
    EXPECT_TRUE(ui_english());
    EXPECT_EQ(tray_labels(), (std::vector<std::string> { "Show Window", "Desktop Pet", "Stop Recording", "Quit" }));
    EXPECT_EQ(shell.window_state("main")->title, "velmorune Workbench");
    EXPECT_EQ(shell.window_state("pet")->title, "Desktop Pet");
    // The bubble was not there to retitle; built now, it takes the language of the moment.
    ASSERT_EQ(call_from("main", "pet_chat_toggle").first, true);
    EXPECT_EQ(shell.window_state("pet-chat")->title, "AI Assistant");

    EXPECT_EQ(call_from("main", "set_ui_locale", { { "locale", "zh-Hans" } }), std::pair(true, std::string("null")));
    EXPECT_FALSE(ui_english());
    EXPECT_EQ(tray_labels(), (std::vector<std::string> { "显示主窗口", "桌面宠物", "停止录制", "退出" }));
    EXPECT_EQ(shell.window_state("main")->title, "velmorune工作台");
    EXPECT_EQ(shell.window_state("pet")->title, "桌面宠物");
    // The bubble exists by now, so this time it is retitled along with the other windows.
    EXPECT_EQ(shell.window_state("pet-chat")->title, "AI 助手");
    // A locale that is not a string makes the call fail.
    EXPECT_EQ(call_from("main", "set_ui_locale", { { "locale", 5 } }).first, false);
}

TEST_F(Chrome, TrayCarriesItsIdTooltipAndA40PixelIcon)
{
    make_tray();
    auto tray = shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "shell:tray");
    EXPECT_EQ(tray->tooltip, "velmorune");
    auto const& png = tray->icon_png;
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads a big-endian 32-bit number, as PNG stores them: the bytes 00 00 00 28 give 40. Each
    // char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
    // spread its sign into the higher bits.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16)
            | (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // After the 8-byte signature come the IHDR chunk's length and type, 4 bytes each, so the width
    // starts at 16 and the height at 20. The bit depth is at 24 and the colour type at 25, where 6
    // means RGB with alpha.
    EXPECT_EQ(be32(16), 40u);
    EXPECT_EQ(be32(20), 40u);
    EXPECT_EQ(png[25], 6) << "RGBA";
    std::vector<std::string> ids;
    for (auto const& item : tray->menu)
        ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string> { "shell:show", "shell:pet", "shell:stop-recording", "shell:quit" }));
}

TEST_F(Chrome, SetupReportsATrayThatCouldNotBeMadeAndTheCloseButtonStaysNative)
{
    // Must come before app_setup, which tries to make the tray; the text given here has to
    // reappear at the end of the logged line.
    shell.fail_tray_creation("没有可显示托盘图标的宿主");
    StderrCapture capture;
    capture.start();
    SetupInputs inputs;
    // No watchdog thread is wanted here, and the delays are cut to 1 ms so that the test does not
    // wait for them.
    inputs.start_watchdog = false;
    inputs.fallback_delay = 1ms;
    inputs.chrome_first = inputs.chrome_second = 1ms;
    shell.run_on_main([&] { app_setup(app, { chrome_feature() }, inputs); });
    auto text = capture.stop();
    EXPECT_NE(text.find("[shell] 托盘创建失败，关闭按钮保持原生行为：没有可显示托盘图标的宿主\n"), std::string::npos)
        << text;
    EXPECT_FALSE(shell_state->tray_ready);
    // With a rebuild of the menu there is nothing to rebuild either.
    EXPECT_EQ(call_from("main", "set_ui_locale", { { "locale", "en" } }), std::pair(true, std::string("null")));
    // With tray_ready false the request goes through and the window is really closed. With a tray
    // and no preference set, the same request would only minimise it.
    ASSERT_TRUE(shell.request_close("main"));
    ASSERT_TRUE(eventually([&] { return !shell.has_window("main"); }));
}

TEST_F(Chrome, TrayEntries)
{
    make_tray();
    // Feeds an entry's id to the tray's own menu callback on the main thread, as a click in the
    // menu would. The tray is fetched anew for each choice.
    auto choose = [&](std::string id) { shell.run_on_main([&] { shell.tray()->on_menu(id); }); };

    minimise_main();
    choose("shell:show");
    EXPECT_FALSE(shell.window("main")->minimised);

    // Stop Recording without a recording leaves the main window as it was.
    minimise_main();
    choose("shell:stop-recording");
    EXPECT_TRUE(shell.window("main")->minimised);
    int stops = 0;
    {
        std::lock_guard lock(recording->lock);
        // True on the first call only. The first Stop Recording therefore reports a stopped
        // recording and brings the main window back; the later call from Quit gets false, and the
        // program still exits.
        recording->stop_from_tray = [&] { return ++stops == 1; };
    }
    choose("shell:stop-recording");
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(shell.window("main")->minimised);

    minimise_main();
    // The secondary click carries the id of a menu entry, so it takes the same path through
    // on_menu as choosing Show Window.
    EXPECT_EQ(shell.tray()->secondary_activate_id, "shell:show");
    choose(shell.tray()->secondary_activate_id);
    EXPECT_FALSE(shell.window("main")->minimised);

    // Neither id belongs to the tray's four entries; the second has the form of a pet menu id.
    // Choosing them must not end the program.
    choose("shell:nothing");
    choose("pet:menu:hide");
    EXPECT_FALSE(shell.exit_requested());

    // The entry toggles: the first choice opens the pet window and the second removes it. Both
    // take effect some time after the callback returns, hence the waits.
    choose("shell:pet");
    ASSERT_TRUE(eventually([&] { return shell.has_window("pet"); }));
    choose("shell:pet");
    ASSERT_TRUE(eventually([&] { return !shell.has_window("pet"); }));

    // Quit calls the stop hook again, which makes two calls, and sets quitting before the callback
    // returns. The exit itself follows later, with code 0.
    choose("shell:quit");
    EXPECT_EQ(stops, 2);
    EXPECT_TRUE(shell_state->quitting);
    ASSERT_TRUE(eventually([&] { return shell.exit_requested(); }));
    EXPECT_EQ(shell.exit_code(), std::optional<int>(0));
}

TEST_F(Chrome, ClosePolicyByPreference)
{
    make_tray();
    struct Case {
        std::optional<std::string> value;
        char const* line;
        bool exits;
    };
    // The order matters. The unset case comes first because nothing removes a stored preference,
    // and "exit" comes last because the exit request and the quitting flag stay set. Only the
    // exact text "exit" exits: other case, a leading blank or an empty value all minimise, and the
    // log shows the value untrimmed.
    Case const cases[] = {
        { std::nullopt, "[close] ui.close_action 未设置，按默认最小化\n", false },
        { "Exit", "[close] ui.close_action = Exit\n", false },
        { "quit", "[close] ui.close_action = quit\n", false },
        { "", "[close] ui.close_action = \n", false },
        { " exit", "[close] ui.close_action =  exit\n", false },
        { "exit", "[close] ui.close_action = exit\n", true },
    };
    for (auto const& each : cases) {
        if (each.value) {
            ASSERT_TRUE(pref_set_value(raw(), "ui.close_action", *each.value));
        }
        StderrCapture capture;
        capture.start();
        ASSERT_TRUE(shell.request_close("main"));
        // Waits for either outcome, so that a wrong one fails in the checks below instead of
        // running into the timeout.
        ASSERT_TRUE(eventually([&] { return shell.window("main")->minimised || shell.exit_requested(); }));
        auto text = capture.stop();
        EXPECT_NE(text.find(each.line), std::string::npos) << text;
        EXPECT_TRUE(shell.has_window("main"));
        EXPECT_EQ(shell.exit_requested(), each.exits) << each.line;
        EXPECT_EQ(shell_state->quitting.load(), each.exits);
        // Restores the window for the next case; if it stayed minimised, the wait above would
        // succeed before the next request was handled.
        shell.run_on_main([&] { ASSERT_TRUE(shell.unminimise("main")); });
    }
    ASSERT_TRUE(eventually([&] { return shell.exit_code().has_value(); }));
    EXPECT_EQ(shell.exit_code(), std::optional<int>(0));
}

// The tray is ready and no preference is set, which would normally minimise the window; the
// quitting flag alone lets the close through.
TEST_F(Chrome, OnceQuittingTheCloseIsNotIntercepted)
{
    make_tray();
    shell_state->quitting = true;
    ASSERT_TRUE(shell.request_close("main"));
    ASSERT_TRUE(eventually([&] { return !shell.has_window("main"); }));
}

// The preference cannot be read without a database, so the close falls back to minimising and does
// not exit.
TEST_F(Chrome, WithoutADatabaseTheCloseButtonMinimises)
{
    make_tray();
    app.state<MailState>()->set_db(nullptr);
    StderrCapture capture;
    capture.start();
    ASSERT_TRUE(shell.request_close("main"));
    ASSERT_TRUE(eventually([&] { return shell.window("main")->minimised; }));
    EXPECT_NE(capture.stop().find("[close] 数据库句柄取不到，按默认最小化\n"), std::string::npos);
    EXPECT_FALSE(shell.exit_requested());
}

TEST_F(Chrome, ScreenshotMomentsChangeWhatACloseMeans)
{
    make_tray();
    // With "exit" stored, any close that gets past the screenshot checks ends the program, so a
    // missed interception shows up in exit_requested().
    ASSERT_TRUE(pref_set_value(raw(), "ui.close_action", "exit"));
    auto closes = [&] {
        ASSERT_TRUE(shell.request_close("main"));
        // The request is handled on the main thread; a run there afterwards sees its outcome.
        shell.run_on_main([] {});
    };

    // Far enough ahead not to expire while the test runs.
    set_annotation_deadline(std::chrono::steady_clock::now() + 120s);
    closes();
    auto emitted = shell.emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "velmorune://shot-dismiss");
    // The event names no window as its target.
    EXPECT_FALSE(emitted[0].label);
    EXPECT_FALSE(shell.window("main")->minimised);
    EXPECT_FALSE(shell.exit_requested());
    auto trace = trace_text();
    EXPECT_NE(
        trace.find("[close] 主窗口收到 close 请求：capturing=false 标注层中=true 可见=Some(false) 最小化=Some(false) "
                   "最大化=Some(false) 前台=Some(false)"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("[close] 标注层开着，close 视为「关掉批注浮层」：已拦截并通知前端收起\n"), std::string::npos);

    // A deadline in the past no longer counts; the capture flag swallows the request.
    set_annotation_deadline(std::chrono::steady_clock::now() - 1ms);
    // If the expired deadline still counted, a second shot-dismiss event would be emitted; the
    // count staying at 1 shows that the capture flag handled this close, and did so without
    // telling the pages.
    set_capture_in_progress(true);
    closes();
    EXPECT_EQ(shell.emitted().size(), 1u);
    EXPECT_FALSE(shell.window("main")->minimised);
    EXPECT_FALSE(shell.exit_requested());
    EXPECT_NE(
        trace_text().find("[close] 主窗口 close 请求来源不可信（截图/挪开窗口期间），已吞掉\n"), std::string::npos);

    // The deadline is still set but lies in the past, so with the flag cleared nothing holds the
    // close back and the stored "exit" applies.
    set_capture_in_progress(false);
    closes();
    EXPECT_TRUE(eventually([&] { return shell.exit_requested(); }));
}

// The pet closes for good although the tray is ready, and the main window is neither closed nor
// minimised by it.
TEST_F(Chrome, OnlyTheMainWindowIsIntercepted)
{
    make_tray();
    ASSERT_EQ(call_from("main", "pet_show").first, true);
    ASSERT_TRUE(shell.request_close("pet"));
    ASSERT_TRUE(eventually([&] { return !shell.has_window("pet"); }));
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->minimised);
}

TEST_F(Chrome, ResizeAndFocusOfMainPlaceTheWindowButtons)
{
    auto placements = [&] {
        auto operations = shell.operations();
        return std::count(operations.begin(), operations.end(), std::string("place buttons main 15 24"));
    };
    shell.run_on_main([&] { ASSERT_TRUE(shell.set_size("main", { 900, 700 })); });
    // Taken after set_size, so placements already logged by then are left out of the comparison.
    auto before = placements();
    shell.run_on_main([&] {
        // Of these four events only the first two place the buttons, which gives before + 2:
        // losing the focus does not, nor does an event of another window.
        on_main_close_requested(app, { "main", Platform::WindowEventKind::Resized });
        on_main_close_requested(app, { "main", Platform::WindowEventKind::Focused });
        on_main_close_requested(app, { "main", Platform::WindowEventKind::Unfocused });
        on_main_close_requested(app, { "pet", Platform::WindowEventKind::Resized });
    });
    ASSERT_TRUE(eventually([&] { return placements() == before + 2; }));
}

namespace {

// A pointer that follows a script of samples and then holds the last one.
struct PointerScript {
    std::mutex lock;
    std::vector<Platform::PointerState> samples;
    std::size_t next { 0 };
    std::size_t reads { 0 };

    // Once `next` has passed the end, the index is clamped to the last sample: with two samples, a
    // `next` of 5 reads index 1. `samples` must not be empty, as size() - 1 would wrap around.
    Result<Platform::PointerState> read()
    {
        std::lock_guard guard(lock);
        ++reads;
        auto sample = samples[std::min(next, samples.size() - 1)];
        ++next;
        return sample;
    }
};

} // namespace

TEST_F(Chrome, DragFollowsThePointerRelativeToWhereItStarted)
{
    ASSERT_EQ(call_from("main", "pet_show").first, true);
    shell.run_on_main([&] { ASSERT_TRUE(shell.set_position("pet", { 500, 400 })); });
    auto script = std::make_shared<PointerScript>();
    constexpr std::uint32_t LEFT = 1;
    constexpr std::uint32_t RIGHT = 4;
    // The pointer goes from (100, 100) to (120, 110) before the release, so the pet moves by (20,
    // 10) from (500, 400) to (520, 410). The third sample holds only the right button, and the
    // drag goes on: it ends when no button is held.
    script->samples = { { { 100, 100 }, LEFT }, { { 105, 103 }, LEFT }, { { 110, 105 }, RIGHT }, { { 120, 110 }, LEFT },
        { { 120, 110 }, 0 } };
    shell.set_pointer_script([script] { return script->read(); });
    // The call answers only when the drag is over, so the position can be checked at once.
    EXPECT_EQ(call_from("pet", "window_drag"), std::pair(true, std::string("null")));
    EXPECT_EQ(shell.window("pet")->position.x, 520);
    EXPECT_EQ(shell.window("pet")->position.y, 410);

    // Released at once: nothing moves.
    script->samples = { { { 0, 0 }, LEFT }, { { 300, 300 }, 0 } };
    script->next = 0;
    EXPECT_EQ(call_from("pet", "window_drag"), std::pair(true, std::string("null")));
    EXPECT_EQ(shell.window("pet")->position.x, 520);

    // Held for ever: the limit ends the drag at the last position.
    script->samples = { { { 0, 0 }, LEFT }, { { -20, 30 }, LEFT } };
    script->next = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call_from("pet", "window_drag"), std::pair(true, std::string("null")));
    // Reaching the limit is a normal end: the command has still answered with success.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(shell.window("pet")->position.x, 500);
    EXPECT_EQ(shell.window("pet")->position.y, 440);
}

TEST_F(Chrome, DragRefusals)
{
    // The button is held in every reading, so the refusal below cannot come from a released
    // button.
    shell.set_pointer_script([]() -> Result<Platform::PointerState> { return Platform::PointerState { {}, 1 }; });
    // The embedded view shows an outside page within the main window; a call under its label must
    // be refused, with the command named in the error.
    shell.run_on_main(
        [&] { ASSERT_TRUE(shell.create_child_view("main", { .label = "embedded", .url = "https://example.org/" })); });
    auto refused = call_from("embedded", "window_drag");
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.find("window_drag"), std::string::npos) << refused.second;
    EXPECT_EQ(shell.window("main")->position.x, 0);

    // A failed pointer reading ends the drag, and its message reaches the page unchanged.
    shell.set_pointer_script([]() -> Result<Platform::PointerState> { return fail("X server gone"); });
    EXPECT_EQ(call_from("main", "window_drag"), std::pair(false, std::string("X server gone")));
}
