#pragma once

#include "common/Result.h"
#include "platform/MainLoopWatch.h"
#include "platform/Paths.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Platform {

// A rectangle of a window in logical points.
struct ShapeRect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
};

// One top-level window as the shell creates it. `url` is either an application path of the embedded interface
// ("index.html") or an outside address (http, https); only application paths get the command bridge.
struct WindowDefinition {
    std::string label { "main" };
    std::string url { "index.html" };
    std::string title { "Quillstrand" };
    double width { 800 };
    double height { 600 };
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool resizable { true };
    bool visible { true };
    bool decorations { true };
    bool transparent { false };
    bool center { false };
    bool focus { true };
    bool always_on_top { false };
    bool skip_taskbar { false };
    // Also kept out of the pager and workspace switchers.
    bool skip_pager { false };
    // Whether the window takes focus when it is first shown (`focus` says whether it may ever take it).
    bool focus_on_map { true };
    // An interface page without the command bridge: no bridge script, no message handler, no token. For pages
    // that only show data the core hands them (overlays), so text they show can never reach a command.
    bool command_bridge { true };
    // Pointer events pass through the window to whatever lies below (an empty input shape once realised).
    bool click_through { false };
    // A website data store of its own, by identifier (a lower-case UUID): windows naming the same store share
    // cookies and storage, kept apart from every other window. A window with a store always shows outside content.
    std::optional<std::string> data_store;
    // A script run in the top frame of every page the outside window loads, once the document is parsed.
    std::optional<std::string> user_script;
    // The parts of the window that exist on screen, in logical points from its top-left corner (an X SHAPE, so
    // what lies outside them shows through even without a compositor). Empty: the whole window.
    std::vector<ShapeRect> shape {};
    // The window's own colour under the page (a CSS colour), shown wherever the page draws nothing, by the window
    // and by the web view alike: with a shape, the shaped parts keep it before, without and under the page's
    // drawing. Default: the toolkit's.
    std::optional<std::string> background {};
    // A picture (PNG bytes) of what lies below a transparent window, painted beneath its page where the screen
    // cannot show through (no compositor), so that the window still looks see-through. Ignored otherwise.
    std::optional<std::string> backdrop_png {};
};

// Whether a data store identifier is a lower-case UUID (it names folders).
bool valid_data_store_id(std::string_view id);

// A script of the core's own in an outside view. It runs in a script world of its own, named `world`: it shares
// the page's document but none of the page's globals, and the page's scripts cannot reach it. It is injected into
// the top frame only, at the start of every document. What it posts to `window.webkit.messageHandlers[handler]`
// (a handler that exists in that world only) reaches `on_message` as JSON text on the main thread.
// `page_source`, when not empty, runs in the page's own world beside it (top frame, document start).
struct IsolatedScript {
    std::string world;
    std::string source;
    std::string handler;
    std::function<void(std::string const& message_json)> on_message;
    std::string page_source {};
};

// A web view embedded in a window at a position of the window's content, in logical points (negative x and y place
// it partly outside; the shell rounds to whole pixels and keeps sizes at 1 or more). Child views always show outside
// content: they never get the bridge nor our scheme.
struct ChildViewDefinition {
    std::string label;
    std::string url;
    double x { 0 };
    double y { 0 };
    double width { 100 };
    double height { 100 };
    // Set up before the first page loads, so its first document has it too.
    std::optional<IsolatedScript> isolated_script {};
};

struct PhysicalPosition {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
};

struct PhysicalSize {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// What the window queries of the pages read, taken in one go on the main thread.
struct WindowState {
    std::string title;
    bool visible { false };
    bool minimised { false };
    bool maximised { false };
    bool fullscreen { false };
    bool focused { false };
    bool decorated { true };
    bool resizable { true };
    bool closable { true };
    bool enabled { true };
    bool always_on_top { false };
    bool dark_theme { false };
    // Inner is the content area, outer includes the frame the window manager draws.
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    double scale_factor { 1 };
};

struct MonitorInfo {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor { 1 };
    // The part of the monitor that windows may use (without panels and docks); zero sizes when unknown.
    PhysicalPosition work_position;
    PhysicalSize work_size;
    bool primary { false };
    // The monitor that holds most of the window the question was asked for.
    bool current { false };
};

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Moved,
    Resized,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    // The new outer position of a moved window.
    std::optional<PhysicalPosition> position {};
};

// A global shortcut: modifier bits (SHORTCUT_SHIFT …) and a key name as the key facility spells it ("K", "F5").
struct Shortcut {
    std::uint32_t modifiers { 0 };
    std::string key;
};
inline constexpr std::uint32_t SHORTCUT_SHIFT = 1;
inline constexpr std::uint32_t SHORTCUT_CONTROL = 2;
inline constexpr std::uint32_t SHORTCUT_ALT = 4;
inline constexpr std::uint32_t SHORTCUT_SUPER = 8;

// One plain entry of a native menu.
struct MenuItem {
    std::string id;
    std::string label;
};
// Gets the id of the chosen entry, on the main thread.
using MenuHandler = std::function<void(std::string const& id)>;

// The tray icon: an id, a PNG image, a tooltip and its menu. The icon's own click that does not open the menu (the
// middle click of a StatusNotifierItem) chooses the entry `secondary_activate_id`.
struct TrayDefinition {
    std::string id;
    std::string icon_png;
    std::string tooltip;
    // A text shown beside the icon where the host shows one; empty for none.
    std::string label {};
    std::vector<MenuItem> menu;
    MenuHandler on_menu;
    std::string secondary_activate_id;
};

// Where the pointer is (root coordinates, physical pixels, y downwards) and which buttons are held (bit 0 the
// first button; wheel clicks are not buttons).
struct PointerState {
    PhysicalPosition position;
    std::uint32_t buttons { 0 };
};

// The pointer as the window system reports it; usable from any one thread at a time.
class PointerSource {
public:
    virtual ~PointerSource() = default;
    virtual Result<PointerState> read() = 0;
};

// What the handler of a close request decides.
enum class CloseDecision {
    Close,
    Keep,
};

enum class RunEventKind {
    Ready,
    ExitRequested,
    Exit,
    Reopen,
};

struct RunEvent {
    RunEventKind kind;
    std::optional<int> exit_code;
    bool has_visible_windows { false };
};

// Where a call from a page came from, as the shell has verified it: only the top frame of one of our interface
// views, on our scheme and with that view's token, ever produces one.
struct CallOrigin {
    std::string label;
    bool is_child_view { false };
};

// Accepts exactly one answer (compact JSON when `ok`, else the error string); callable from any thread. The shell
// delivers it on the main thread, and drops it when the view has gone away.
using BridgeReply = std::function<void(bool ok, std::string body)>;
using BridgeHandler
    = std::function<void(CallOrigin const& origin, std::string name, std::string arguments, BridgeReply reply)>;
using WindowEventHandler = std::function<CloseDecision(WindowEvent const& event)>;
using RunEventHandler = std::function<void(RunEvent const& event)>;
// Decides a navigation of an outside view (true lets it go on); `main_frame` is false for frames inside a page;
// `user_gesture` is true when a person's action (a click, a key) started it, as the engine tells, and false for a
// page's script acting on its own (a timer, a load handler).
using NavigationHook = std::function<bool(std::string const& url, bool main_frame, bool user_gesture)>;
// An outside view asked for a new window: its target and whether a person's action started the request.
using NewWindowHook = std::function<void(std::string const& url, bool user_gesture)>;
using ScriptResult = std::function<void(Result<std::string> value)>;
// A page load of one view changed state; `finished` is true once for every load that completed.
using PageLoadHook = std::function<void(bool finished)>;

// A download that the engine of an outside view started by itself (a link it cannot show, an attachment).
struct WebDownloadRequest {
    std::string url;
    // The file name the engine proposes (from the response or the address); may be empty.
    std::string suggested_name;
    // The address the engine's answer came from (after the redirects it followed itself); empty when unknown.
    std::string response_url {};
    // The length the answer announced; none when it announced none.
    std::optional<std::uint64_t> announced_length {};
    // The request's method ("GET", "POST"); empty when unknown.
    std::string method {};
};
// Lets a download go on. The engine writes `destination`, which the hook has created empty so that no other
// download takes the name (the engine replaces it), and calls `finished` once on the main thread when the download
// has ended: whether it succeeded and the file the engine reports having written. The state of one download lives
// in this value, kept with the engine's download object, so two downloads of one address never meet.
struct WebDownloadAcceptance {
    std::filesystem::path destination;
    std::function<void(bool success, std::filesystem::path const& written)> finished;
    // Hears the running count of bytes received, on the main thread; false cancels the download, which then ends
    // unsuccessfully. Default (empty): every count goes on.
    std::function<bool(std::uint64_t received)> received {};
};
// Decides, on the main thread, a download an outside view started: an acceptance lets it go on, none cancels it.
using DownloadHook = std::function<std::optional<WebDownloadAcceptance>(WebDownloadRequest const& request)>;
// A press a person made on an outside view, as the toolkit delivered it to the application: a pointer button
// (1 primary, 2 middle, 3 secondary; 0 for a key) or a key (its X name, "Return", "space"). A page's script can make
// none of these.
struct ViewPress {
    int button { 0 };
    std::string key {};
};
using PressHook = std::function<void(ViewPress const& press)>;
// The top frame of an outside view committed a new page, at this address: what the page before held is over. Not
// heard for a navigation answered by a download, nor for a move inside one page (a fragment, history state).
using PageCommitHook = std::function<void(std::string const& url)>;

// Why a web view snapshot brought no picture.
struct SnapshotFailure {
    enum class Kind {
        // The window holds no web view.
        NoWebView,
        // The engine failed; `message` is its reason.
        Failed,
        // The engine answered without a picture.
        NoImage,
        // The picture could not be written as PNG.
        Encoding,
    };
    Kind kind;
    std::string message {};
};
// Gets the snapshot (PNG bytes) or its failure, once, on the main thread. A snapshot whose view goes away before
// the engine answers drops its callback uncalled.
using SnapshotDone = std::function<void(std::expected<std::string, SnapshotFailure>)>;
// Sees every key press on a window, on the main thread, before the page; the page still gets the key. `key` is the
// key's name as X spells it ("Escape", "a").
using KeyPressHook = std::function<void(std::string const& key)>;

// What a focus request achieved, as the toolkit reports it right after.
struct FocusReport {
    bool active { false };
    bool web_view_found { false };
    bool has_focus { false };
};

// The desktop shell the core runs in: windows by label, their web views, the bridge and the event loop. The real
// one is GTK with WebKitGTK; a headless one serves tests that need no window. Window operations must be called on
// the main thread unless they say otherwise; `post` is the way there from any other thread.
class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Handlers; set before `run`.
    virtual void set_bridge_handler(BridgeHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;

    // Queues work for the main thread; false when the shell no longer accepts work (it is exiting).
    virtual bool post(std::function<void()> work) = 0;
    // Runs `work` on the main thread once `delay` has passed (a main-loop timer); callable from any thread. False
    // when the shell no longer accepts work.
    virtual bool post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual bool is_main_thread() const = 0;
    // The watch over the main thread's event loop, for the hang watchdog; none when the shell cannot tell.
    virtual std::shared_ptr<MainLoopWatch> main_loop_watch() { return nullptr; }

    // Runs the event loop until exit; `on_ready` runs once on the loop before any other event is handled. Returns
    // the exit code.
    virtual int run(std::function<void()> on_ready, RunEventHandler on_run_event) = 0;
    // Ends the loop after the exit-requested and exit run events; callable from any thread.
    virtual void request_exit(int code) = 0;
    // Ends the loop, then replaces the process with a fresh start of the same program.
    virtual void request_restart() = 0;

    // Windows.
    virtual Result<void> create_window(WindowDefinition const& definition) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual Result<void> show_application() = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> minimise(std::string_view label) = 0;
    virtual Result<void> unminimise(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    // Destroys the window without asking the close handler.
    virtual Result<void> close(std::string_view label) = 0;
    // Asks to close the window as its own close button does: the window-event handler decides.
    virtual Result<void> request_close(std::string_view label) = 0;
    virtual Result<void> maximise(std::string_view label) = 0;
    virtual Result<void> unmaximise(std::string_view label) = 0;
    // Lets the window manager move the window with the pointer button that is held down.
    virtual Result<void> start_dragging(std::string_view label) = 0;
    virtual Result<WindowState> window_state(std::string_view label) const = 0;
    // Every monitor, with the one that holds the window marked current (an empty label: none is current).
    virtual Result<std::vector<MonitorInfo>> monitors(std::string_view label) const = 0;
    virtual Result<PhysicalPosition> cursor_position() const = 0;
    virtual Result<bool> is_visible(std::string_view label) const = 0;
    virtual Result<bool> is_minimised(std::string_view label) const = 0;
    virtual Result<PhysicalPosition> position(std::string_view label) const = 0;
    virtual Result<void> set_position(std::string_view label, PhysicalPosition position) = 0;
    virtual Result<PhysicalSize> size(std::string_view label) const = 0;
    virtual Result<void> set_size(std::string_view label, PhysicalSize size) = 0;
    virtual Result<double> scale_factor(std::string_view label) const = 0;
    virtual Result<void> set_title(std::string_view label, std::string_view title) = 0;
    // Places the window's own title-bar buttons; a no-op where the platform draws them itself.
    virtual Result<void> place_window_buttons(std::string_view label, double inset_y, double start_x) = 0;

    // Child views, addressed by their own label.
    virtual Result<void> create_child_view(std::string_view parent_label, ChildViewDefinition const& definition) = 0;
    virtual Result<void> set_child_bounds(std::string_view label, double x, double y, double width, double height) = 0;
    // The labels of a window's child views, sorted; shows or hides one child view.
    virtual Result<std::vector<std::string>> child_view_labels(std::string_view parent_label) const = 0;
    virtual Result<void> set_child_visible(std::string_view label, bool visible) = 0;
    // Removes a child view from its window and from the registry.
    virtual Result<void> close_child_view(std::string_view label) = 0;
    // Where the toolkit last placed a child view, in logical pixels of its window's content area.
    virtual Result<ShapeRect> child_view_allocation(std::string_view label) const = 0;
    // Whether a window or child view of that label exists.
    virtual bool has_view(std::string_view label) const = 0;

    // Any view (window or child) by label.
    virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;
    virtual Result<std::string> current_url(std::string_view label) const = 0;
    // Whether the view is loading a page: from the moment one is asked for, or a page's own navigation is allowed,
    // until it has loaded or failed.
    virtual bool is_loading(std::string_view) const { return false; }
    // Runs a script in the view; the callback gets the result as JSON text. Only for outside views the core drives.
    virtual Result<void> evaluate_script(std::string_view label, std::string_view script, ScriptResult done) = 0;
    // The same in the named script world of the view's isolated script (a child view's `isolated_script`).
    virtual Result<void> evaluate_isolated_script(
        std::string_view label, std::string_view world, std::string_view script, ScriptResult done)
        = 0;
    virtual void set_navigation_hook(std::string_view label, NavigationHook hook) = 0;
    // Called on the main thread at every load state change of the view (any view, interface pages included).
    virtual void set_page_load_hook(std::string_view label, PageLoadHook hook) = 0;
    // An outside view asked for a new window; no window is ever opened for it, the hook decides what else happens.
    virtual void set_new_window_hook(std::string_view label, NewWindowHook hook) = 0;
    // The downloads an outside view's engine starts by itself go to this hook; without one they are cancelled.
    virtual void set_download_hook(std::string_view label, DownloadHook hook) = 0;
    // Every press a person makes on an outside view (pointer button or key, before the page sees it) goes to this
    // hook, on the main thread; the page still gets it.
    virtual void set_press_hook(std::string_view, PressHook) { }
    // Every new page the top frame of an outside view commits goes to this hook, on the main thread.
    virtual void set_page_commit_hook(std::string_view, PageCommitHook) { }

    // Delivers an event to every interface view (no label) or to those of one window; callable from any thread.
    // The payload is JSON text and reaches the page as data.
    virtual void emit(std::optional<std::string> const& label, std::string_view event, std::string payload_json) = 0;

    virtual PathResolver const& paths() const = 0;

    // Desktop chrome. A shell that lacks a facility answers an error for it.
    // Tray icons by id (several may exist); creation fails when the icon cannot be built or nothing on the desktop
    // can show it.
    virtual Result<void> create_tray(TrayDefinition const&) { return fail("this shell has no tray"); }
    virtual bool has_tray(std::string_view) const { return false; }
    virtual Result<void> set_tray_menu(std::string_view, std::vector<MenuItem> const&)
    {
        return fail("this shell has no tray");
    }
    virtual Result<void> set_tray_label(std::string_view, std::string_view) { return fail("this shell has no tray"); }
    // Removes the tray icon of that id; nothing to do when there is none.
    virtual void remove_tray(std::string_view) { }
    // Pops a menu up at the pointer over the window; the choice (if any) reaches `on_choice` later.
    virtual Result<void> popup_menu(std::string_view, std::vector<MenuItem> const&, MenuHandler)
    {
        return fail("this shell has no menus");
    }
    virtual Result<void> set_keep_above(std::string_view, bool) { return fail("this shell cannot keep windows above"); }
    // Shows the window on every workspace.
    virtual Result<void> stick(std::string_view) { return fail("this shell has no workspaces"); }
    // Global shortcuts: every key-down calls `on_press` on the main thread.
    virtual Result<void> register_shortcut(Shortcut const&, std::function<void(Shortcut)>)
    {
        return fail("this shell has no global shortcuts");
    }
    virtual Result<void> unregister_shortcut(Shortcut const&) { return fail("this shell has no global shortcuts"); }
    // Every global shortcut this application registered.
    virtual Result<void> unregister_all_shortcuts() { return fail("this shell has no global shortcuts"); }
    // A picture of what the window's (or child view's) web view shows, at the view's own size; the answer reaches
    // `done`. Fails at once when there is no such view.
    virtual Result<void> snapshot_png(std::string_view, SnapshotDone) { return fail("this shell takes no snapshots"); }
    // Sets (or, with an empty hook, removes) the window's key-press hook.
    virtual void set_key_press_hook(std::string_view, KeyPressHook) { }
    // Raises the window, gives it the keyboard and puts the focus on its web view.
    virtual Result<FocusReport> focus_web_view(std::string_view) { return fail("this shell has no keyboard focus"); }
    // A pointer reader of its own; callable from any thread.
    virtual Result<std::unique_ptr<PointerSource>> open_pointer() const { return fail("this shell has no pointer"); }
};

// A window call made off the main thread, found by a shell that checks: the toolkit answers only on its main thread,
// and such a call fails rarely and far from its cause, so it is said with the stack that names the caller and the
// process ends where it is found.
[[noreturn]] void abort_off_main_window_call(std::string_view shell, std::string_view call);

} // namespace Quill::Platform
