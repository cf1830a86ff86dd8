#pragma once

#include "platform/Assets.h"
#include "platform/Shell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct _WebKitWebContext;
struct _GtkWidget;

namespace Quill::Platform {

// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11). Interface views show our scheme in a web context of their
// own, with the bridge injected into their top frame; outside pages (http, https) live in another web context that
// has neither the scheme nor the bridge.
class GtkShell final : public ShellHost {
public:
    struct Options {
        AssetSource const* assets { nullptr };
        PathResolver const* paths { nullptr };
        // Opens an outside link in the user's browser; the default launches the desktop's handler for the URI.
        std::function<void(std::string const& url)> open_external;
        // Keeps no website data on disk (tests).
        bool ephemeral { false };
        // A window call from another thread than the main thread is named on standard error and ends the process.
        // Default: on in debug builds; the tests turn it on.
#ifdef NDEBUG
        bool check_main_thread { false };
#else
        bool check_main_thread { true };
#endif
    };

    // Initialises GTK on the calling thread, which becomes the main thread. Fails when there is no display.
    static Result<std::unique_ptr<GtkShell>> create(Options options);
    ~GtkShell() override;

    void set_bridge_handler(BridgeHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    bool post(std::function<void()> work) override;
    bool post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool is_main_thread() const override;
    std::shared_ptr<MainLoopWatch> main_loop_watch() override;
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
    void set_press_hook(std::string_view label, PressHook hook) override;
    void set_page_commit_hook(std::string_view label, PageCommitHook hook) override;
    void emit(std::optional<std::string> const& label, std::string_view event, std::string payload_json) override;
    PathResolver const& paths() const override
    {
        return *m_options.paths;
    }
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
    Result<void> snapshot_png(std::string_view label, SnapshotDone done) override;
    void set_key_press_hook(std::string_view label, KeyPressHook hook) override;
    Result<FocusReport> focus_web_view(std::string_view label) override;

    // Runs the loop until `done` holds or `timeout` passes (tests drive the real window with it); true when it held.
    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds timeout);

    struct View;
    struct Timer {
        GtkShell* shell { nullptr };
        unsigned source { 0 };
        std::function<void()> work;
    };
    struct Tray;
    struct BoundShortcut;
    // Lets answers that arrive from other threads find the shell only while it exists.
    struct Lifeline {
        std::mutex lock;
        GtkShell* shell { nullptr };
    };

private:
    // See Options::check_main_thread.
    void expect_main_thread(std::string_view call) const;
    explicit GtkShell(Options options);
    Result<void> set_up_contexts();
    Result<View*> find_view(std::string_view label) const;
    Result<View*> find_window(std::string_view label) const;
    // An outside view gets `context` (the shared outside one when null) and runs `user_script` in its top frame;
    // a child view may carry an isolated script.
    std::unique_ptr<View> make_view(std::string label, std::string const& url, bool interface,
        ::_WebKitWebContext* context = nullptr, std::optional<std::string> const& user_script = std::nullopt,
        bool bridge = true, std::optional<IsolatedScript> isolated = std::nullopt);
    ::_WebKitWebContext* make_context(std::string const& name) const;
    ::_WebKitWebContext* store_context(std::string const& id);
    void forget_view(View* view);
    Result<void> evaluate_in_world(View* view, char const* world, std::string_view script, ScriptResult done);
    void drain_queue();
    void finish_exit(int code);
    // While the loop runs: ends the application with code 0 once no top-level window is left.
    void exit_when_no_window_left();

    Options m_options;
    std::thread::id m_main_thread;
    std::shared_ptr<Lifeline> m_lifeline { std::make_shared<Lifeline>() };
    ::_WebKitWebContext* m_interface_context { nullptr };
    ::_WebKitWebContext* m_outside_context { nullptr };
    // The website data stores chosen by identifier, made on first use.
    std::map<std::string, ::_WebKitWebContext*, std::less<>> m_store_contexts;

    std::map<std::string, std::unique_ptr<View>, std::less<>> m_views;
    std::uint64_t m_next_view_id { 1 };

    std::mutex m_queue_lock;
    std::deque<std::function<void()>> m_queue;
    bool m_drain_scheduled { false };
    bool m_accepting { true };
    std::shared_ptr<MainLoopWatch> m_loop_watch;
    unsigned m_drain_source { 0 };
    // Main-loop timers by their source id (main thread only).
    std::map<unsigned, std::unique_ptr<Timer>> m_timers;

    BridgeHandler m_bridge;
    WindowEventHandler m_window_events;
    RunEventHandler m_run_events;
    bool m_running { false };
    bool m_exiting { false };
    bool m_restart { false };
    int m_exit_code { 0 };

    std::map<std::string, std::unique_ptr<Tray>, std::less<>> m_trays;
    // Numbers the trays' icon files, so that a tray made again never shows the icon the host cached for another.
    unsigned m_next_tray_icon { 0 };
    ::_GtkWidget* m_popup_menu { nullptr };
    std::map<std::string, std::unique_ptr<BoundShortcut>, std::less<>> m_shortcuts;

    friend struct GtkShellCallbacks;
};

} // namespace Quill::Platform
