#pragma once

#include "platform/Shell.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace Quill::Platform {

// The shell without a display: windows are records, the main thread is a thread of its own that runs posted work
// in order, and events and window operations are recorded for tests to read.
class HeadlessShell final : public ShellHost {
public:
    struct Window {
        WindowDefinition definition;
        std::string url;
        bool visible { false };
        bool minimised { false };
        bool maximised { false };
        bool focused { false };
        PhysicalPosition position;
        PhysicalSize size;
        double scale_factor { 1 };
        PageLoadHook page_load_hook;
    };
    struct Emitted {
        std::optional<std::string> label;
        std::string event;
        std::string payload;
    };

    explicit HeadlessShell(PathResolver const& paths = default_path_resolver());
    ~HeadlessShell() override;

    void set_bridge_handler(BridgeHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    bool post(std::function<void()> work) override;
    // Timers run on a manual clock: only `advance` moves it.
    bool post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool is_main_thread() const override;
    int run(std::function<void()> on_ready, RunEventHandler on_run_event) override;
    void request_exit(int code) override;
    void request_restart() override;

    Result<void> create_window(WindowDefinition const& definition) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    Result<void> show_application() override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> minimise(std::string_view label) override;
    Result<void> unminimise(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> request_close(std::string_view label) override;
    Result<void> maximise(std::string_view label) override;
    Result<void> unmaximise(std::string_view label) override;
    Result<void> start_dragging(std::string_view label) override;
    Result<WindowState> window_state(std::string_view label) const override;
    Result<std::vector<MonitorInfo>> monitors(std::string_view label) const override;
    Result<PhysicalPosition> cursor_position() const override;
    Result<bool> is_visible(std::string_view label) const override;
    Result<bool> is_minimised(std::string_view label) const override;
    Result<PhysicalPosition> position(std::string_view label) const override;
    Result<void> set_position(std::string_view label, PhysicalPosition position) override;
    Result<PhysicalSize> size(std::string_view label) const override;
    Result<void> set_size(std::string_view label, PhysicalSize size) override;
    Result<double> scale_factor(std::string_view label) const override;
    Result<void> set_title(std::string_view label, std::string_view title) override;
    Result<void> place_window_buttons(std::string_view label, double inset_y, double start_x) override;
    Result<void> create_child_view(std::string_view parent_label, ChildViewDefinition const& definition) override;
    Result<void> set_child_bounds(std::string_view label, double x, double y, double width, double height) override;
    Result<std::vector<std::string>> child_view_labels(std::string_view parent_label) const override;
    Result<void> set_child_visible(std::string_view label, bool visible) override;
    Result<void> close_child_view(std::string_view label) override;
    Result<ShapeRect> child_view_allocation(std::string_view label) const override;
    bool has_view(std::string_view label) const override;
    Result<void> navigate(std::string_view label, std::string_view url) override;
    Result<std::string> current_url(std::string_view label) const override;
    bool is_loading(std::string_view label) const override;
    Result<void> evaluate_script(std::string_view label, std::string_view script, ScriptResult done) override;
    Result<void> evaluate_isolated_script(
        std::string_view label, std::string_view world, std::string_view script, ScriptResult done) override;
    void set_navigation_hook(std::string_view label, NavigationHook hook) override;
    void set_page_load_hook(std::string_view label, PageLoadHook hook) override;
    void set_new_window_hook(std::string_view label, NewWindowHook hook) override;
    void set_download_hook(std::string_view label, DownloadHook hook) override;
    void set_page_commit_hook(std::string_view label, PageCommitHook hook) override;
    void emit(std::optional<std::string> const& label, std::string_view event, std::string payload_json) override;
    PathResolver const& paths() const override { return m_paths; }
    Result<void> create_tray(TrayDefinition const& definition) override;
    bool has_tray(std::string_view id) const override;
    Result<void> set_tray_menu(std::string_view id, std::vector<MenuItem> const& items) override;
    Result<void> set_tray_label(std::string_view id, std::string_view label) override;
    void remove_tray(std::string_view id) override;
    Result<void> popup_menu(std::string_view label, std::vector<MenuItem> const& items, MenuHandler on_choice) override;
    Result<void> set_keep_above(std::string_view label, bool above) override;
    Result<void> stick(std::string_view label) override;
    Result<void> register_shortcut(Shortcut const& shortcut, std::function<void(Shortcut)> on_press) override;
    Result<void> unregister_shortcut(Shortcut const& shortcut) override;
    Result<void> unregister_all_shortcuts() override;
    Result<std::unique_ptr<PointerSource>> open_pointer() const override;
    // Snapshots wait until the test answers them (`finish_snapshot`); closing the window drops them uncalled.
    Result<void> snapshot_png(std::string_view label, SnapshotDone done) override;
    void set_key_press_hook(std::string_view label, KeyPressHook hook) override;
    // Focuses the window; the report says all went well.
    Result<FocusReport> focus_web_view(std::string_view label) override;

    // Test side. A call as an interface page of `label` would make it; the future carries (ok, body).
    std::future<std::pair<bool, std::string>> call_from_page(
        std::string label, std::string name, std::string arguments);
    // Runs `work` on the main thread and waits for it.
    void run_on_main(std::function<void()> work);
    std::optional<Window> window(std::string_view label) const;
    std::vector<std::string> operations() const;
    std::vector<Emitted> emitted() const;
    // Window creations fail from now on (with this text), or succeed again with nullopt.
    void fail_window_creation(std::optional<std::string> error);
    bool exit_requested() const;
    // Waits until an exit request has been carried out on the main thread; false when none came in time.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;
    // The displays every window reports (one 1920 × 1080 primary display until set).
    void set_monitors(std::vector<MonitorInfo> monitors);
    // Tray creation fails from now on (with this text), or succeeds again with nullopt.
    void fail_tray_creation(std::optional<std::string> error);
    // The tray of that id (empty: the first one made that still exists).
    std::optional<TrayDefinition> tray(std::string_view id = {}) const;
    // The last menu popped up and its handler; `choose_menu_item` answers it as the user would (main thread).
    std::vector<MenuItem> popped_menu() const;
    void choose_menu_item(std::string const& id);
    // Whether a child view is shown; nothing when there is no such child view.
    std::optional<bool> child_visible(std::string_view label) const;
    // The registered shortcuts, in registration order.
    std::vector<Shortcut> shortcuts() const;
    // Presses a registered shortcut as the user would; false when it is not registered.
    bool press_shortcut(Shortcut const& shortcut);
    // What pointers opened from now on read at each sample.
    void set_pointer_script(std::function<Result<PointerState>()> script);
    std::optional<int> exit_code() const;
    // Moves the manual clock on by `by`, running every timer that falls due on the main thread in the order of
    // their times (those armed meanwhile included), then the work they posted.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds clock() const;
    std::size_t pending_timers() const;
    // The view's page load changes state as a real page's would; false when there is no such window.
    bool load_page(std::string_view label, bool finished = true);
    // The view's engine starts a download: its hook decides on the main thread. None without a window or a hook,
    // or when the hook refused. The test then plays the engine: it writes the destination and calls `finished`.
    std::optional<WebDownloadAcceptance> request_download(std::string_view label, WebDownloadRequest const& request);
    // The page of the view asks for a new window: its hook hears of it on the main thread; false without a hook.
    // `user_gesture`: whether a person's action started the request (default: yes).
    bool request_new_window(std::string_view label, std::string const& url, bool user_gesture = true);
    // The top frame of the view commits a new page at `url`: its commit hook hears of it on the main thread; false
    // without a hook.
    bool commit_page(std::string_view label, std::string const& url);
    // Every script evaluated so far, with the label of its view.
    std::vector<std::pair<std::string, std::string>> evaluated() const;
    // The same for scripts evaluated in a child view's isolated world.
    std::vector<std::pair<std::string, std::string>> isolated_evaluated() const;
    // What is_loading answers for a view; nothing is loading until a test says so.
    void set_loading(std::string_view label, bool loading);
    // The isolated script a child view was created with; none without such a child view or script.
    std::optional<IsolatedScript> isolated_script(std::string_view label) const;
    // The isolated script posts a message, as the engine would deliver it (main thread); false without one.
    bool post_isolated_message(std::string_view label, std::string const& message_json);
    void set_scale_factor(std::string_view label, double scale);
    // Answers the window's oldest waiting snapshot on the main thread; false when none waits.
    bool finish_snapshot(std::string_view label, std::expected<std::string, SnapshotFailure> outcome);
    // A key pressed in the window: its hook sees it on the main thread (and the key is recorded as delivered to the
    // page, "key LABEL NAME"). False when the window does not exist.
    bool press_key(std::string_view label, std::string key);
    // The cursor position the shell reports (the origin until set).
    void set_cursor_position(PhysicalPosition position);

private:
    // Every window call must come from the main thread, as the real shell's toolkit requires (or from the thread
    // that made the shell, the test's own): one from another thread is reported with its stack and ends the process.
    void expect_main_thread(std::string_view call) const;
    Result<Window*> find(std::string_view label);
    Result<Window const*> find(std::string_view label) const;
    void record(std::string text);
    TrayDefinition* find_tray(std::string_view id);
    void main_loop();

    PathResolver const& m_paths;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    bool m_accepting { true };
    bool m_stopping { false };
    bool m_running { false };
    std::thread m_main;
    std::thread::id m_main_id;
    std::thread::id m_owner_id;

    std::map<std::string, Window, std::less<>> m_windows;
    std::map<std::string, std::string, std::less<>> m_children;
    std::map<std::string, DownloadHook, std::less<>> m_download_hooks;
    std::set<std::string, std::less<>> m_hidden_children;
    std::set<std::string, std::less<>> m_loading;
    std::map<std::string, ShapeRect, std::less<>> m_child_bounds;
    std::map<std::string, std::string, std::less<>> m_child_urls;
    std::map<std::string, NewWindowHook, std::less<>> m_new_window_hooks;
    std::map<std::string, PageCommitHook, std::less<>> m_commit_hooks;
    std::vector<std::string> m_operations;
    std::vector<Emitted> m_emitted;
    std::optional<std::string> m_creation_error;
    BridgeHandler m_bridge;
    WindowEventHandler m_window_events;
    RunEventHandler m_run_events;
    std::optional<int> m_exit_code;
    std::vector<MonitorInfo> m_monitors;
    std::optional<std::string> m_tray_error;
    std::vector<TrayDefinition> m_trays;
    std::vector<MenuItem> m_popped;
    MenuHandler m_popped_handler;
    std::vector<std::pair<Shortcut, std::function<void(Shortcut)>>> m_shortcuts;
    std::function<Result<PointerState>()> m_pointer_script;
    std::chrono::milliseconds m_clock { 0 };
    std::uint64_t m_next_timer { 0 };
    std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, std::function<void()>> m_timers;
    std::vector<std::pair<std::string, std::string>> m_evaluated;
    std::map<std::string, std::deque<SnapshotDone>, std::less<>> m_snapshots;
    std::map<std::string, KeyPressHook, std::less<>> m_key_hooks;
    PhysicalPosition m_cursor;
    std::vector<std::pair<std::string, std::string>> m_isolated_evaluated;
    std::map<std::string, IsolatedScript, std::less<>> m_isolated;
};

} // namespace Quill::Platform
