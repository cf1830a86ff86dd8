// Screenshot commands against doubles: the headless shell (windows, child views and global shortcuts), a scripted
// capture tool, a memory clipboard, a scripted save dialog, a recording opener and a scripted recogniser.
#include "shot/Shot.h"
#include "common/Crypto.h"
#include "common/Error.h"
#include "common/Files.h"
#include "data_scope/DataScope.h"
#include "lib/Capture.h"
#include "lib/States.h"
#include "platform/HeadlessShell.h"
#include "shell/ShellTestSupport.h"
#include "shot/Commands.h"
#include "support/CommandFixture.h"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <set>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Extracts the machine-readable code from an error made for the UI. Such an error begins with
// UI_ERROR_MARK, then the code, then a '|' or \x01 before whatever follows. With the mark at index
// 0 and "shot.rec.none" after it, the separator stands at index 14 and substr(1, 13) gives the
// code. Without a separator the whole rest counts as the code, and an error without the mark gives
// an empty string, which the tests read as "plain text, no code".
std::string code_of(std::string const& error)
{
    if (error.empty() || error[0] != UI_ERROR_MARK)
        return {};
    auto end = error.find_first_of("|\x01", 1);
    return error.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// The active account id is global to the process and decides the last folder of the screenshot
// path. Clearing it on construction and again on destruction keeps a test that sets "acct-7" from
// moving the folders of the tests that run after it.
struct ActiveIdReset {
    ActiveIdReset() { set_active_account_id(std::nullopt); }
    ~ActiveIdReset() { set_active_account_id(std::nullopt); }
};

// Refuses both kinds of write, so that the copy functions can be driven into their
// "shot.copy.denied" answer. It is passed to them directly instead of being managed by the app.
class FailingClipboard final : public Platform::Clipboard {
public:
    std::string read_text() override { return {}; }
    Result<void> set_text(std::string_view) override { return fail("refused"); }
    Result<void> set_png(std::string_view) override { return fail("refused"); }
};

// A PNG signature followed by plain text. It holds no NUL byte, so building a std::string from the
// pointer takes all of it, and comparisons of saved, copied and recognised bytes cover the whole
// value.
constexpr char const* PNG_BYTES = "\x89PNG\r\n\x1a\nnot really a png, never examined";

// Runs the screenshot commands through the command bridge with every outside facility replaced by
// a double. The doubles are shared pointers kept as members as well as managed by the app, so a
// test can script them before a command and inspect them after it.
class Shot : public CommandFixture {
protected:
    Shot()
        : CommandFixture({ register_shot_commands })
    {
    }

    void SetUp() override
    {
        CommandFixture::SetUp();
        // The capture flag and the annotation deadline belong to the process, not to the app
        // object, so a value left by an earlier test would make the next capture answer null or
        // the overlay seem open.
        set_capture_in_progress(false);
        set_annotation_deadline(std::nullopt);
        app.set_shell(&shell);
        // Events can be emitted from the thread a recording runs on, so the list is guarded by
        // events_lock here and in taken_events. The first argument of the sink is ignored: the
        // tests compare only the event name and its payload.
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard lock(events_lock);
            events.emplace_back(std::string(event), payload);
        });
        auto state = std::make_shared<ShotState>();
        // Without a pause after hiding the main window, the tests that set hideSelf do not wait
        // for a real screen to repaint.
        state->hide_pause = 0ms;
        app.manage(state);
        app.manage(std::make_shared<Recording>());
        app.manage<Platform::ScreenCapture>(capture);
        app.manage<Platform::Clipboard>(clipboard);
        app.manage<Platform::Opener>(opener);
        app.manage<Platform::TextRecognizer>(recognizer);
        // The handler given to the app only records the key. Tests of the binding therefore see
        // that a press arrived without starting a capture; tests of the capture itself call
        // on_shortcut_pressed directly.
        app.manage(std::make_shared<ShortcutPresses>(
            ShortcutPresses { [this](Platform::Shortcut key) { presses.push_back(key); } }));
        Platform::WindowDefinition main_window;
        main_window.label = "main";
        main_window.visible = true;
        ASSERT_TRUE(shell.create_window(main_window));
    }

    // Some tests claim the capture flag themselves and end while still holding it, so it is given
    // back here.
    void TearDown() override { set_capture_in_progress(false); }

    fs::path config_file() const { return *account_config_dir(app.paths()) / "shot.json"; }
    fs::path trace_file() const { return *app.paths().app_config_dir() / "record-trace.log"; }
    std::string trace() const { return fs::exists(trace_file()) ? read_text(trace_file()) : std::string(); }
    // Hands over the events gathered so far and leaves the list empty, so each call answers only
    // for what happened since the previous one. A test that wants to ignore earlier events can
    // call it and drop the result.
    std::vector<std::pair<std::string, Json>> taken_events()
    {
        std::lock_guard lock(events_lock);
        return std::exchange(events, {});
    }
    // The shell's operation log only grows during a test. A caller notes its length first and
    // passes that as start; the min keeps the iterator within the log when start lies past its
    // end, which then gives an empty list.
    std::vector<std::string> operations_since(std::size_t start) const
    {
        auto all = shell.operations();
        return { all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())), all.end() };
    }
    // A stand-in recording tool (sleep) held as the running one.
    std::shared_ptr<ChildProcess> running_tool()
    {
        // A real process is needed because the stop sends a real signal. The 30 seconds bound how
        // long a forgotten process can live; the tests end it much earlier with SIGINT. A failed
        // start gives nullptr, which callers must assert on.
        auto started = ChildProcess::start({ .program = "/bin/sleep", .args = { "30" } });
        if (!started)
            return nullptr;
        auto tool = std::make_shared<ChildProcess>(std::move(*started));
        auto recording = app.state<Recording>();
        std::lock_guard lock(recording->lock);
        // Both fields are set under one lock, because active without a process has a meaning of
        // its own: the recording is still starting and cannot be stopped yet.
        recording->active = true;
        recording->process = tool;
        return tool;
    }
    void set_recording_active(bool active)
    {
        auto recording = app.state<Recording>();
        std::lock_guard lock(recording->lock);
        // Leaves the process field alone. Setting active to true on a fresh state therefore
        // produces the "still starting" condition, which is enough for Esc to be bound but not for
        // a stop to succeed.
        recording->active = active;
    }

    // Declared before the other members, so it is constructed before them and destroyed after
    // them: the account id is cleared again only once the shell and the doubles are gone.
    ActiveIdReset reset_scope;
    ScopedHome home;
    Platform::HeadlessShell shell;
    std::shared_ptr<Platform::ScriptedCapture> capture = std::make_shared<Platform::ScriptedCapture>();
    std::shared_ptr<Platform::MemoryClipboard> clipboard = std::make_shared<Platform::MemoryClipboard>();
    std::shared_ptr<Platform::RecordingOpener> opener = std::make_shared<Platform::RecordingOpener>();
    std::shared_ptr<Platform::ScriptedRecognizer> recognizer = std::make_shared<Platform::ScriptedRecognizer>();
    std::mutex events_lock;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<Platform::Shortcut> presses;
};

// Compares the two fields that identify a shortcut, modifiers and key, so the tests can check
// which binding the shell holds.
bool same(Platform::Shortcut const& a, Platform::Shortcut const& b)
{
    return a.modifiers == b.modifiers && a.key == b.key;
}

constexpr auto CTRL = Platform::SHORTCUT_CONTROL;
constexpr auto SHIFT = Platform::SHORTCUT_SHIFT;
constexpr auto ALT = Platform::SHORTCUT_ALT;
constexpr auto SUPER = Platform::SHORTCUT_SUPER;

} // namespace

// Accelerator text is turned into a modifier mask and an X key name. The accepted table fixes the
// spelling of the result, and the refused list fixes the grammar: modifiers first, each at most
// once, then exactly one key.
TEST(ShotAccelerator, ParsesModifiersAndKeysAsXKeyNames)
{
    struct Case {
        char const* text;
        std::uint32_t modifiers;
        char const* key;
    };
    // Names are matched without regard to case, so "f24" comes out as "F24". "CmdOrControl" means
    // Control here while "Cmd" alone means Super. Punctuation and keypad keys take their X names:
    // "-" becomes "minus", "Num5" becomes "KP_5", and "Space" becomes the lower-case "space".
    Case const cases[] = {
        { "CmdOrControl+Shift+A", CTRL | SHIFT, "A" },
        { "cmdorctrl+shift+a", CTRL | SHIFT, "A" },
        { "CommandOrControl+7", CTRL, "7" },
        { "Cmd+Option+F12", SUPER | ALT, "F12" },
        { "Super+Alt+f24", SUPER | ALT, "F24" },
        { "Control+Escape", CTRL, "Escape" },
        { "Escape", 0, "Escape" },
        { "Esc", 0, "Escape" },
        { "Ctrl+Space", CTRL, "space" },
        { "Ctrl+PageDown", CTRL, "Page_Down" },
        { "Alt+Num5", ALT, "KP_5" },
        { "Alt+NumAdd", ALT, "KP_Add" },
        { "Shift+Plus", SHIFT, "plus" },
        { "Ctrl+-", CTRL, "minus" },
        { "PrintScreen", 0, "Print" },
    };
    for (auto const& each : cases) {
        auto parsed = parse_accelerator(each.text);
        ASSERT_TRUE(parsed) << each.text << ": " << parsed.error();
        EXPECT_EQ(parsed->modifiers, each.modifiers) << each.text;
        EXPECT_EQ(parsed->key, each.key) << each.text;
    }
    // The refused texts cover a missing key, an empty part, a repeated modifier, two keys, a
    // modifier after the key, an unknown modifier, function keys outside F1 to F24 or written with
    // a leading zero, and characters outside ASCII. "Ctrl+ A" shows that blanks inside the text
    // are not trimmed.
    for (char const* bad : { "", "Ctrl+", "+A", "Ctrl++A", "Shift+Shift", "Shift+Shift+A", "Ctrl", "A+B", "Ctrl+A+B",
             "A+Ctrl", "Hyper+A", "F0", "F25", "F01", "Ctrl+Ä", "Ctrl+截", "Ctrl+ A" }) {
        auto parsed = parse_accelerator(bad);
        EXPECT_FALSE(parsed) << "\"" << bad << "\" parsed as " << (parsed ? parsed->key : "");
        if (!parsed) {
            // The reason must not be empty, because apply_shot_hotkey shows it to the user after
            // the text of the key.
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

// Loading never fails outright: it gives either the stored settings or the defaults. A corrupt
// file differs from an absent or blank one only by the line on standard error, so each case checks
// the printed text as well as the value.
TEST_F(Shot, SettingsFileIsReadStrictlyAndFallsBackToDefaults)
{
    ShotSettings defaults;
    struct Case {
        std::string text;
        std::optional<ShotSettings> expected; // nothing: corrupt, defaults with a line on standard error
    };
    // Only "enabled" is required. A missing "hotkey" means no key at all, not the default one, and
    // a missing "hideSelf" means false; unknown fields are ignored. A field given twice, text
    // after the object, a wrong type, an array at the top and a file of over ten megabytes all
    // count as corrupt.
    std::vector<Case> const cases = {
        { "", defaults },
        { "  \n\t ", defaults },
        { R"({"enabled":true})", ShotSettings { true, std::nullopt, false } },
        { R"({"enabled":false,"hotkey":"Alt+K","hideSelf":true})", ShotSettings { false, "Alt+K", true } },
        { R"({"enabled":true,"hotkey":null,"hideSelf":false,"extra":[1]})",
            ShotSettings { true, std::nullopt, false } },
        { R"({"hotkey":"Alt+K"})", std::nullopt },
        { R"({"enabled":true,"enabled":false})", std::nullopt },
        { R"({"enabled":true} x)", std::nullopt },
        { R"({"enabled":"yes"})", std::nullopt },
        { R"({"enabled":true,"hotkey":5})", std::nullopt },
        { R"({"enabled":true,"hideSelf":1})", std::nullopt },
        { R"([true])", std::nullopt },
        { "{\"enabled\":true,\"hotkey\":\"" + std::string(10 * 1024 * 1024, 'A') + "\"}", std::nullopt },
    };
    for (auto const& each : cases) {
        write_text(config_file(), each.text);
        StderrCapture errors;
        // Standard error is captured around the load alone, so the comparison with the empty
        // string is not upset by output from writing the file.
        errors.start();
        auto loaded = load_shot_settings(app.paths());
        auto printed = errors.stop();
        // The label is cut to 60 characters so that a failure of the ten-megabyte case does not
        // print the whole text.
        auto label = each.text.substr(0, 60);
        EXPECT_EQ(loaded, each.expected.value_or(defaults)) << label;
        if (each.expected)
            EXPECT_EQ(printed, "") << label;
        else
            EXPECT_TRUE(
                printed.starts_with(fmt::format("[shot] 设置文件损坏（{}），使用默认设置：", config_file().string())))
                << label << " -> " << printed;
    }
    fs::remove(config_file());
    EXPECT_EQ(load_shot_settings(app.paths()), defaults);

    // The stored form is pinned to the byte: two-space indent, this field order, an absent key
    // written as null and no newline at the end. Other tests compare the file on disk with the
    // same layout.
    EXPECT_EQ(serialize_shot_settings({ true, std::nullopt, false }),
        "{\n  \"enabled\": true,\n  \"hotkey\": null,\n  \"hideSelf\": false\n}");
}

// Applying the settings rebuilds the whole set of global shortcuts instead of adding to it. During
// a recording the rebuilt set must still contain Esc, because that key stops the recording.
TEST_F(Shot, ApplyingTheHotKeyReplacesEveryShortcutAndKeepsEscDuringARecording)
{
    // A foreign binding is registered first. After the default settings are applied only
    // Ctrl+Shift+A is left, which shows that the old bindings were dropped.
    ASSERT_TRUE(shell.register_shortcut({ ALT, "Q" }, [](Platform::Shortcut) {}));
    ASSERT_TRUE(apply_shot_hotkey(app, ShotSettings {}));
    auto bound = shell.shortcuts();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(same(bound[0], { CTRL | SHIFT, "A" }));

    // A press reaches the shell's shortcut handling.
    ASSERT_TRUE(shell.press_shortcut({ CTRL | SHIFT, "A" }));
    // An empty job on the main thread lets the work posted by the press finish before the list of
    // presses is read.
    shell.run_on_main([] {});
    ASSERT_EQ(presses.size(), 1u);

    set_recording_active(true);
    // The settings are disabled, so Alt+K is not bound although it is readable. Esc is the one
    // binding left, which shows that it depends on the recording and not on the enabled flag.
    ASSERT_TRUE(apply_shot_hotkey(app, ShotSettings { false, "Alt+K", false }));
    bound = shell.shortcuts();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(same(bound[0], escape_shortcut()));
    EXPECT_NE(trace().find("Esc 已绑成全局停止键（只在录制期间有效）"), std::string::npos);

    // Esc is held by the recording, so a hot key of Esc is refused by the shortcut facility.
    auto refused = apply_shot_hotkey(app, ShotSettings { true, " Escape ", false });
    ASSERT_FALSE(refused);
    // The key was given as " Escape " but the message quotes it without blanks: the text is
    // trimmed before it is parsed and shown. The opening bracket at the end of the expected text
    // is followed by the facility's own reason, which is not compared.
    EXPECT_TRUE(refused.error().starts_with("注册快捷键「Escape」失败——可能已被别的应用占用，换一个组合再试（"))
        << refused.error();

    auto unreadable = apply_shot_hotkey(app, ShotSettings { true, "Shift+Shift", false });
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("快捷键「Shift+Shift」看不懂：")) << unreadable.error();
}

// A save has to leave the file and the bound key in agreement. The test follows one stored key,
// Alt+K, through failed saves, a blank key and a disabled state, and checks both sides after each
// step.
TEST_F(Shot, SettingsCommandsSaveTrimBindAndRestoreThePreviousKeyOnFailure)
{
    auto fresh = call("shot_settings_get");
    // "_guest" is the folder used while no account is active, which is the state the test starts
    // in.
    auto folder = home.home() / "Documents" / "截图" / "_guest";
    // The doubled braces are fmt's escape for literal ones; the single pair at the end takes the
    // folder, already dumped as a JSON string so that its quoting is right.
    EXPECT_EQ(fresh,
        Json::parse(fmt::format(R"({{"enabled":true,"hotkey":"CmdOrControl+Shift+A","hideSelf":false,"dir":{}}})",
            Json(folder.string()).dump())));
    EXPECT_TRUE(fs::is_directory(folder));
    // The answer keeps the order in which its fields were written. In sorted order "dir" would
    // come first, so "enabled" in front shows that no sorting took place.
    EXPECT_EQ(fresh.begin().key(), "enabled");

    EXPECT_EQ(call("shot_settings_save", { { "enabled", true }, { "hotkey", "  Alt+K " } }), Json());
    EXPECT_EQ(read_text(config_file()), "{\n  \"enabled\": true,\n  \"hotkey\": \"Alt+K\",\n  \"hideSelf\": false\n}");
    ASSERT_EQ(shell.shortcuts().size(), 1u);
    EXPECT_TRUE(same(shell.shortcuts()[0], { ALT, "K" }));

    // A key that cannot be read: its text, the file untouched, the stored key bound again.
    for (char const* bad : { "Ctrl+", "Shift+Shift", "Ctrl+A+B", "Ctrl+Ü", "Meta+A" }) {
        // Every refused key leaves Alt+K both stored and bound. Since applying a key first drops
        // the existing bindings, a failed save has to bind the stored one again, or the user would
        // be left with no working shortcut.
        auto refusal_text = refusal("shot_settings_save", { { "enabled", true }, { "hotkey", bad } });
        EXPECT_TRUE(refusal_text.starts_with(fmt::format("快捷键「{}」看不懂：", bad))) << refusal_text;
        // An unreadable key is reported as plain text, without a code for the UI to look up.
        EXPECT_EQ(code_of(refusal_text), "");
        EXPECT_EQ(load_shot_settings(app.paths()), (ShotSettings { true, "Alt+K", false }));
        ASSERT_EQ(shell.shortcuts().size(), 1u);
        EXPECT_TRUE(same(shell.shortcuts()[0], { ALT, "K" }));
    }

    // hideSelf kept when not given; blanks stored as null and nothing bound.
    call("shot_settings_save", { { "enabled", true }, { "hotkey", "Alt+K" }, { "hideSelf", true } });
    // hideSelf is not given here, so the true stored by the save before it must survive. The blank
    // key is trimmed to nothing and stored as null, although "enabled" stays true.
    call("shot_settings_save", { { "enabled", true }, { "hotkey", "   " } });
    EXPECT_EQ(load_shot_settings(app.paths()), (ShotSettings { true, std::nullopt, true }));
    EXPECT_TRUE(shell.shortcuts().empty());

    // Disabled during a recording: the screenshot key goes, Esc stays.
    set_recording_active(true);
    call("shot_settings_save", { { "enabled", false }, { "hotkey", "Alt+K" } });
    ASSERT_EQ(shell.shortcuts().size(), 1u);
    EXPECT_TRUE(same(shell.shortcuts()[0], escape_shortcut()));

    // "enabled" is a required argument; the refusal has to name it.
    EXPECT_NE(refusal("shot_settings_save", { { "hotkey", "Alt+K" } }).find("enabled"), std::string::npos);
}

// Each way the capture tool can end is run through the same command. Only a successful exit with
// bytes gives an image. A cancel, a crash or an empty result answers null, and only a tool that
// could not be run or a task that broke down answers an error.
TEST_F(Shot, EveryCaptureOutcomeAnswersAndFreesTheFlag)
{
    using Script = Platform::ScriptedCapture::Script;
    struct Case {
        char const* name;
        Script script;
        std::optional<std::string> image;
        std::optional<std::string> error_prefix;
    };
    // The exit status decides before the file does: exit code 2 and signal 9 give null even though
    // bytes were written. A successful exit with an empty or missing file also gives null, and
    // output on standard error that is not UTF-8 must not turn a cancel into an error.
    std::vector<Case> const cases = {
        { "taken", Script { .bytes = std::string(PNG_BYTES) }, base64_encode(PNG_BYTES), std::nullopt },
        { "cancelled", Script { .exit = { .code = 1 } }, std::nullopt, std::nullopt },
        { "failed with an image", Script { .exit = { .code = 2 }, .bytes = "x" }, std::nullopt, std::nullopt },
        { "killed", Script { .exit = { .code = -1, .signal = 9 }, .bytes = "x" }, std::nullopt, std::nullopt },
        { "empty file", Script {}, std::nullopt, std::nullopt },
        { "file gone", Script { .remove_file = true }, std::nullopt, std::nullopt },
        { "noisy", Script { .exit = { .code = 1 }, .stderr_text = "\xff\xfe not UTF-8\n" }, std::nullopt,
            std::nullopt },
        { "not started", Script { .start_error = "maim: No such file or directory" }, std::nullopt,
            "调不起系统截图工具：maim: No such file or directory" },
        { "task failed", Script { .panic = true }, std::nullopt, "截图任务没能完成：" },
    };
    for (auto const& each : cases) {
        capture->set_script(each.script);
        // The bridge is called directly because some cases answer an error, which is inspected
        // here together with the successful answers.
        auto answer = bridge.call("shot_capture_interactive", Json::object());
        if (each.error_prefix) {
            ASSERT_FALSE(answer) << each.name;
            EXPECT_TRUE(answer.error().starts_with(*each.error_prefix)) << each.name << ": " << answer.error();
        } else {
            ASSERT_TRUE(answer) << each.name << ": " << answer.error();
            EXPECT_EQ(*answer, each.image ? Json(*each.image) : Json()) << each.name;
        }
        // Checked after every case, including the errors and the broken task. A flag left set
        // would make every later capture return null without starting the tool.
        EXPECT_FALSE(capture_in_progress()) << each.name;
    }
    // The capture files lived in a private folder and are gone.
    auto files = capture->files();
    ASSERT_FALSE(files.empty());
    for (auto const& file : files) {
        EXPECT_FALSE(fs::exists(file)) << file;
        // The whole permission mask is compared, so the folder must be open to its owner and to
        // nobody else: a screenshot can show anything that was on the screen.
        EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(file.parent_path(), *private_runtime_dir() / "shots");
    }

    // Another capture holds the flag: no image at once, no tool started, the flag stays with the holder.
    capture->set_script(Script { .bytes = std::string(PNG_BYTES) });
    // The number of tool calls is noted before the flag is claimed. It must be the same
    // afterwards, because null alone would not tell an ignored request from a cancelled capture.
    auto calls = capture->calls().size();
    ASSERT_TRUE(claim_capture());
    EXPECT_EQ(call("shot_capture_interactive"), Json());
    EXPECT_EQ(capture->calls().size(), calls);
    EXPECT_TRUE(capture_in_progress());
    EXPECT_NE(trace().find("[shot] 已有一次截图在进行，忽略这次重复请求"), std::string::npos);
}

// The window is hidden only when hideSelf is set and the window is visible, and it is shown again
// only if this capture hid it. The log of shell operations proves the order as well as the absence
// of needless calls.
TEST_F(Shot, TheMainWindowIsHiddenOnlyWhenAskedAndVisible)
{
    capture->set_script({ .exit = { .code = 1 } });
    auto start = shell.operations().size();
    call("shot_capture_interactive");
    EXPECT_EQ(operations_since(start), std::vector<std::string>());

    // The file is written directly, without the save command, and the next capture already follows
    // it: the settings are read when the capture starts.
    write_text(config_file(), R"({"enabled":true,"hideSelf":true})");
    start = shell.operations().size();
    call("shot_capture_interactive");
    EXPECT_EQ(operations_since(start), (std::vector<std::string> { "hide main", "show main", "focus main" }));

    // The user has hidden the window before the capture. It must stay hidden, so neither a hide
    // nor a show may appear in the log.
    ASSERT_TRUE(shell.hide("main"));
    start = shell.operations().size();
    call("shot_capture_interactive");
    EXPECT_EQ(operations_since(start), std::vector<std::string>());
    EXPECT_FALSE(shell.window("main")->visible);
}

// After a successful capture the embedded site views are hidden until the page asks for them back.
// Labels that begin with "embed-" are affected, except the overlays with "embed-fx-" and
// "embed-fxp-"; "sidebar" lies outside the prefix altogether.
TEST_F(Shot, ASuccessfulCaptureHidesTheSiteViewsButNotTheOverlaysUntilRestored)
{
    for (char const* label : { "embed-a", "embed-b", "embed-fx-1", "embed-fxp-2", "sidebar" })
        ASSERT_TRUE(shell.create_child_view("main", { .label = label, .url = "https://example.invalid/" }));
    auto visible = [&] {
        std::vector<std::string> shown;
        for (char const* label : { "embed-a", "embed-b", "embed-fx-1", "embed-fxp-2", "sidebar" }) {
            // A view the shell cannot answer for counts as not visible.
            if (shell.child_visible(label).value_or(false))
                shown.push_back(label);
        }
        return shown;
    };
    auto all = visible();

    capture->set_script({ .exit = { .code = 1 } });
    call("shot_capture_interactive");
    // A cancelled capture has nothing to annotate, so no view may be hidden by it.
    EXPECT_EQ(visible(), all);

    capture->set_script({ .bytes = std::string(PNG_BYTES) });
    call("shot_capture_interactive");
    EXPECT_EQ(visible(), (std::vector<std::string> { "embed-fx-1", "embed-fxp-2", "sidebar" }));

    EXPECT_EQ(call("shot_restore_embeds"), Json());
    EXPECT_EQ(visible(), all);
    // The first restore used up the list of hidden views. A second one therefore performs no shell
    // operation, and a view hidden for some other reason in the meantime would not be shown by it.
    auto start = shell.operations().size();
    call("shot_restore_embeds");
    EXPECT_EQ(operations_since(start), std::vector<std::string>());

    // A view closed between capture and restore is skipped.
    call("shot_capture_interactive");
    ASSERT_TRUE(shell.close("main"));
    EXPECT_EQ(call("shot_restore_embeds"), Json());
}

// The annotation period lasts 120 seconds from its begin unless it is ended sooner. Ending a
// period that never began changes nothing.
TEST_F(Shot, TheAnnotationPeriodRunsFromBeginToEnd)
{
    EXPECT_FALSE(annotation_overlay_open());
    call("shot_session_end");
    EXPECT_FALSE(annotation_overlay_open());
    // The period starts somewhere between these two readings, however slowly the call runs.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("shot_session_begin"), Json());
    auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(annotation_overlay_open());
    // The real start lies between before and after. So before + 119s is at most 119 seconds into
    // the period and still open, while after + 121s is at least 121 seconds past its start and
    // closed, whatever time the call took.
    EXPECT_TRUE(annotation_overlay_open(before + 119s));
    EXPECT_FALSE(annotation_overlay_open(after + 121s));
    EXPECT_EQ(call("shot_session_end"), Json());
    EXPECT_FALSE(annotation_overlay_open());
}

TEST_F(Shot, TheHotKeyReportsItsCaptureByEvents)
{
    using Script = Platform::ScriptedCapture::Script;
    // The window starts minimised, so the log also shows that a ready image brings it back: shown,
    // unminimised and then focused. A cancelled capture must leave the window as it is.
    ASSERT_TRUE(shell.minimise("main"));
    capture->set_script(Script { .bytes = std::string(PNG_BYTES) });
    auto start = shell.operations().size();
    on_shortcut_pressed(app, { CTRL | SHIFT, "A" });
    EXPECT_EQ(
        taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://ready", base64_encode(PNG_BYTES) } }));
    EXPECT_EQ(operations_since(start), (std::vector<std::string> { "show main", "unminimise main", "focus main" }));

    // The hot key hides no embedded view.
    ASSERT_TRUE(shell.create_child_view("main", { .label = "embed-a", .url = "https://example.invalid/" }));
    // The command from the page hides the site views and later restores them. The hot key path
    // must leave "embed-a" visible, even though the same capture succeeds.
    on_shortcut_pressed(app, { CTRL | SHIFT, "A" });
    taken_events();
    EXPECT_TRUE(*shell.child_visible("embed-a"));

    capture->set_script(Script { .exit = { .code = 1 } });
    start = shell.operations().size();
    on_shortcut_pressed(app, { CTRL | SHIFT, "A" });
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(operations_since(start), std::vector<std::string>());

    capture->set_script(Script { .start_error = "gone" });
    on_shortcut_pressed(app, { CTRL | SHIFT, "A" });
    EXPECT_EQ(
        taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://error", "调不起系统截图工具：gone" } }));

    // A press during a capture: nothing.
    capture->set_script(Script { .bytes = std::string(PNG_BYTES) });
    ASSERT_TRUE(claim_capture());
    on_shortcut_pressed(app, { CTRL | SHIFT, "A" });
    EXPECT_TRUE(taken_events().empty());
    // The flag is given back by hand, because the ignored press must not release a flag it did not
    // claim.
    set_capture_in_progress(false);

    // Esc without a recording only traces.
    on_shortcut_pressed(app, escape_shortcut());
    EXPECT_TRUE(taken_events().empty());
    EXPECT_NE(trace().find("Esc：收到停止键，但当前没有录制"), std::string::npos);
}

// Walks through the states a stop can meet, in order: no state registered, nothing recording, a
// recording without a process yet, a running tool, and a tool that has already ended. Each has its
// own answer, so the UI can say why nothing was stopped.
TEST_F(Shot, StoppingARecordingSignalsTheRealToolThroughItsPidfd)
{
    // No state, not active, still starting.
    App bare;
    // The missing state is an internal error in plain text, while the states a user can cause
    // carry a code. The tray variant reports the same condition as a mere false.
    EXPECT_EQ(record_stop(bare).error(), "录屏状态没有注册（内部错误）。");
    EXPECT_FALSE(record_stop_from_tray(bare));
    auto none = record_stop(app);
    EXPECT_EQ(code_of(none.error()), "shot.rec.none");
    EXPECT_TRUE(none.error().ends_with("当前没有正在进行的录屏。"));
    set_recording_active(true);
    auto starting = record_stop(app);
    EXPECT_EQ(code_of(starting.error()), "shot.rec.starting");
    EXPECT_TRUE(starting.error().ends_with("录屏还在启动，请过一秒再试。"));

    // A tool that traps SIGINT and ends by itself on it.
    auto started = ChildProcess::start({ .program = "/bin/sh",
        .args = { "-c", "trap 'exit 7' INT; while :; do sleep 0.02; done" },
        .environment = current_environment() });
    ASSERT_TRUE(started) << started.error();
    auto tool = std::make_shared<ChildProcess>(std::move(*started));
    auto recording = app.state<Recording>();
    {
        std::lock_guard lock(recording->lock);
        recording->process = tool;
    }
    // The signal goes out once the shell has installed its trap (the kernel's mask of caught signals shows it).
    auto traps_sigint = [pid = tool->pid()] {
        // The SigCgt line holds a 16-digit hexadecimal mask in which signal n has bit n - 1.
        // SIGINT is 2, so the mask is shifted by one: a value of 2 gives 1, meaning caught. The
        // offset of 8 skips "SigCgt:" and the tab.
        auto status = read_text(fmt::format("/proc/{}/status", pid));
        auto at = status.find("SigCgt:\t");
        return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGINT - 1)) & 1;
    };
    // At most 6000 rounds of 10 ms, a minute, so a loaded machine does not fail the test while a
    // shell that never sets its trap cannot hang it.
    for (int round = 0; round < 6000 && !traps_sigint(); ++round)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(traps_sigint());
    ASSERT_TRUE(record_stop(app));
    auto ended = tool->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 7);
    // The request is remembered in the state, because the tool's exit alone does not say whether
    // the user stopped it or it ended by itself.
    EXPECT_TRUE(recording->stop_requested);
    EXPECT_NE(trace().find(fmt::format("手动终止：向 pid {} 发 SIGINT", tool->pid())), std::string::npos);
    // A stop by command answers its caller directly and sends no event. Stops from the tray, Esc
    // and application exit do announce themselves, as the next test shows.
    EXPECT_TRUE(taken_events().empty());

    // Ended and reaped: the signal cannot go out, whoever has the number now.
    auto gone = record_stop(app);
    EXPECT_EQ(code_of(gone.error()), "shot.rec.stopFail");
    EXPECT_TRUE(gone.error().ends_with(fmt::format("停止失败：进程 {} 可能已经结束。", tool->pid()))) << gone.error();
    EXPECT_FALSE(record_stop_and_announce(app));
    EXPECT_NE(trace().find("托盘 / 退出：停录制没成功 —— "), std::string::npos);
    EXPECT_TRUE(taken_events().empty());
}

TEST_F(Shot, TheTrayAndEscStopAndAnnounceARunningRecording)
{
    register_shot_states(app);
    auto tool = running_tool();
    ASSERT_TRUE(tool);
    auto recording = app.state<Recording>();
    // The shell's own tray item goes through the hook this feature installs.
    EXPECT_TRUE(record_stop_from_tray(app));
    // sleep does not catch SIGINT and dies of it, so the reported signal identifies which one was
    // sent.
    EXPECT_EQ(tool->wait()->signal, SIGINT);
    EXPECT_EQ(taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://record-stop", Json() } }));
    EXPECT_NE(trace().find("托盘 / 退出：已向录屏进程发出停止信号"), std::string::npos);

    auto again = ChildProcess::start({ .program = "/bin/sleep", .args = { "30" } });
    ASSERT_TRUE(again);
    auto second = std::make_shared<ChildProcess>(std::move(*again));
    {
        std::lock_guard lock(recording->lock);
        // Only the process is replaced. No recording is being run in this test, so nothing resets
        // active after the first stop, and the state looks like another running recording.
        recording->process = second;
    }
    on_shortcut_pressed(app, escape_shortcut());
    EXPECT_EQ(second->wait()->signal, SIGINT);
    EXPECT_EQ(taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://record-stop", Json() } }));
    EXPECT_NE(trace().find("Esc：已请求停止录制"), std::string::npos);

    // Quitting the application stops it too.
    auto third = ChildProcess::start({ .program = "/bin/sleep", .args = { "30" } });
    ASSERT_TRUE(third);
    auto last = std::make_shared<ChildProcess>(std::move(*third));
    {
        std::lock_guard lock(recording->lock);
        recording->process = last;
    }
    shot_feature().on_exit(app);
    EXPECT_EQ(last->wait()->signal, SIGINT);
    EXPECT_EQ(taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://record-stop", Json() } }));
}

// A path resolver whose best folders can be made to fail step by step, in order to follow the
// fallback for the screenshot folder.
class PartialPaths final : public Platform::PathResolver {
public:
    explicit PartialPaths(fs::path root, int failing)
        : m_root(std::move(root))
        , m_failing(failing)
    {
    }
    Result<fs::path> app_data_dir() const override { return pick(3, "data", "no data"); }
    Result<fs::path> app_config_dir() const override { return m_root / "config"; }
    Result<fs::path> app_cache_dir() const override { return m_root / "cache"; }
    Result<fs::path> app_log_dir() const override { return m_root / "log"; }
    Result<fs::path> document_dir() const override { return pick(1, "Documents", "no documents"); }
    Result<fs::path> download_dir() const override { return m_root / "Downloads"; }
    Result<fs::path> picture_dir() const override { return pick(2, "Pictures", "no pictures"); }

private:
    Result<fs::path> pick(int rank, char const* name, char const* error) const
    {
        // The failing bases are those ranked up to m_failing: 1 is the documents folder, 2 the
        // pictures folder and 3 the data folder. With m_failing at 2, documents and pictures fail
        // and data still resolves; with 0 everything resolves.
        if (rank <= m_failing)
            return fail(error);
        return m_root / name;
    }
    fs::path m_root;
    int m_failing;
};

TEST_F(Shot, TheScreenshotFolderFollowsTheScopeAndTheFirstBaseThatResolves)
{
    fs::path root = dir / "paths";
    struct Case {
        int failing;
        std::optional<fs::path> folder;
    };
    // The expected fallback runs from documents to pictures to the application data folder. The
    // same two folder names are appended whichever base is used, and when all three fail the error
    // quotes the reason of the last one tried.
    Case const cases[] = {
        { 0, root / "Documents" / "截图" / "_guest" },
        { 1, root / "Pictures" / "截图" / "_guest" },
        { 2, root / "data" / "截图" / "_guest" },
        { 3, std::nullopt },
    };
    for (auto const& each : cases) {
        PartialPaths paths(root, each.failing);
        auto folder = screenshot_dir(paths);
        if (each.folder) {
            ASSERT_TRUE(folder) << each.failing;
            EXPECT_EQ(*folder, *each.folder);
        } else {
            ASSERT_FALSE(folder);
            EXPECT_EQ(code_of(folder.error()), "shot.save.noDir");
            EXPECT_TRUE(folder.error().ends_with("找不到可以存图的目录：no data")) << folder.error();
        }
    }
    set_active_account_id("acct-7");
    // With an account active its id takes the place of "_guest", so each account keeps its images
    // apart. The command also creates the folder, since the page may show or open it before
    // anything is saved.
    EXPECT_EQ(*screenshot_dir(PartialPaths(root, 0)), root / "Documents" / "截图" / "acct-7");
    EXPECT_EQ(call("shot_dir"), Json((home.home() / "Documents" / "截图" / "acct-7").string()));
    EXPECT_TRUE(fs::is_directory(home.home() / "Documents" / "截图" / "acct-7"));
}

// The file name has a resolution of one second, so quick saves collide. Each collision must get a
// counter instead of overwriting the earlier image.
TEST_F(Shot, SavesInTheSameSecondKeepEveryImageWhole)
{
    ScopedTimeZone zone("UTC");
    // The images differ in content and length: two of 200,000 bytes and one short one. A save that
    // wrote into another's file would show up as mixed bytes or a wrong length.
    std::string first(200'000, 'a');
    std::string second(200'000, 'b');
    std::string third = PNG_BYTES;
    std::vector<fs::path> saved;
    // Retried when the clock turns a second between the saves; a failed try's files go first, so a retry within
    // the same second starts from the plain name again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (auto const& path : saved)
            fs::remove(path);
        saved.clear();
        for (auto const* bytes : { &first, &second, &third })
            saved.emplace_back(call("shot_save", { { "pngBase64", base64_encode(*bytes) } }).get<std::string>());
        // The attempt counts only when all three saves fell into the same second, which is the
        // case when the second and third names are the first plus "-2" and "-3". After five
        // attempts the checks below judge whatever the last one produced.
        if (saved[0].stem().string() + "-2" == saved[1].stem().string()
            && saved[0].stem().string() + "-3" == saved[2].stem().string())
            break;
    }
    std::regex name(R"(shot-\d{8}-\d{6}\.png)");
    ASSERT_TRUE(std::regex_match(saved[0].filename().string(), name)) << saved[0];
    auto stem = saved[0].stem().string();
    EXPECT_EQ(saved[1].filename(), stem + "-2.png");
    EXPECT_EQ(saved[2].filename(), stem + "-3.png");
    EXPECT_EQ(saved[0].parent_path(), home.home() / "Documents" / "截图" / "_guest");
    EXPECT_EQ(read_text(saved[0]), first);
    EXPECT_EQ(read_text(saved[1]), second);
    EXPECT_EQ(read_text(saved[2]), third);
}

// Decoding is strict, and a fault in the text carries the same code whether the image was to be
// saved or copied. An empty image, in contrast, has a separate code for each command.
TEST_F(Shot, BadImageTextIsRefusedWithItsCode)
{
    // A fault at the very end of a long text (far beyond any buffer the decoder or the dispatcher reads in) is
    // still found; four megabytes show that without copying sixty through the bridge.
    std::string long_text(4 * 1024 * 1024, 'A');
    // One character outside the base64 alphabet in the last place: a decoder that checked only the
    // first part of the text would let it pass.
    long_text.back() = '*';
    struct Case {
        std::string text;
        char const* save_code;
        char const* copy_code;
    };
    // A data URL prefix, a line break within the text and missing padding are all refused. The two
    // bytes "ab" encode to four characters ending in "="; cutting that to three leaves only the
    // padding out, and that is enough for a refusal.
    std::vector<Case> const cases = {
        { "data:image/png;base64," + base64_encode(PNG_BYTES), "shot.save.base64", "shot.save.base64" },
        { base64_encode(PNG_BYTES).insert(8, "\n"), "shot.save.base64", "shot.save.base64" },
        { base64_encode("ab"), "", "" },
        { base64_encode("ab").substr(0, 3), "shot.save.base64", "shot.save.base64" },
        { "", "shot.save.empty", "shot.copy.emptyImage" },
        { long_text, "shot.save.base64", "shot.save.base64" },
    };
    for (auto const& each : cases) {
        // Labels are cut to 40 characters, so the four-megabyte case stays readable in a failure
        // message.
        auto label = each.text.substr(0, 40);
        if (*each.save_code == 0)
            continue;
        auto saving = refusal("shot_save", { { "pngBase64", each.text } });
        EXPECT_EQ(code_of(saving), each.save_code) << label;
        auto copying = refusal("shot_copy", { { "pngBase64", each.text } });
        EXPECT_EQ(code_of(copying), each.copy_code) << label;
    }
    EXPECT_TRUE(refusal("shot_save", { { "pngBase64", "" } }).ends_with("这张图是空的，没有东西可存。"));
    EXPECT_TRUE(
        refusal("shot_save", { { "pngBase64", "abc" } }).find("这张图的编码不是合法的 base64：") != std::string::npos);
}

// Cancelling the dialog is an ordinary outcome: the command answers null and leaves no file. The
// folder is made all the same, because the dialog opens in it.
TEST_F(Shot, SavingThroughTheDialog)
{
    auto folder = home.home() / "Documents" / "截图" / "_guest";
    auto dialog = std::make_shared<Platform::ScriptedFileDialog>(Platform::ScriptedFileDialog::cancelled());
    app.manage<Platform::FileDialog>(dialog);
    EXPECT_EQ(call("shot_save", { { "pngBase64", base64_encode(PNG_BYTES) }, { "ask", true } }), Json());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    auto asked = dialog->save_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].prompt, "保存截图");
    EXPECT_EQ(asked[0].default_folder, folder);
    // The dialog proposes the same kind of name that a save without asking would use.
    EXPECT_TRUE(std::regex_match(asked[0].default_name, std::regex(R"(shot-\d{8}-\d{6}\.png)")))
        << asked[0].default_name;
}

// The chosen path "a" becomes "a.png", and the command answers with the path really written, not
// the one chosen in the dialog. The folder is made beforehand because it lies outside the
// screenshot folder.
TEST_F(Shot, ANameWithoutExtensionGetsPng)
{
    auto chosen = dir / "elsewhere" / "a";
    fs::create_directories(chosen.parent_path());
    app.manage<Platform::FileDialog>(
        std::make_shared<Platform::ScriptedFileDialog>(Platform::ScriptedFileDialog::answering(chosen)));
    EXPECT_EQ(call("shot_save", { { "pngBase64", base64_encode(PNG_BYTES) }, { "ask", true } }),
        Json((dir / "elsewhere" / "a.png").string()));
    EXPECT_EQ(read_text(dir / "elsewhere" / "a.png"), PNG_BYTES);
}

// A dialog that fails to open must be told apart from one the user cancelled: this is a refusal
// with a code and the reason, where a cancel gives null.
TEST_F(Shot, ADialogThatCannotOpenIsReported)
{
    app.manage<Platform::FileDialog>(
        std::make_shared<Platform::ScriptedFileDialog>(Platform::ScriptedFileDialog::failing("no display")));
    auto refused = refusal("shot_save", { { "pngBase64", base64_encode(PNG_BYTES) }, { "ask", true } });
    EXPECT_EQ(code_of(refused), "shot.save.dialog");
    EXPECT_TRUE(refused.ends_with("打不开保存框：no display")) << refused;
}

TEST_F(Shot, CopyingRevealingAndPermission)
{
    EXPECT_EQ(call("shot_copy", { { "pngBase64", base64_encode(PNG_BYTES) } }), Json());
    EXPECT_EQ(clipboard->png(), PNG_BYTES);
    // A single blank is copied as it is. Only a text of no length at all is refused, so nothing is
    // trimmed on the way to the clipboard.
    EXPECT_EQ(call("shot_copy_text", { { "text", " " } }), Json());
    EXPECT_EQ(clipboard->text(), " ");
    auto empty = refusal("shot_copy_text", { { "text", "" } });
    EXPECT_EQ(code_of(empty), "shot.copy.emptyText");
    EXPECT_TRUE(empty.ends_with("没有可复制的文字。"));

    FailingClipboard refusing;
    // The functions are called directly with the refusing clipboard. Image and text share one
    // code, because the user meets the same problem in both cases.
    EXPECT_EQ(code_of(shot_copy(refusing, base64_encode(PNG_BYTES)).error()), "shot.copy.denied");
    EXPECT_EQ(code_of(shot_copy_text(refusing, "x").error()), "shot.copy.denied");

    EXPECT_EQ(call("shot_reveal"), Json());
    auto folder = home.home() / "Documents" / "截图" / "_guest";
    // Revealing opens the screenshot folder itself, so the recorded action is "open" and not
    // "reveal".
    EXPECT_EQ(opener->calls(), (std::vector<Platform::RecordingOpener::Call> { { "open", folder.string() } }));
    Platform::RecordingOpener failing("no file manager");
    EXPECT_EQ(shot_reveal(app.paths(), failing).error(), "打不开访达：no file manager");

    // Nothing was scripted for these commands: the permission reads as granted, and asking for it,
    // opening its settings or resetting it succeeds without further steps.
    EXPECT_EQ(call("shot_permission"), Json(true));
    EXPECT_EQ(call("shot_request_permission"), Json(true));
    EXPECT_EQ(call("shot_open_permission_settings"), Json());
    EXPECT_EQ(call("shot_reset_permission"), Json());
}

// The remembered path is checked again each time it is asked for, because the user can delete the
// movie at any moment. No state, no recording yet and a vanished file give three different
// answers.
TEST_F(Shot, TheLastRecordingMustStillExist)
{
    App bare;
    EXPECT_EQ(last_record_path(bare).error(), "录屏状态没有注册（内部错误）。");
    EXPECT_EQ(last_record_path(app).error(), "这个会话里还没有录过屏。");
    auto movie = dir / "rec-1.mp4";
    write_text(movie, "movie");
    app.state<Recording>()->last_file = movie;
    EXPECT_EQ(*last_record_path(app), movie);
    fs::remove(movie);
    EXPECT_EQ(code_of(last_record_path(app).error()), "shot.file.gone");
}

TEST(ShotReadingOrder, RowsTopDownThenLeftToRightWithANonTransitiveRow)
{
    // The arguments after the text are x, y and the height. y grows upwards, so 0.9 is the top of
    // the image and the line with the larger y is read first.
    auto line = [](char const* text, float x, float y, float h) { return OcrLine { text, 0.9f, x, y, 0.1f, h }; };
    // b shares a row with a and with c, but a and c are on different rows: any order is consistent with some
    // pairs only; the sort must finish and keep what the comparison says between neighbours.
    std::vector<OcrLine> lines = {
        line("c", 0.1f, 0.40f, 0.1f),
        line("b", 0.5f, 0.44f, 0.1f),
        line("a", 0.9f, 0.48f, 0.1f),
        line("top", 0.7f, 0.9f, 0.05f),
        line("low-right", 0.6f, 0.1f, 0.05f),
        line("low-left", 0.2f, 0.1f + 0.01f, 0.05f),
        line("thin-2", 0.3f, 0.7f, NAN),
        line("thin-1", 0.1f, 0.7003f, 0.0f),
    };
    // c at y 0.40 and b at 0.44 share a row, so the smaller x goes first: c before b, and by the
    // same rule b before a. Taken directly, a at 0.48 would precede c, since they are on different
    // rows. The comparison is thus no strict weak ordering, which std::sort and std::stable_sort
    // require.
    sort_reading_order(lines);
    std::vector<std::string> order;
    for (auto const& each : lines)
        order.push_back(each.text);
    EXPECT_EQ(order, (std::vector<std::string> { "top", "thin-1", "thin-2", "c", "b", "a", "low-left", "low-right" }));

    // Two boxes at the same place must keep the order in which the recogniser gave them.
    std::vector<OcrLine> ties = { line("first", 0.5f, 0.5f, 0.1f), line("second", 0.5f, 0.5f, 0.1f) };
    sort_reading_order(ties);
    EXPECT_EQ(ties[0].text, "first");
}

// The command decodes the image, hands the bytes to the recogniser, drops blank lines, sorts the
// rest and writes them as JSON.
TEST_F(Shot, RecognitionAnswersLinesInReadingOrderAsJson)
{
    std::vector<Platform::RecognizedLine> raw = {
        { "world", 0.5f, 0.6f, 0.5f, 0.2f, 0.1f },
        { "   ", 0.9f, 0.1f, 0.8f, 0.2f, 0.1f },
        { " hello", 0.25f, 0.1f, 0.52f, 0.3f, 0.1f },
        { "上面", 1.0f / 3.0f, 0.0f, 0.8f, INFINITY, 0.1f },
    };
    recognizer->set_answer(raw);
    auto answer = bridge.call("shot_ocr", { { "pngBase64", base64_encode(PNG_BYTES) } });
    ASSERT_TRUE(answer) << answer.error();
    // The numbers come out in the shortest form of a float: one third reads 0.33333334, and 0.1
    // does not grow the digits of a double. The infinite width becomes null, since JSON has no
    // infinity. The blank line is gone, while " hello" keeps its leading blank.
    EXPECT_EQ(answer->dump(),
        R"([{"text":"上面","confidence":0.33333334,"x":0,"y":0.8,"w":null,"h":0.1},)"
        R"({"text":" hello","confidence":0.25,"x":0.1,"y":0.52,"w":0.3,"h":0.1},)"
        R"({"text":"world","confidence":0.5,"x":0.6,"y":0.5,"w":0.2,"h":0.1}])");
    // The recogniser must receive the decoded bytes, not the base64 text.
    EXPECT_EQ(recognizer->seen(), std::vector<std::string> { PNG_BYTES });

    auto prefixed = refusal("shot_ocr", { { "pngBase64", "data:image/png;base64,AAAA" } });
    EXPECT_TRUE(prefixed.starts_with("这张图的编码不是合法的 base64：")) << prefixed;
    // The same fault carries a code when saving or copying; here it is plain text.
    EXPECT_EQ(code_of(prefixed), "");
    auto empty = refusal("shot_ocr", { { "pngBase64", "" } });
    EXPECT_EQ(code_of(empty), "shot.ocr.empty");
    EXPECT_TRUE(empty.ends_with("这张图是空的。"));

    Platform::ScriptedRecognizer failing(fail("unreadable"));
    auto failed = shot_ocr_image(failing, "x");
    EXPECT_EQ(code_of(failed.error()), "shot.ocr.failed");
    EXPECT_TRUE(failed.error().ends_with("系统没能认出这张图里的文字：unreadable"));
}

// ---- Screen recording ----

namespace {

// A clock that moves on by `step` at every reading: a recording's start and end are one step apart.
std::function<std::chrono::steady_clock::time_point()> stepping_clock(std::chrono::milliseconds step)
{
    // The time point starts at the clock's epoch and moves before each reading. With a step of
    // 1500 ms the readings are 1.5 s and 3.0 s, so a recording that reads the clock at its start
    // and its end always lasts exactly 1.5 s.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    // A std::function must be copyable and a mutex is not, so the mutex and the time are held by
    // shared pointers. Copies of the clock then go on from one another instead of each starting
    // anew.
    auto lock = std::make_shared<std::mutex>();
    return [now, lock, step] {
        std::lock_guard guard(*lock);
        *now += step;
        return *now;
    };
}

Platform::MonitorInfo screen(char const* name, Platform::PhysicalPosition position, Platform::PhysicalSize size,
    double scale, Platform::PhysicalPosition work_position, Platform::PhysicalSize work_size, bool primary)
{
    Platform::MonitorInfo monitor;
    monitor.name = name;
    monitor.position = position;
    monitor.size = size;
    monitor.scale_factor = scale;
    monitor.work_position = work_position;
    monitor.work_size = work_size;
    monitor.primary = primary;
    return monitor;
}

// What the recording controls set of a window, in one line.
std::string window_summary(Platform::WindowDefinition const& window)
{
    // A coordinate that was not set is printed as -1, so a window without a position still gives a
    // comparable line.
    auto text = fmt::format("{} {} at {},{} size {}x{}", window.url, window.title, window.x.value_or(-1),
        window.y.value_or(-1), window.width, window.height);
    // Three of the flags are negated, so that a word appears for what the controls deliberately
    // switch off: focus, decorations and resizing. An ordinary window gets no words for these.
    for (auto [set, word] : { std::pair { window.always_on_top, "above" }, { !window.focus_on_map, "unfocused" },
             { window.transparent, "transparent" }, { !window.decorations, "undecorated" },
             { !window.resizable, "fixed" }, { window.click_through, "click-through" } }) {
        if (set)
            text += fmt::format(" {}", word);
    }
    return text;
}

// Adds to the Shot fixture what a recording needs: clocks under the test's control, a silent sound
// source, a fixed display name and helpers that look into the running recorder. The recorder is a
// real process, so the tests that stop it run the command on a second thread.
class Record : public Shot {
protected:
    void SetUp() override
    {
        // The base must run first, since it creates and manages the ShotState that is changed
        // below.
        Shot::SetUp();
        state = app.state<ShotState>();
        // One and a half seconds is longer than the one second below which a full-screen recording
        // that ends by itself is taken for a failure.
        state->record_clock = stepping_clock(1500ms);
        // The capsule's clock stands still: its title reads 00:00 however long a loaded machine takes.
        state->capsule_clock = [] { return std::chrono::steady_clock::time_point {}; };
        // ffmpeg's generated silence replaces a sound device, which a test machine need not have.
        state->record_audio_input = { "-f", "lavfi", "-i", "anullsrc" };
        // The ticking flag is global, so a ticker from an earlier test could otherwise still act
        // on this one's shell. TearDown clears it again before the base is torn down, while the
        // shell still exists.
        CAPSULE_TICKING = false;
    }
    void TearDown() override
    {
        CAPSULE_TICKING = false;
        Shot::TearDown();
    }

    fs::path folder() const { return *screenshot_dir(app.paths()); }
    std::vector<std::string> record_calls() const
    {
        std::vector<std::string> out;
        for (auto const& call : capture->calls()) {
            // The capture double logs screenshots and recordings together. Only recorder starts
            // and window choices are kept here, so a count of them shows whether the recorder was
            // reached.
            if (call.starts_with("record ") || call == "pick window")
                out.push_back(call);
        }
        return out;
    }
    // The recorder's arguments of the last recording.
    std::vector<std::string> last_arguments() const
    {
        auto calls = record_calls();
        std::vector<std::string> words;
        if (calls.empty() || !calls.back().starts_with("record "))
            return words;
        // The log holds the command line as one string after "record ", which is 7 characters
        // long. It is split at single blanks, so an argument that itself contained a blank would
        // come out as two words. If the last call was a window choice, the result is empty.
        std::string_view rest = calls.back();
        rest.remove_prefix(7);
        while (!rest.empty()) {
            auto blank = rest.find(' ');
            words.emplace_back(rest.substr(0, blank));
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        return words;
    }
    // Waits (briefly polling) until the recorder runs and handles SIGINT, as the real one does once it records. The
    // scripted recorder is a shell, which catches SIGINT from its first instant, before its trap is set (a signal then
    // would end it with nothing written); its pause child starts only after the trap, so that child is the sign.
    bool recorder_running()
    {
        auto recording = app.state<Recording>();
        // Up to a minute: a guard against a recorder that never starts, not a measure.
        for (int round = 0; round < 6000; ++round) {
            pid_t pid = -1;
            {
                // The lock is held only to copy the pid. Reading /proc and sleeping happen outside
                // it, or the recording thread could not publish its process.
                std::lock_guard lock(recording->lock);
                if (recording->process)
                    pid = recording->process->pid();
            }
            if (pid > 0 && catches_sigint(pid) && has_child(pid))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static bool has_child(pid_t pid)
    {
        // The kernel lists the child pids of a thread in this file, separated by blanks. Any digit
        // at all means that there is at least one child.
        auto children = read_text(fmt::format("/proc/{0}/task/{0}/children", pid));
        return children.find_first_of("0123456789") != std::string::npos;
    }
    static bool catches_sigint(pid_t pid)
    {
        auto status = read_text(fmt::format("/proc/{}/status", pid));
        auto at = status.find("SigCgt:\t");
        if (at == std::string::npos)
            return false;
        auto mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
        return (mask >> (SIGINT - 1)) & 1;
    }
    // Lets the posted window and tray work of the main thread run.
    void drain()
    {
        shell.run_on_main([] {});
    }

    // The display name becomes the first part of the grab's input: ":77+100,100" means display :77
    // from pixel 100,100. A fixed value makes the expected arguments independent of the machine.
    ScopedEnv display { "DISPLAY", ":77" };
    std::shared_ptr<ShotState> state;
};

} // namespace

// The region arrives as text from the page. Parsing checks only that there are exactly four
// numbers, while finite() separately tells whether they are usable; infinity and NaN pass the
// first check and fail the second.
TEST(RecordText, RectanglesAreFourNumbersEachTrimmed)
{
    struct Case {
        char const* text;
        std::optional<RectF> rectangle;
        bool finite;
    };
    double const inf = std::numeric_limits<double>::infinity();
    // Blanks around each number and a single leading plus are accepted, and so are exponents.
    // 1e999 is beyond the range of a double and becomes infinity instead of an error. Units,
    // hexadecimal numbers, empty parts and a doubled sign are refused.
    Case const cases[] = {
        { " 1, 2 ,3,4 ", RectF { 1, 2, 3, 4 }, true },
        { "100,100,400,300", RectF { 100, 100, 400, 300 }, true },
        { "-5,-6.5,7e1,+8", RectF { -5, -6.5, 70, 8 }, true },
        { "1e300,0,1,1", RectF { 1e300, 0, 1, 1 }, true },
        { "1e999,0,1,1", RectF { inf, 0, 1, 1 }, false },
        { "nan,0,10,10", std::nullopt, false }, // a number, checked apart below: NaN equals nothing
        { "1,2,3", std::nullopt, false },
        { "1,2,3,4,5", std::nullopt, false },
        { "", std::nullopt, false },
        { "1,,3,4", std::nullopt, false },
        { "1,2,3,4px", std::nullopt, false },
        { "++1,2,3,4", std::nullopt, false },
        { "0x10,2,3,4", std::nullopt, false },
    };
    for (auto const& c : cases) {
        auto parsed = parse_rect_text(c.text);
        if (std::string_view(c.text).starts_with("nan")) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_TRUE(std::isnan(parsed->x));
            EXPECT_FALSE(parsed->finite());
            continue;
        }
        EXPECT_EQ(parsed, c.rectangle) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->finite(), c.finite) << c.text;
        }
    }
}

TEST(RecordText, TheScopeFollowsModeAndRegion)
{
    using Kind = RecordScope::Kind;
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> region;
        RecordScope scope;
        char const* text;
    };
    // The mode is compared exactly, so "Region" and "WINDOW" fall back to the full screen. A
    // region text counts only together with a known mode and when it is not empty. A window with a
    // region is recorded as that region; a window without one is chosen later by a click. The text
    // is not parsed at this point.
    Case const cases[] = {
        { std::nullopt, std::nullopt, { Kind::Full }, "Full" },
        { std::nullopt, "1,2,3,4", { Kind::Full }, "Full" },
        { "region", std::nullopt, { Kind::Full }, "Full" },
        { "region", "", { Kind::Full }, "Full" },
        { "Region", "1,2,3,4", { Kind::Full }, "Full" },
        { "WINDOW", std::nullopt, { Kind::Full }, "Full" },
        { "window", std::nullopt, { Kind::Window }, "Window" },
        { "window", "", { Kind::Window }, "Window" },
        { "window", "10,20,30,40", { Kind::Region, "10,20,30,40" }, "Region(\"10,20,30,40\")" },
        { "region", "not numbers", { Kind::Region, "not numbers" }, "Region(\"not numbers\")" },
    };
    for (auto const& c : cases) {
        auto scope = record_scope(c.mode, c.region);
        EXPECT_EQ(scope, c.scope) << c.mode.value_or("-") << " " << c.region.value_or("-");
        EXPECT_EQ(record_scope_text(scope), c.text);
    }
}

TEST(RecordText, RegionsBecomePixelsOnlyWhenTheyFit)
{
    struct Case {
        RectF rectangle;
        double scale;
        std::optional<std::string> pixels;
    };
    // Points are multiplied by the scale before the size is judged. One by one point is too small
    // at scale 1 but gives 2x2 pixels at scale 2 and passes. Negative positions are kept and print
    // as "+-20". NaN, 1e300 and a width of 3e9, above the 2,147,483,647 of a signed 32-bit
    // integer, give no region.
    Case const cases[] = {
        { { 100, 100, 400, 300 }, 1, "400x300+100+100" },
        { { 100, 100, 400, 300 }, 2, "800x600+200+200" },
        { { -20, 0, 2, 2 }, 1, "2x2+-20+0" },
        { { 0, 0, 1, 5 }, 1, std::nullopt },
        { { 0, 0, 1, 1 }, 2, "2x2+0+0" },
        { { 1e300, 0, 10, 10 }, 1, std::nullopt },
        { { 0, 0, 3e9, 10 }, 1, std::nullopt },
        { { std::numeric_limits<double>::quiet_NaN(), 0, 10, 10 }, 1, std::nullopt },
    };
    for (auto const& c : cases) {
        auto pixels = region_pixels(c.rectangle, c.scale);
        std::optional<std::string> text;
        if (pixels)
            text = fmt::format("{}x{}+{}+{}", pixels->width, pixels->height, pixels->x, pixels->y);
        EXPECT_EQ(text, c.pixels) << c.rectangle.x << "," << c.rectangle.width << " ×" << c.scale;
    }
}

TEST_F(Record, TheRecorderArgumentsFollowScopeMouseAndSound)
{
    capture->set_recorder({ .bytes = "movie", .exit_code = 0 });
    // The movie reaches the recorder as our descriptor, never as a path in our folder.
    auto tail = [](std::string const&) {
        // The crop rounds each side down to an even number, 71 to 70 for example, because H.264 in
        // yuv420p needs even sizes. The format is named explicitly with "-f mov", since
        // "/dev/fd/3" has no extension from which ffmpeg could tell it.
        return std::vector<std::string> { "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-preset",
            "veryfast", "-pix_fmt", "yuv420p", "-f", "mov", "/dev/fd/3" };
    };
    auto head = [](char const* mouse, char const* size, char const* input) {
        return std::vector<std::string> { "-nostdin", "-y", "-hide_banner", "-nostats", "-loglevel", "error", "-f",
            "x11grab", "-draw_mouse", mouse, "-framerate", "30", "-video_size", size, "-i", input };
    };
    // Takes its first list by value and appends to that copy, so the shared silence and head lists
    // stay as they are. The order matters to ffmpeg: both inputs must come before the output
    // options of the tail.
    auto join = [](std::vector<std::string> a, std::vector<std::string> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        Json arguments;
        std::vector<std::string> expected_head;
        std::vector<std::string> sound;
    };
    std::vector<std::string> const silence { "-f", "lavfi", "-i", "anullsrc" };
    // Each row pairs the command's arguments with what the recorder must be given. The screen size
    // comes from the primary monitor, the pointer is drawn unless drawMouse is false, and the
    // silent input is added only when audio is true.
    Case const cases[] = {
        // Only `audio`: the whole (primary) screen with the pointer.
        { { { "audio", false } }, head("1", "1920x1080", ":77+0,0"), {} },
        { { { "audio", true }, { "drawMouse", false } }, head("0", "1920x1080", ":77+0,0"), silence },
        { { { "audio", false }, { "mode", "region" }, { "region", "100, 100, 400, 300" } },
            head("1", "400x300", ":77+100,100"), {} },
        // A window picked by rectangle is a region; `clicks` changes nothing.
        { { { "audio", false }, { "mode", "window" }, { "region", "5,6,70,80" }, { "clicks", true } },
            head("1", "70x80", ":77+5,6"), {} },
        { { { "audio", false }, { "mode", "Region" }, { "region", "5,6,70,80" } }, head("1", "1920x1080", ":77+0,0"),
            {} },
    };
    for (auto const& c : cases) {
        auto answer = call("shot_record_interactive", c.arguments);
        ASSERT_TRUE(answer.is_string()) << c.arguments.dump();
        EXPECT_EQ(last_arguments(), join(join(c.expected_head, c.sound), tail(answer.get<std::string>())))
            << c.arguments.dump();
    }

    // A window chosen by a click: its pixels, and never the pointer.
    capture->set_recorder(
        { .bytes = "movie", .exit_code = 0, .picked_window = Platform::CaptureRegion { 7, 8, 90, 60 } });
    // drawMouse is true, yet "0" is expected: a window chosen by a click is always recorded
    // without the pointer. The choice must also be logged directly before the recorder's start.
    auto answer = call("shot_record_interactive", { { "audio", false }, { "mode", "window" }, { "drawMouse", true } });
    ASSERT_TRUE(answer.is_string());
    EXPECT_EQ(last_arguments(), join(head("0", "90x60", ":77+7,8"), tail(answer.get<std::string>())));
    EXPECT_EQ(record_calls()[record_calls().size() - 2], "pick window");

    // Points are scaled to the screen's pixels.
    shell.set_monitors({ screen("hi", { 0, 0 }, { 3840, 2160 }, 2, { 0, 0 }, { 3840, 2160 }, true) });
    answer
        = call("shot_record_interactive", { { "audio", false }, { "mode", "region" }, { "region", "10,20,300,200" } });
    ASSERT_TRUE(answer.is_string());
    EXPECT_EQ(last_arguments(), join(head("1", "600x400", ":77+20,40"), tail(answer.get<std::string>())));
    EXPECT_NE(trace().find("点击高亮在 X11 上没有对应做法，忽略"), std::string::npos);
}

TEST_F(Record, EveryOutcomeRowAnswersAsItShould)
{
    using Recorder = Platform::ScriptedCapture::Recorder;
    struct Case {
        char const* name;
        Recorder recorder;
        std::chrono::milliseconds elapsed;
        bool stop;
        Json arguments;
        // A path, null, a code, or a plain text's beginning.
        std::optional<std::string> code;
        std::optional<std::string> plain;
        bool keeps;
    };
    Json const full { { "audio", false } };
    Json const window { { "audio", false }, { "mode", "window" } };
    // How the recorder ended decides first, then whether the movie holds a frame. Of two movies
    // that end by themselves within a second, the window is kept and the full screen is not. A
    // failed recorder with readable output gives "shot.rec.failed"; with nothing said, or only
    // bytes that are not UTF-8, it gives "shot.rec.noFile".
    Case const cases[] = {
        { "manual stop with a file", { .bytes = "movie" }, 300ms, true, full, {}, {}, true },
        { "manual stop without a file", {}, 300ms, true, full, {}, {}, false },
        { "ended by itself after a second", { .bytes = "movie", .exit_code = 0 }, 1500ms, false, full, {}, {}, true },
        { "ended by itself within a second", { .bytes = "movie", .exit_code = 0 }, 500ms, false, full, {},
            "系统录屏工具刚开录就自己结束了（0.5 "
            "秒），这段没留下。这通常不是权限问题——把这句话连同下面的原文一起发我：（它这次没有输出）",
            false },
        { "a window ended at once",
            { .bytes = "movie", .exit_code = 0, .picked_window = Platform::CaptureRegion { 0, 0, 50, 50 } }, 200ms,
            false, window, {}, {}, true },
        { "an abandoned window choice", {}, 200ms, false, window, {}, {}, false },
        { "error output", { .stderr_text = "x11grab: Cannot open display\n", .exit_code = 1 }, 200ms, false, full,
            "shot.rec.failed", {}, false },
        { "no file and nothing said", { .exit_code = 1 }, 200ms, false, full, "shot.rec.noFile", {}, false },
        { "output that is not UTF-8", { .stderr_text = "\xff\xfe", .exit_code = 1 }, 200ms, false, full,
            "shot.rec.noFile", {}, false },
        { "a file left by a failure", { .bytes = "half", .stderr_text = "broken pipe", .exit_code = 1 }, 200ms, false,
            full, "shot.rec.failed", {}, false },
        { "no recorder", { .start_error = "ffmpeg: No such file or directory" }, 200ms, false, full, "shot.rec.spawn",
            {}, false },
        // A movie of a header only (the grab was refused) is no recording, whatever the kind or the way it ended.
        { "a window movie without a frame",
            { .bytes = "header",
                .stderr_text = "Permission denied",
                .exit_code = 0,
                .picked_window = Platform::CaptureRegion { 0, 0, 50, 50 },
                .frameless = true },
            200ms, false, window, "shot.rec.failed", {}, false },
        { "a full-screen movie without a frame after a second",
            { .bytes = "header", .exit_code = 0, .frameless = true }, 1500ms, false, full, "shot.rec.noFile", {},
            false },
        { "a region movie without a frame",
            { .bytes = "header", .stderr_text = "Permission denied", .exit_code = 0, .frameless = true }, 1500ms, false,
            { { "audio", false }, { "mode", "region" }, { "region", "10,10,100,100" } }, "shot.rec.failed", {}, false },
        { "manual stop with a movie without a frame", { .bytes = "header", .frameless = true }, 300ms, true, full, {},
            {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        capture->set_recorder(c.recorder);
        // Each case needs its own duration, and a new stepping clock also restarts the time. The
        // 0.5 seconds quoted in the message of the short recording come from this clock.
        state->record_clock = stepping_clock(c.elapsed);
        // Before the first recording the folder may not exist yet, and iterating over it would
        // throw. Afterwards every case has made it, so the count taken after the run needs no such
        // check.
        auto before = fs::exists(folder()) ? std::distance(fs::directory_iterator(folder()), {}) : 0;
        std::string raw_answer;
        if (c.stop) {
            // The record command returns only when the recording is over, so it runs on another
            // thread while this one waits for the recorder and then cancels it.
            auto running = std::async(std::launch::async, [&] {
                return c.code || c.plain ? refusal("shot_record_interactive", c.arguments)
                                         : call("shot_record_interactive", c.arguments).dump();
            });
            ASSERT_TRUE(recorder_running());
            EXPECT_EQ(call("shot_record_cancel"), Json());
            raw_answer = running.get();
        } else if (c.code || c.plain) {
            raw_answer = refusal("shot_record_interactive", c.arguments);
        } else {
            raw_answer = call("shot_record_interactive", c.arguments).dump();
        }
        auto after = std::distance(fs::directory_iterator(folder()), {});
        if (c.code) {
            EXPECT_EQ(code_of(raw_answer), *c.code) << raw_answer;
        } else if (c.plain) {
            EXPECT_EQ(raw_answer, *c.plain);
        } else if (c.keeps) {
            auto answer = Json::parse(raw_answer);
            ASSERT_TRUE(answer.is_string()) << raw_answer;
            auto path = answer.get<std::string>();
            EXPECT_EQ(read_text(path), "movie");
            EXPECT_EQ(app.state<Recording>()->last_file, fs::path(path));
            EXPECT_TRUE(path.ends_with(".mov"));
        } else {
            EXPECT_EQ(raw_answer, "null");
        }
        // The folder's count rises by one exactly when a movie is kept. A file left by a failed
        // recorder, or the empty one that reserves the name, would be noticed here.
        EXPECT_EQ(after, before + (c.keeps ? 1 : 0)) << "only a kept movie stays";
        // Every way out leaves the state idle and the controls gone.
        drain();
        auto recording = app.state<Recording>();
        EXPECT_FALSE(recording->active);
        EXPECT_FALSE(recording->process);
        EXPECT_FALSE(shell.has_tray(CAPSULE_ID));
        EXPECT_TRUE(shell.shortcuts().empty());
    }
    EXPECT_NE(trace().find("产物 0 字节；stderr=x11grab: Cannot open display"), std::string::npos);
    EXPECT_NE(trace().find("ffmpeg 起不来：ffmpeg: No such file or directory"), std::string::npos);
    EXPECT_NE(trace().find("录屏结束，返回：null"), std::string::npos);
}

// Follows one recording from its controls to its stop and checks that everything shown for it is
// taken away again. The region is 400x300 at 100,100.
TEST_F(Record, ARegionRecordingShowsItsControlsAndStopsByCommand)
{
    capture->set_recorder({ .bytes = "movie" });
    auto running = std::async(std::launch::async, [&] {
        return call("shot_record_interactive",
            { { "audio", false }, { "mode", "region" }, { "region", "100,100,400,300" },
                { "avoid", "100,100,400,300" } });
    });
    ASSERT_TRUE(recorder_running());
    drain();
    // The capsule with its dot, title and menu; Esc bound; the frame 4 points outside the region, click-through.
    auto capsule = shell.tray(CAPSULE_ID);
    ASSERT_TRUE(capsule);
    EXPECT_EQ(capsule->label, "录制中 00:00");
    EXPECT_EQ(capsule->tooltip, "正在录屏 · 左键点一下停止，右键出菜单（Esc 也可以）");
    ASSERT_EQ(capsule->menu.size(), 2u);
    EXPECT_EQ(capsule->menu[0].id, CAPSULE_STOP_ID);
    EXPECT_EQ(capsule->menu[0].label, "停止录制（Esc）");
    EXPECT_EQ(capsule->menu[1].id, CAPSULE_SHOW_ID);
    EXPECT_EQ(capsule->menu[1].label, "打开录屏面板");
    ASSERT_EQ(shell.shortcuts().size(), 1u);
    EXPECT_TRUE(same(shell.shortcuts()[0], escape_shortcut()));
    auto frame = shell.window(RECORD_FRAME_LABEL);
    ASSERT_TRUE(frame);
    // Four points are added on every side: 100 - 4 = 96 for the corner, 400 + 8 = 408 and 300 + 8
    // = 308 for the size. The border therefore lies outside what is recorded.
    EXPECT_EQ(window_summary(frame->definition),
        "record-pick.html 录制范围 at 96,96 size 408x308 above unfocused transparent undecorated fixed click-through");
    // The window's shape is four strips, not a filled rectangle, so its middle is open. The first
    // strip is 4 high, and the last begins at 408 - 4 = 404, the right edge.
    ASSERT_EQ(frame->definition.shape.size(), 4u);
    EXPECT_EQ(frame->definition.shape[0].height, 4);
    EXPECT_EQ(frame->definition.shape[3].x, 404);

    // A second recording meanwhile is refused before it touches the controls.
    auto operations = shell.operations().size();
    auto busy = refusal("shot_record_interactive", { { "audio", false } });
    EXPECT_EQ(busy, "已经有一段录屏在进行中。先在系统工具栏里点停止，或点「手动终止」。");
    drain();
    // An unchanged number of shell operations shows that the refused recording neither replaced
    // nor removed the capsule, the frame or the Esc binding of the running one.
    EXPECT_EQ(shell.operations().size(), operations);

    EXPECT_EQ(call("shot_record_cancel"), Json());
    auto answer = running.get();
    ASSERT_TRUE(answer.is_string());
    drain();
    EXPECT_FALSE(shell.window(RECORD_FRAME_LABEL));
    EXPECT_FALSE(shell.has_tray(CAPSULE_ID));
    EXPECT_TRUE(shell.shortcuts().empty());
    // The command stop sends no event.
    EXPECT_TRUE(taken_events().empty());
    // The trace is compared by order, not as a whole. The 1.50s is the step of the test's clock,
    // the 5 bytes are the word "movie", and the recorder ends with status 255 after the signal,
    // which counts as a manual stop and not as a failure.
    EXPECT_TRUE(lines_in_order(trace(),
        { "开始录屏 path=",
            "audio=false clicks=false region=100,100,400,300 draw_mouse=true mode=region avoid=100,100,400,300",
            "菜单栏胶囊已创建", "Esc 已绑成全局停止键", "已占位，scope=Region(\"100,100,400,300\")",
            "ffmpeg 已启动 pid=", "手动终止：向 pid", "ffmpeg 已退出 status=exit status: 255 手动终止=true 用时=1.50s",
            "产物 5 字节；stderr=（空）", "Esc 已解绑", "录屏结束，返回：" }));

    // Recordings within one second get the counter.
    auto second = std::async(std::launch::async, [&] {
        return call("shot_record_interactive", { { "audio", false } });
    });
    ASSERT_TRUE(recorder_running());
    EXPECT_EQ(call("shot_record_cancel"), Json());
    auto second_path = second.get().get<std::string>();
    auto first_path = answer.get<std::string>();
    // Unless the clock's second turned between them.
    if (fs::path(second_path).stem().string().substr(0, 19) == fs::path(first_path).stem().string()) {
        EXPECT_EQ(fs::path(second_path).stem().string(), fs::path(first_path).stem().string() + "-2");
    }
    EXPECT_TRUE(fs::path(first_path).filename().string().starts_with("rec-"));
}

TEST_F(Record, AWindowIsClippedToTheScreensBeforeRecording)
{
    auto primary = screen("a", { 0, 0 }, { 1920, 1080 }, 1, { 0, 0 }, { 1920, 1080 }, true);
    auto second = screen("b", { 1920, 0 }, { 1280, 1024 }, 1, { 1920, 0 }, { 1280, 1024 }, false);
    struct Case {
        char const* name;
        std::vector<Platform::MonitorInfo> monitors;
        Platform::CaptureRegion picked;
        // "WxH+X,Y" of the grab; empty: refused before the recorder starts.
        std::string grab;
    };
    // A window may reach past the screens, but the grab may not. 400 wide from -20 leaves 380 from
    // 0; 400x300 at 1800,1000 leaves 120x80 on a 1920x1080 screen. The fourth window keeps its
    // full width over both monitors and loses only the 5 rows above the top. One visible column is
    // too little and is refused like none.
    Case const cases[] = {
        { "hangs off the left edge", { primary }, { -20, 10, 400, 300 }, "380x300+0,10" },
        { "hangs off the bottom right", { primary }, { 1800, 1000, 400, 300 }, "120x80+1800,1000" },
        { "wholly on the screen", { primary }, { 5, 6, 70, 80 }, "70x80+5,6" },
        { "across two monitors, above the top", { primary, second }, { 1900, -5, 100, 50 }, "100x45+1900,0" },
        { "off every screen", { primary }, { 2000, 0, 100, 100 }, "" },
        { "one pixel on the screen", { primary }, { -99, 0, 100, 100 }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        shell.set_monitors(c.monitors);
        capture->set_recorder({ .bytes = "movie", .exit_code = 0, .picked_window = c.picked });
        auto calls = record_calls().size();
        if (c.grab.empty()) {
            auto refused = refusal("shot_record_interactive", { { "audio", false }, { "mode", "window" } });
            EXPECT_EQ(code_of(refused), "shot.rec.failed") << refused;
            EXPECT_TRUE(refused.ends_with("选中的窗口不在屏幕上")) << refused;
            // The window choice is logged as one call. A second one would mean that the recorder
            // was started in spite of the refusal.
            EXPECT_EQ(record_calls().size(), calls + 1) << "only the pick";
            continue;
        }
        auto answer = call("shot_record_interactive", { { "audio", false }, { "mode", "window" } });
        ASSERT_TRUE(answer.is_string());
        auto arguments = last_arguments();
        auto size = std::find(arguments.begin(), arguments.end(), "-video_size");
        ASSERT_TRUE(size != arguments.end() && size + 3 < arguments.end());
        // The words after "-video_size" are the size, "-i" and the input, so the input stands
        // three places on. Its first four characters ":77+" are removed, which leaves "0,10" to be
        // joined with the size.
        EXPECT_EQ(fmt::format("{}+{}", *(size + 1), (size + 3)->substr(4)), c.grab);
    }
    EXPECT_NE(trace().find("窗口 400x300+-20+10 超出屏幕，只录屏幕上的 380x300+0+10"), std::string::npos) << trace();
}

TEST_F(Record, AFailedRecordingRemovesOnlyItsOwnFile)
{
    // The movie's name is taken before the window choice, which lasts as long as the user takes. Meanwhile another
    // program cannot create a file of that name; one that moves its own file there keeps it when the recorder fails.
    auto movies = [&] {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().starts_with("rec-"))
                found.push_back(entry.path());
        return found;
    };
    std::optional<fs::path> taken;
    capture->set_recorder({ .stderr_text = "File exists",
        .exit_code = 1,
        .picked_window = Platform::CaptureRegion { 0, 0, 50, 50 },
        .during_pick = [&] {
            // At this moment the reserved name must already exist as an empty file. That file is
            // what makes an exclusive create by another program fail.
            auto reserved = movies();
            ASSERT_EQ(reserved.size(), 1u) << "the name is not reserved before the window choice";
            taken = reserved[0];
            EXPECT_EQ(fs::file_size(*taken), 0u);
            auto created = create_new_file(*taken, "someone else's");
            ASSERT_TRUE(created);
            EXPECT_FALSE(*created) << "another program could create a file of the recording's name";
            write_text(folder() / "other", "someone else's");
            // A rename replaces whatever stands at the target, so unlike an exclusive create it
            // succeeds against the reserved name. Afterwards the name belongs to a different file,
            // which the failing recording must recognise and leave alone.
            fs::rename(folder() / "other", *taken);
        } });
    auto refused = refusal("shot_record_interactive", { { "audio", false }, { "mode", "window" } });
    EXPECT_EQ(code_of(refused), "shot.rec.failed") << refused;
    ASSERT_TRUE(taken);
    ASSERT_TRUE(fs::exists(*taken)) << "the recording removed another program's file";
    EXPECT_EQ(read_text(*taken), "someone else's");

    // Its own empty file goes with a failure, and an abandoned window choice leaves nothing either.
    fs::remove(*taken);
    capture->set_recorder({ .stderr_text = "broken", .exit_code = 1 });
    EXPECT_EQ(code_of(refusal("shot_record_interactive", { { "audio", false } })), "shot.rec.failed");
    // A recorder script without a picked window stands for a user who gives up the choice. The
    // answer is null, and the reserved empty file has to go as well.
    capture->set_recorder({});
    EXPECT_EQ(call("shot_record_interactive", { { "audio", false }, { "mode", "window" } }), Json());
    EXPECT_TRUE(movies().empty());
}

TEST_F(Record, WhateverTakesTheMovieNameDuringTheWindowChoiceTheRecorderWritesOnlyItsOwnFile)
{
    // While the person chooses a window, another program puts at the reserved name a link or a hard link to its own
    // file, a FIFO or a socket. The recorder writes through our descriptor, never the name: the outside file keeps its
    // bytes and permissions, a FIFO holds nobody, the stop ends the recording, and what stands at the name stays.
    for (auto planting : { Plant::Last, Plant::HardLink, Plant::Fifo, Plant::Socket }) {
        SCOPED_TRACE(plant_name(planting));
        // The outside file is made anew for each round with mode 0640 and known content, so any
        // write through the planted name, or any change of its permissions, can be seen.
        auto outside = dir / "outside.mov";
        fs::remove(outside);
        write_text(outside, "precious");
        ::chmod(outside.c_str(), 0640);
        std::optional<fs::path> taken;
        capture->set_recorder(
            { .bytes = "movie", .picked_window = Platform::CaptureRegion { 0, 0, 50, 50 }, .during_pick = [&] {
                 for (auto const& entry : fs::directory_iterator(folder()))
                     if (entry.path().filename().string().starts_with("rec-"))
                         taken = entry.path();
                 ASSERT_TRUE(taken);
                 fs::remove(*taken);
                 // In this test Plant::Last stands for a plain symbolic link to the outside file,
                 // made here; the other kinds are made by the shared helper.
                 if (planting == Plant::Last)
                     fs::create_symlink(outside, *taken);
                 else
                     plant_at_name(planting, *taken, outside);
             } });
        std::string answer;
        // The limit on the time matters most for the FIFO: opening one for writing blocks until a
        // reader comes, so a recorder that used the name would wait without end.
        within_ceiling(fmt::format("a recording with {} at its name", plant_name(planting)), [&] {
            auto running = std::async(std::launch::async, [&] {
                return refusal("shot_record_interactive", { { "audio", false }, { "mode", "window" } });
            });
            ASSERT_TRUE(recorder_running());
            EXPECT_EQ(call("shot_record_cancel"), Json());
            answer = running.get();
        });
        // The recording was stopped by hand, which would normally keep the movie or answer null.
        // It is a failure here, because the file at the name is no longer the one that was
        // recorded into.
        EXPECT_EQ(code_of(answer), "shot.rec.failed") << answer;
        EXPECT_EQ(read_text(outside), "precious");
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        ASSERT_TRUE(taken);
        // symlink_status looks at the name itself. A check that follows links would ask about the
        // outside file instead and would miss a removed link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(*taken))) << "what another program put at the name was removed";
        fs::remove(*taken);
        drain();
    }
}

// Uses the real ffmpeg tools instead of the scripted double, because the decision rests on how a
// real movie file is read. It separates three answers: a frame, no frame, and a file that could
// not be read.
TEST(RecordProduct, AMovieCountsWhenItHoldsAFrame)
{
    // ffmpeg makes the samples: one frame, and the 185-byte movie of a header only that a refused grab leaves.
    TempDir dir;
    auto make = [&](char const* name, int frames) {
        auto path = dir / name;
        auto made = std::system(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x64:rate=30 "
                                            "-frames:v {} -c:v libx264 -pix_fmt yuv420p '{}'",
            frames, path.string())
                                    .c_str());
        EXPECT_EQ(made, 0) << "ffmpeg is not installed (scripts/deps/shot.txt)";
        return path;
    };
    Platform::MaimCapture capture;
    auto one = make("one.mov", 1);
    auto none = make("none.mov", 0);
    auto text = dir / "text.mov";
    write_text(text, "movie");
    // Comparing with a Result<bool> demands both success and the value. The two checks for the
    // text and the missing file test only for an error, which is not the same as a successful "no
    // frame".
    EXPECT_EQ(capture.movie_has_frame(one), Result<bool>(true));
    EXPECT_EQ(capture.movie_has_frame(none), Result<bool>(false));
    EXPECT_FALSE(capture.movie_has_frame(text)) << "not a movie: the reader's reason";
    EXPECT_FALSE(capture.movie_has_frame(dir / "missing.mov"));
    // The folder "bin" was never made, so no reader can be found there. Reading fails although the
    // movie holds a frame and the tools are installed elsewhere.
    Platform::MaimCapture elsewhere("maim", (dir / "bin" / "ffmpeg").string());
    EXPECT_FALSE(elsewhere.movie_has_frame(one)) << "ffprobe is looked for beside the recorder";
}

TEST_F(Record, BadRegionsNeverReachTheRecorder)
{
    capture->set_recorder({ .bytes = "movie", .exit_code = 0 });
    // The region comes from the page and would end up in the recorder's arguments, so everything
    // that is not four usable numbers is stopped first, including extra options after valid
    // numbers. "0,0,1,1" does parse, but at scale 1 it is smaller than two pixels and gets the
    // same message.
    for (auto const* region : { "nan,0,10,10", "1e300,0,1,1", "1,2,3", "100,100,400,300 -i /etc/passwd", "0,0,1,1" }) {
        auto refused
            = refusal("shot_record_interactive", { { "audio", false }, { "mode", "region" }, { "region", region } });
        EXPECT_EQ(code_of(refused), "shot.rec.failed") << region;
        EXPECT_TRUE(refused.ends_with(fmt::format("录屏范围不是四个数字：{}", region))) << refused;
        drain();
        EXPECT_FALSE(shell.window(RECORD_FRAME_LABEL)) << region;
        EXPECT_FALSE(shell.has_tray(CAPSULE_ID));
        EXPECT_FALSE(app.state<Recording>()->active);
    }
    EXPECT_TRUE(record_calls().empty());
}

// Two conditions are settled before a process starts: the folder must be possible to make and the
// recording state must be registered. In both cases the log of recorder calls stays empty.
TEST_F(Record, TheFolderAndTheStateDecideBeforeAnythingStarts)
{
    // The screenshot folder cannot be made: a file stands where it goes.
    fs::create_directories(folder().parent_path());
    // An ordinary file at the folder's path makes the creation fail. It is removed again so that
    // the second half does not fail for this reason.
    write_text(folder(), "in the way");
    auto refused = refusal("shot_record_interactive", { { "audio", false } });
    EXPECT_TRUE(refused.starts_with(fmt::format("建不了目录 {}：", folder().string()))) << refused;
    fs::remove(folder());
    // No recording state.
    App bare;
    bare.set_shell(&shell);
    auto no_state = shot_record_run(bare, folder() / "x.mov", {});
    EXPECT_EQ(no_state.error(), "录屏状态没有注册（内部错误）。");
    EXPECT_TRUE(record_calls().empty());
}

// Opening and revealing share the check that the last movie still exists, but each has its own
// code for an opener that fails.
TEST_F(Record, TheLastMovieOpensAndIsRevealedThroughTheOpener)
{
    EXPECT_EQ(refusal("shot_open_last_record"), "这个会话里还没有录过屏。");
    auto movie = dir / "rec.mov";
    write_text(movie, "movie");
    record_set_last(app, movie);
    EXPECT_EQ(call("shot_open_last_record"), Json());
    EXPECT_EQ(call("shot_reveal_last_record"), Json());
    EXPECT_EQ(opener->calls(),
        (std::vector<Platform::RecordingOpener::Call> { { "open", movie.string() }, { "reveal", movie.string() } }));
    EXPECT_EQ(call("shot_record_ready"), Json(true));

    Platform::RecordingOpener failing("no application");
    EXPECT_EQ(code_of(shot_open_last_record(app, failing).error()), "shot.file.noApp");
    EXPECT_EQ(code_of(shot_reveal_last_record(app, failing).error()), "shot.file.notInFinder");
    fs::remove(movie);
    EXPECT_EQ(code_of(refusal("shot_open_last_record")), "shot.file.gone");
    EXPECT_EQ(code_of(refusal("shot_reveal_last_record")), "shot.file.gone");
    // Both commands found the movie gone before they turned to the opener, so it has only the two
    // calls from the beginning.
    EXPECT_EQ(opener->calls().size(), 2u);
}

// The bar is 240x48 points and keeps 12 points from the edge. It goes to the top centre of the
// work area under the pointer; if the recorded region covers that place it tries others, and with
// none free it returns to the top centre and says that it will be recorded.
TEST(RecordBar, PlacementFollowsTheAreaAndAvoidsTheRegion)
{
    // A 1920 × 1080 screen with a 27-point panel on top; a second one to its right at scale 2.
    auto main_screen = screen("main", { 0, 0 }, { 1920, 1080 }, 1, { 0, 27 }, { 1920, 1053 }, true);
    auto side = screen("side", { 1920, 0 }, { 2560, 1600 }, 2, { 1920, 0 }, { 2560, 1600 }, false);
    // No work area known: the whole monitor.
    auto narrow = screen("narrow", { 0, 0 }, { 200, 600 }, 1, { 0, 0 }, { 0, 0 }, true);
    struct Case {
        std::vector<Platform::MonitorInfo> monitors;
        std::optional<Platform::PhysicalPosition> cursor;
        std::optional<std::string> avoid;
        double x;
        double y;
        char const* trace;
    };
    // First row: (1920 - 240) / 2 = 840 and 27 + 12 = 39. Second row, in points at scale 2: the
    // screen starts at 960 and is 1280 wide, so 960 + 520 = 1480. Bottom place: 1080 - 48 - 12 =
    // 1020. Left place: 400 - 240 - 12 = 148 and 27 + (1053 - 48) / 2 = 529.5, which the trace
    // rounds to 530.
    Case const cases[] = {
        { { main_screen, side }, Platform::PhysicalPosition { 5, 5 }, std::nullopt, 840, 39,
            "整屏录制，录制条放在 (840,39)" },
        // The pointer on the second screen: its area, in its points.
        { { main_screen, side }, Platform::PhysicalPosition { 2000, 100 }, std::nullopt, 960 + 520, 12,
            "整屏录制，录制条放在 (1480,12)" },
        { { main_screen }, Platform::PhysicalPosition { 5, 5 }, "760,30,400,200", 840, 1020,
            "录制条放在 (840,1020)，已避开录制区" },
        { { main_screen }, std::nullopt, "0,27,1920,1053", 840, 39,
            "录制区铺满整块可用区，录制条只能放在 (840,39)——这一段会被录进画面" },
        // Top and bottom taken: above is off the area, so below… also taken: left of it.
        { { main_screen }, std::nullopt, "400,27,1120,1053", 148, 529.5, "录制条放在 (148,530)，已避开录制区" },
        { { narrow }, std::nullopt, std::nullopt, 0, 12, "整屏录制，录制条放在 (0,12)" },
        { { main_screen }, std::nullopt, "a,b,c,d", 840, 39, "整屏录制，录制条放在 (840,39)" },
        { { main_screen }, std::nullopt, "nan,0,10,10", 840, 39, "整屏录制，录制条放在 (840,39)" },
        { {}, std::nullopt, "1,2,3,4", 12, 12, "读不到屏幕信息，录制条放在 (12,12)" },
    };
    for (auto const& c : cases) {
        // On the 200-point screen the centre would be (200 - 240) / 2 = -20, and the result is
        // held at 0 so that the bar's left end stays on the screen. An avoid text that is not four
        // finite numbers is treated as none, and without any monitor the corner is simply 12,12.
        auto corner = place_record_bar(c.monitors, c.cursor, c.avoid);
        EXPECT_DOUBLE_EQ(corner.x, c.x) << c.avoid.value_or("-");
        EXPECT_DOUBLE_EQ(corner.y, c.y) << c.avoid.value_or("-");
        EXPECT_EQ(corner.trace, c.trace);
    }
}

// There is a chain of fallbacks, so the user always has some way to stop: the tray capsule, then
// the floating bar, then the main window. The test breaks the first link, later the second, and
// reads the trace for each step.
TEST_F(Record, WithoutATrayTheBarOpensAtItsCornerAndMainComesBackWhenItCannot)
{
    shell.fail_tray_creation("没有可显示托盘图标的宿主");
    shell.run_on_main([&] { capsule_show(app, std::string("760,30,400,200")); });
    drain();
    auto bar = shell.window(RECORD_BAR_LABEL);
    ASSERT_TRUE(bar);
    EXPECT_EQ(window_summary(bar->definition),
        "index.html 录制中 at 840,1020 size 240x48 above unfocused transparent undecorated fixed");
    EXPECT_TRUE(lines_in_order(trace(),
        { "菜单栏胶囊建不出来：没有可显示托盘图标的宿主", "菜单栏胶囊建不出来，退回浮动录制条",
            "录制条放在 (840,1020)，已避开录制区", "录制条窗口已创建，落点 (840,1020)，实际位置" }));
    // Shown again: moved, not made twice.
    shell.run_on_main([&] { record_bar_open(app, { 10, 20, {} }); });
    EXPECT_NE(trace().find("录制条窗口已存在，改为复用并挪到 (10,20)"), std::string::npos);
    // The bar must be closed before window creation is made to fail. As long as it exists, opening
    // it again only moves it, and no creation would be tried.
    shell.run_on_main([&] { record_bar_close(app); });
    EXPECT_FALSE(shell.window(RECORD_BAR_LABEL));

    ASSERT_TRUE(shell.hide("main"));
    shell.fail_window_creation("no windows today");
    shell.run_on_main([&] { record_bar_open(app, { 10, 20, {} }); });
    // The main window was hidden just before, so its visibility can only come from the failed bar.
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_NE(trace().find("录制条窗口创建失败：no windows today —— 改把主窗口叫回来"), std::string::npos);
}

TEST_F(Record, TheCapsuleIconTitleTickerAndMenu)
{
    auto icon = capsule_icon();
    ASSERT_EQ(icon.width, 18u);
    ASSERT_EQ(icon.channels, 4u);
    struct Pixel {
        std::uint32_t i;
        std::uint32_t j;
        std::array<std::uint8_t, 4> rgba;
    };
    // Distances are taken from the point 8.5,8.5. Up to the edge the dot is opaque, and in its
    // last pixel the alpha is (8.5 - distance) x 255, cut to a whole number. At 1,8 the distance
    // is the root of 7.5² + 0.5², about 7.517, giving 250; 17,9 and 9,1 check the same values on
    // other sides.
    Pixel const pixels[] = {
        { 8, 8, { 225, 29, 72, 255 } }, // centre
        { 0, 0, { 0, 0, 0, 0 } }, // corner
        { 0, 8, { 0, 0, 0, 0 } }, // edge: 8.51 from the centre
        { 1, 8, { 225, 29, 72, 250 } }, // the soft rim: (8.5 − 7.517) × 255
        { 17, 9, { 0, 0, 0, 0 } },
        { 9, 1, { 225, 29, 72, 250 } },
    };
    for (auto const& p : pixels) {
        auto const* at = icon.at(p.i, p.j);
        EXPECT_EQ((std::array<std::uint8_t, 4> { at[0], at[1], at[2], at[3] }), p.rgba) << p.i << "," << p.j;
    }
    EXPECT_EQ(capsule_title(61s), "录制中 01:01");
    // There is no hour field: the minutes go on past two digits.
    EXPECT_EQ(capsule_title(100min), "录制中 100:00");

    // The ticker counts by its clock: 61 seconds after its start the capsule reads 01:01.
    // Each ticker's first reading is its start; every later one is 61 seconds on.
    auto start = std::chrono::steady_clock::now();
    auto readers = std::make_shared<std::pair<std::mutex, std::set<std::thread::id>>>();
    state->capsule_clock = [start, readers] {
        std::lock_guard lock(readers->first);
        // A thread's id can be inserted into the set only once. The first reading of each thread
        // therefore gives the start and all later ones give start + 61s, so each ticker sees the
        // same elapsed time without any real waiting.
        return start + (readers->second.insert(std::this_thread::get_id()).second ? 0s : 61s);
    };
    shell.run_on_main([&] { capsule_show(app, std::nullopt); });
    ASSERT_TRUE(shell.has_tray(CAPSULE_ID));
    // The generation is read before the new ticker starts. The loop on the other thread runs with
    // this older number, and starting a ticker raises the current one, which is how the old loop
    // learns that it has been replaced.
    auto old_generation = CAPSULE_GENERATION.load();
    auto retired = std::async(std::launch::async, [&] { capsule_tick_loop(app, old_generation); });
    capsule_ticker_start(app);
    // A newer ticker retires the older at its next check.
    EXPECT_EQ(retired.wait_for(60s), std::future_status::ready);
    // The label is set by a posted update, so it is polled for up to a minute. The fixture's
    // default clock stands still and would never get past 00:00, which is why this test brings its
    // own.
    for (int round = 0; round < 6000 && shell.tray(CAPSULE_ID)->label != "录制中 01:01"; ++round)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shell.tray(CAPSULE_ID)->label, "录制中 01:01");
    // Showing it again reuses it.
    shell.run_on_main([&] { capsule_show(app, std::nullopt); });
    EXPECT_NE(trace().find("菜单栏胶囊已存在，复用"), std::string::npos);
    // Ends the remaining ticker before the menu is tried, so that no further label updates arrive
    // for a capsule that is about to be removed.
    CAPSULE_TICKING = false;

    // The menu: show brings the main window; stop without a recording does nothing.
    ASSERT_TRUE(shell.hide("main"));
    shell.run_on_main([&] { shell.tray(CAPSULE_ID)->on_menu(CAPSULE_SHOW_ID); });
    EXPECT_TRUE(shell.window("main")->visible);
    register_shot_states(app);
    auto tool = running_tool();
    ASSERT_TRUE(tool);
    // The menu's stop entry reaches the real process, as the tray item and Esc do, and announces
    // the stop with the same event.
    shell.run_on_main([&] { shell.tray(CAPSULE_ID)->on_menu(CAPSULE_STOP_ID); });
    EXPECT_EQ(tool->wait()->signal, SIGINT);
    EXPECT_EQ(taken_events(), (std::vector<std::pair<std::string, Json>> { { "shot://record-stop", Json() } }));
    EXPECT_NE(trace().find("菜单栏胶囊菜单：已请求停止录制"), std::string::npos);
    shell.run_on_main([&] { capsule_remove(app); });
    EXPECT_FALSE(shell.has_tray(CAPSULE_ID));
}

// There is one window label for the frame, so opening a second one has to take the place of the
// first. The numbers belong to the second region: 10 - 4 = 6 for x and 30 + 8 = 38 for the width.
TEST_F(Record, ASecondFrameReplacesTheFirst)
{
    shell.run_on_main([&] { record_frame_open(app, { 100, 100, 400, 300 }); });
    shell.run_on_main([&] { record_frame_open(app, { 10, 20, 30, 40 }); });
    auto frame = shell.window(RECORD_FRAME_LABEL);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->definition.x, 6);
    EXPECT_EQ(frame->definition.width, 38);
    shell.run_on_main([&] { record_frame_close(app); });
    EXPECT_FALSE(shell.window(RECORD_FRAME_LABEL));
}

// A save never writes what the next load would refuse as corrupt: the same limit, the file on disk unchanged.
TEST_F(Shot, SettingsTooLargeToLoadAreRefusedAtTheSave)
{
    // A small valid file is stored first and its bytes are kept, so that every refused save can be
    // shown to have left it alone.
    ASSERT_TRUE(store_shot_settings(app.paths(), { true, "Alt+K", false }));
    auto before = read_text(config_file());
    struct Case {
        std::size_t length;
        bool saved;
    };
    // The limit is 65,536 bytes for the whole file, not for the key. 60,000 characters and the
    // JSON around them fit; 70,000 and 1,048,576 do not. The long text is no readable accelerator,
    // but storing and loading do not parse it.
    for (auto const& each : { Case { 60'000, true }, Case { 70'000, false }, Case { 1 << 20, false } }) {
        ShotSettings large { true, std::string(each.length, 'K'), false };
        auto stored = store_shot_settings(app.paths(), large);
        if (each.saved) {
            ASSERT_TRUE(stored) << stored.error();
            EXPECT_EQ(load_shot_settings(app.paths()), large);
            // Puts the small settings back, because the refused cases that follow compare the file
            // with the bytes read at the beginning.
            ASSERT_TRUE(store_shot_settings(app.paths(), { true, "Alt+K", false }));
            continue;
        }
        ASSERT_FALSE(stored) << each.length;
        EXPECT_EQ(stored.error(), "写入失败：文件超过 65536 字节的上限");
        // Comparing the bytes, and not only the loaded value, shows that the refused save did not
        // truncate or rewrite the file on its way to the error.
        EXPECT_EQ(read_text(config_file()), before);
        EXPECT_EQ(load_shot_settings(app.paths()), (ShotSettings { true, "Alt+K", false }));
    }
}
