/*
 * Simulates a desktop shell without a screen: windows, child views, trays and shortcuts are
 * entries in containers behind one lock, and a thread owned by the object plays the toolkit's main
 * thread. Shell calls check their thread, change that state and often add a line to an operation
 * log for tests to read back. Test-side calls play the user, the page or the window manager: they
 * copy a stored hook under the lock and call or post it after release, so the hook may call the
 * shell again. Posted work runs in order through one queue, while timers follow a clock that only
 * advance() moves.
 */
#include "platform/HeadlessShell.h"

#include <fmt/format.h>

namespace Quill::Platform {

// Remembers the constructing thread as the owner, which expect_main_thread() accepts beside the
// main thread. The path resolver is the caller's.
HeadlessShell::HeadlessShell(PathResolver const& paths)
    : m_paths(paths)
    , m_owner_id(std::this_thread::get_id())
{
    // Started in the body rather than the initialiser list, so the members that main_loop() uses
    // are already constructed.
    m_main = std::thread([this] { main_loop(); });
    std::unique_lock lock(m_lock);
    // Waits until the new thread has published its id. After this m_main_id no longer changes,
    // which is why is_main_thread() can read it without the lock.
    m_changed.wait(lock, [&] { return m_main_id != std::thread::id(); });
}

// Refuses new work, but work already queued still runs before the join, because main_loop()
// returns only on an empty queue. Must run on another thread than the main one, since a thread
// cannot join itself.
HeadlessShell::~HeadlessShell()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        m_accepting = false;
    }
    // The one condition variable serves the start-up wait, the queue and the waits for exit, so
    // notify_all is needed: notify_one could wake a waiter whose condition does not hold and leave
    // the right one asleep.
    m_changed.notify_all();
    m_main.join();
}

// Takes one piece of work at a time from the front of the queue, so posted work runs in posting
// order and never overlaps on this thread.
void HeadlessShell::main_loop()
{
    std::unique_lock lock(m_lock);
    m_main_id = std::this_thread::get_id();
    m_changed.notify_all();
    while (true) {
        m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        // An empty queue after the wait means m_stopping is set. While stopping with work left,
        // the loop goes on until the queue is drained.
        if (m_queue.empty())
            return;
        auto work = std::move(m_queue.front());
        m_queue.pop_front();
        // The work runs without the lock, as it usually calls shell methods that take it, and
        // other threads can post meanwhile.
        lock.unlock();
        work();
        lock.lock();
    }
}

void HeadlessShell::set_bridge_handler(BridgeHandler handler)
{
    std::lock_guard lock(m_lock);
    m_bridge = std::move(handler);
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler)
{
    std::lock_guard lock(m_lock);
    m_window_events = std::move(handler);
}

// May be called from any thread. False means the work was refused, because the application has
// exited or the shell is being destroyed; it will then never run. True means it is queued behind
// what was posted before.
bool HeadlessShell::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_accepting)
            return false;
        m_queue.push_back(std::move(work));
    }
    m_changed.notify_all();
    return true;
}

bool HeadlessShell::is_main_thread() const
{
    return std::this_thread::get_id() == m_main_id;
}

void HeadlessShell::expect_main_thread(std::string_view call) const
{
    // The thread that made the shell is the test's own: it stands for the user of the main thread, setting windows
    // up and reading them back between the steps it drives.
    if (is_main_thread() || std::this_thread::get_id() == m_owner_id)
        return;
    // The real shell's toolkit may be called on its main thread only: a call from elsewhere is its caller's fault.
    abort_off_main_window_call("HeadlessShell", call);
}

// Runs work on the main thread and returns when it has finished, so callers may capture their
// locals by reference. When the queue refuses the work it returns without running it, and the
// caller's result keeps its starting value, such as false or nullopt.
void HeadlessShell::run_on_main(std::function<void()> work)
{
    // On the main thread the work runs in place: queueing it and waiting would block the very
    // thread that has to run it.
    if (is_main_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    if (!post([&] {
            work();
            done.set_value();
        }))
        return;
    future.wait();
}

// Blocks the caller until an exit code is set, so it must not be called on the main thread, which
// has to stay free to run the posted work. If the application has already exited, the ready work
// is refused and the earlier code is returned at once.
int HeadlessShell::run(std::function<void()> on_ready, RunEventHandler on_run_event)
{
    {
        std::lock_guard lock(m_lock);
        m_run_events = on_run_event;
        // From here on, closing the last window ends the application; before run() it does not,
        // see close().
        m_running = true;
    }
    // The Ready event comes before on_ready, and both run on the main thread rather than on the
    // one that called run().
    post([on_ready = std::move(on_ready), on_run_event] {
        if (on_run_event)
            on_run_event(RunEvent { RunEventKind::Ready, std::nullopt, false });
        if (on_ready)
            on_ready();
    });
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_exit_code.has_value(); });
    return *m_exit_code;
}

// Only queues the exit, so work posted earlier still runs first. The first request to be processed
// wins: after request_exit(3) and then request_exit(0) the code stays 3.
void HeadlessShell::request_exit(int code)
{
    post([this, code] {
        RunEventHandler handler;
        {
            std::lock_guard lock(m_lock);
            // Checking here and setting the code in a later locked block leaves no gap between two
            // requests, because both run as separate pieces of work on the one main thread.
            if (m_exit_code)
                return;
            handler = m_run_events;
        }
        record(fmt::format("exit {}", code));
        if (handler) {
            // Both events are delivered before the code is stored, so whoever waits in run() or
            // wait_for_exit() wakes only after the handlers have returned. The lock is free
            // meanwhile, so a handler can still post work.
            handler(RunEvent { RunEventKind::ExitRequested, code, false });
            handler(RunEvent { RunEventKind::Exit, std::nullopt, false });
        }
        {
            std::lock_guard lock(m_lock);
            m_exit_code = code;
            // Work posted after this is refused, but what is already in the queue still runs.
            m_accepting = false;
        }
        m_changed.notify_all();
    });
}

// Nothing is started again: the wish shows up as `restart` in the log, followed by an ordinary
// exit with code 0.
void HeadlessShell::request_restart()
{
    record("restart");
    request_exit(0);
}

bool HeadlessShell::exit_requested() const
{
    std::lock_guard lock(m_lock);
    return m_exit_code.has_value();
}

// Measures real time, not the simulated clock that advance() moves. False when the timeout passes
// without an exit code.
bool HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_exit_code.has_value(); });
}

std::optional<int> HeadlessShell::exit_code() const
{
    std::lock_guard lock(m_lock);
    return m_exit_code;
}

// Takes the lock itself, so it is for callers that do not hold it; methods already under the lock
// append to m_operations directly.
void HeadlessShell::record(std::string text)
{
    std::lock_guard lock(m_lock);
    m_operations.push_back(std::move(text));
}

// Expects the caller to hold m_lock. The pointer leads into m_windows, so it may be used only
// while the lock is held and the window exists. Child views are not found here, as they live in
// m_children.
Result<HeadlessShell::Window*> HeadlessShell::find(std::string_view label)
{
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail(fmt::format("window not found: {}", label));
    return &found->second;
}

Result<HeadlessShell::Window const*> HeadlessShell::find(std::string_view label) const
{
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return fail(fmt::format("window not found: {}", label));
    return &found->second;
}

// Stores a copy of the definition and the state derived from it. The checks come before any
// change, so a refused window leaves neither an entry nor a line in the log.
Result<void> HeadlessShell::create_window(WindowDefinition const& definition)
{
    expect_main_thread("create_window");
    std::lock_guard lock(m_lock);
    // An error set by fail_window_creation() wins over the other checks and stays in force until
    // it is cleared.
    if (m_creation_error)
        return fail(*m_creation_error);
    // Windows and child views share one set of labels, because calls such as navigate() and
    // has_view() accept either kind by label alone.
    if (m_windows.contains(definition.label) || m_children.contains(definition.label))
        return fail(fmt::format("a window with the label `{}` already exists", definition.label));
    if (definition.data_store && !valid_data_store_id(*definition.data_store))
        return fail(fmt::format("invalid website data store `{}`", *definition.data_store));
    Window window;
    window.definition = definition;
    window.url = definition.url;
    window.visible = definition.visible;
    window.size = { static_cast<std::uint32_t>(definition.width), static_cast<std::uint32_t>(definition.height) };
    // Both coordinates are needed: with only x or only y given, the window keeps its default
    // position.
    if (definition.x && definition.y)
        window.position = { static_cast<std::int32_t>(*definition.x), static_cast<std::int32_t>(*definition.y) };
    m_windows.emplace(definition.label, window);
    m_operations.push_back("create " + definition.label);
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const
{
    expect_main_thread("has_window");
    std::lock_guard lock(m_lock);
    return m_windows.contains(label);
}

std::vector<std::string> HeadlessShell::window_labels() const
{
    expect_main_thread("window_labels");
    std::lock_guard lock(m_lock);
    std::vector<std::string> out;
    for (auto const& [label, window] : m_windows)
        out.push_back(label);
    return out;
}

Result<void> HeadlessShell::show_application()
{
    expect_main_thread("show_application");
    record("show application");
    return {};
}

// Generates the calls that change one window's state and log it, for example `hide main`. An
// unknown label returns from TRY before the body runs, so a failed call changes and logs nothing.
// The body refers to `window` by name; the comma in the focus body sits inside the parentheses of
// its for, so the preprocessor still sees three arguments.
#define QUILL_HEADLESS_OP(name, text, body)                                                                            \
    Result<void> HeadlessShell::name(std::string_view label)                                                           \
    {                                                                                                                  \
        expect_main_thread(#name);                                                                                     \
        std::lock_guard lock(m_lock);                                                                                  \
        auto* window = TRY(find(label));                                                                               \
        body;                                                                                                          \
        m_operations.push_back(fmt::format("{} {}", text, label));                                                     \
        return {};                                                                                                     \
    }

QUILL_HEADLESS_OP(show, "show", window->visible = true)
QUILL_HEADLESS_OP(hide, "hide", window->visible = false)
QUILL_HEADLESS_OP(minimise, "minimise", window->minimised = true)
QUILL_HEADLESS_OP(unminimise, "unminimise", window->minimised = false)
// One window has the focus at a time, as on a desktop.
QUILL_HEADLESS_OP(focus, "focus", for (auto& [other, each] : m_windows) each.focused = false; window->focused = true)
QUILL_HEADLESS_OP(maximise, "maximise", window->maximised = true)
QUILL_HEADLESS_OP(unmaximise, "unmaximise", window->maximised = false)
#undef QUILL_HEADLESS_OP

Result<void> HeadlessShell::close(std::string_view label)
{
    // Removes the window and what hangs on it, then reports Destroyed, and last decides whether
    // the application ends. The handler therefore already sees a shell without the window.
    expect_main_thread("close");
    std::deque<SnapshotDone> dropped_snapshots;
    // Declared outside the locked block so that the hook, and whatever it captured, is destroyed
    // after the lock is released.
    KeyPressHook dropped_hook;
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_lock);
        TRY(find(label));
        m_windows.erase(m_windows.find(label));
        m_download_hooks.erase(std::string(label));
        // Unanswered snapshots go with their view, uncalled (after the lock, as their ends may wake waiters).
        if (auto found = m_snapshots.find(label); found != m_snapshots.end()) {
            dropped_snapshots = std::move(found->second);
            m_snapshots.erase(found);
        }
        if (auto found = m_key_hooks.find(label); found != m_key_hooks.end()) {
            dropped_hook = std::move(found->second);
            m_key_hooks.erase(found);
        }
        m_new_window_hooks.erase(std::string(label));
        m_commit_hooks.erase(std::string(label));
        // Child views go with their parent. The order matters: the next line finds isolated
        // scripts to drop by testing which labels are still in m_children, so the children must be
        // gone first.
        std::erase_if(m_children, [&](auto const& child) { return child.second == label; });
        std::erase_if(m_isolated, [&](auto const& isolated) { return !m_children.contains(isolated.first); });
        m_operations.push_back(fmt::format("close {}", label));
        // Copied under the lock and called after it, as the handler may call back into the shell
        // or another thread may replace it.
        handler = m_window_events;
    }
    if (handler)
        handler(WindowEvent { std::string(label), WindowEventKind::Destroyed });
    bool last = false;
    {
        std::lock_guard lock(m_lock);
        // Looked up after the Destroyed event, not before it: a handler that opens another window
        // in answer keeps the application running.
        last = m_running && m_windows.empty();
    }
    // As the desktop shell does: once the loop runs, closing the last window ends the application.
    if (last)
        request_exit(0);
    return {};
}

// Asks instead of closing: the event handler decides later, on the main thread. Success therefore
// means only that the window existed when the request was made.
Result<void> HeadlessShell::request_close(std::string_view label)
{
    expect_main_thread("request_close");
    {
        std::lock_guard lock(m_lock);
        TRY(find(label));
        m_operations.push_back(fmt::format("close request {}", label));
    }
    post([this, label = std::string(label)] {
        WindowEventHandler handler;
        {
            std::lock_guard lock(m_lock);
            // The window may have been closed between the request and this point, in which case
            // nobody is asked.
            if (!m_windows.contains(label))
                return;
            handler = m_window_events;
        }
        // Without a handler the window closes. With one it closes only on CloseDecision::Close;
        // another answer leaves it as it is.
        if (!handler || handler(WindowEvent { label, WindowEventKind::CloseRequested }) == CloseDecision::Close)
            (void)close(label);
    });
    return {};
}

// Leaves just a trace in the log; the position does not change.
Result<void> HeadlessShell::start_dragging(std::string_view label)
{
    expect_main_thread("start_dragging");
    std::lock_guard lock(m_lock);
    TRY(find(label));
    m_operations.push_back(fmt::format("start dragging {}", label));
    return {};
}

// Puts the state together from two places: what the shell changes as it runs, and the definition,
// whose title and always_on_top are rewritten by set_title() and set_keep_above().
Result<WindowState> HeadlessShell::window_state(std::string_view label) const
{
    expect_main_thread("window_state");
    std::lock_guard lock(m_lock);
    auto const* window = TRY(find(label));
    WindowState state;
    state.title = window->definition.title;
    state.visible = window->visible;
    state.minimised = window->minimised;
    state.maximised = window->maximised;
    state.focused = window->focused;
    state.decorated = window->definition.decorations;
    state.resizable = window->definition.resizable;
    state.always_on_top = window->definition.always_on_top;
    // There is no window frame here, so the inner and outer rectangles are the same, whatever
    // `decorated` says.
    state.inner_position = window->position;
    state.outer_position = window->position;
    state.inner_size = window->size;
    state.outer_size = window->size;
    state.scale_factor = window->scale_factor;
    return state;
}

// One monitor of 1920 × 1080 at the origin stands in for a screen.
Result<std::vector<MonitorInfo>> HeadlessShell::monitors(std::string_view label) const
{
    expect_main_thread("monitors");
    std::lock_guard lock(m_lock);
    // An empty label asks about the screen without naming a window, so only a non-empty one must
    // exist.
    if (!label.empty())
        TRY(find(label));
    // A list given to set_monitors() replaces the built-in monitor; setting an empty list brings
    // the built-in one back.
    if (!m_monitors.empty())
        return m_monitors;
    MonitorInfo monitor;
    monitor.name = "headless";
    monitor.size = { 1920, 1080 };
    monitor.work_size = { 1920, 1080 };
    monitor.primary = true;
    monitor.current = true;
    return std::vector<MonitorInfo> { monitor };
}

Result<PhysicalPosition> HeadlessShell::cursor_position() const
{
    expect_main_thread("cursor_position");
    std::lock_guard lock(m_lock);
    return m_cursor;
}

// Plays the user moving the mouse. It has no thread check, so a test may call it from any thread;
// cursor_position() reads the value back.
void HeadlessShell::set_cursor_position(PhysicalPosition position)
{
    std::lock_guard lock(m_lock);
    m_cursor = position;
}

// Takes no picture: the callback waits in a queue for its window until finish_snapshot() supplies
// an outcome or close() drops it.
Result<void> HeadlessShell::snapshot_png(std::string_view label, SnapshotDone done)
{
    expect_main_thread("snapshot_png");
    std::lock_guard lock(m_lock);
    TRY(find(label));
    m_snapshots[std::string(label)].push_back(std::move(done));
    m_operations.push_back(fmt::format("snapshot {}", label));
    return {};
}

// Answers the oldest waiting snapshot of the window: after two requests A and B, the first call
// answers A and the second B. False when none is waiting or when the main thread no longer takes
// work.
bool HeadlessShell::finish_snapshot(std::string_view label, std::expected<std::string, SnapshotFailure> outcome)
{
    SnapshotDone done;
    {
        std::lock_guard lock(m_lock);
        auto found = m_snapshots.find(label);
        if (found == m_snapshots.end() || found->second.empty())
            return false;
        done = std::move(found->second.front());
        found->second.pop_front();
    }
    // Posted, so the callback runs on the main thread whichever thread the test calls from.
    return post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

void HeadlessShell::set_key_press_hook(std::string_view label, KeyPressHook hook)
{
    expect_main_thread("set_key_press_hook");
    // Declared before the lock guard and so destroyed after it: the replaced hook, with whatever
    // it captured, goes away once the lock is free.
    KeyPressHook old;
    std::lock_guard lock(m_lock);
    if (!m_windows.contains(label))
        return;
    auto& slot = m_key_hooks[std::string(label)];
    old = std::exchange(slot, std::move(hook));
    // `slot` already holds the new hook here, so passing an empty hook is logged as `remove`. The
    // empty entry stays in the map, and press_key() tests the hook before calling it.
    m_operations.push_back(fmt::format("{} key hook {}", slot ? "set" : "remove", label));
}

// True means the key press was queued for an existing window, not that a hook received it.
bool HeadlessShell::press_key(std::string_view label, std::string key)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_windows.contains(label))
            return false;
    }
    return post([this, label = std::string(label), key = std::move(key)] {
        KeyPressHook hook;
        {
            std::lock_guard lock(m_lock);
            // Looked up when the key is delivered, so a hook set or replaced after press_key()
            // returned, but before this runs, is the one called.
            if (auto found = m_key_hooks.find(label); found != m_key_hooks.end())
                hook = found->second;
        }
        if (hook)
            hook(key);
        // Logged after the hook, so operations the hook performs stand before the key's own line.
        // The line is written even when there is no hook.
        record(fmt::format("key {} {}", label, key));
    });
}

// Holds no lock here because focus() takes it. A known window reports full success, as there is no
// window manager that could refuse the focus.
Result<FocusReport> HeadlessShell::focus_web_view(std::string_view label)
{
    expect_main_thread("focus_web_view");
    TRY(focus(label));
    return FocusReport { .active = true, .web_view_found = true, .has_focus = true };
}

Result<bool> HeadlessShell::is_visible(std::string_view label) const
{
    expect_main_thread("is_visible");
    std::lock_guard lock(m_lock);
    return TRY(find(label))->visible;
}

Result<bool> HeadlessShell::is_minimised(std::string_view label) const
{
    expect_main_thread("is_minimised");
    std::lock_guard lock(m_lock);
    return TRY(find(label))->minimised;
}

Result<PhysicalPosition> HeadlessShell::position(std::string_view label) const
{
    expect_main_thread("position");
    std::lock_guard lock(m_lock);
    return TRY(find(label))->position;
}

// The handler is called on the calling thread before this returns, and without the lock. Going
// from (10, 20) to (10, 30) sends one Moved event; setting (10, 30) again sends none.
Result<void> HeadlessShell::set_position(std::string_view label, PhysicalPosition position)
{
    expect_main_thread("set_position");
    WindowEventHandler handler;
    {
        std::lock_guard lock(m_lock);
        auto* window = TRY(find(label));
        bool moved = window->position.x != position.x || window->position.y != position.y;
        window->position = position;
        // The copied handler doubles as the flag: it stays empty when the position is unchanged,
        // so nothing is reported below.
        if (moved)
            handler = m_window_events;
    }
    // As a window manager does, a move that changes the position is reported.
    if (handler)
        handler(WindowEvent { std::string(label), WindowEventKind::Moved, position });
    return {};
}

Result<PhysicalSize> HeadlessShell::size(std::string_view label) const
{
    expect_main_thread("size");
    std::lock_guard lock(m_lock);
    return TRY(find(label))->size;
}

// In contrast to set_position(), a new size is stored without telling the window event handler.
Result<void> HeadlessShell::set_size(std::string_view label, PhysicalSize size)
{
    expect_main_thread("set_size");
    std::lock_guard lock(m_lock);
    TRY(find(label))->size = size;
    return {};
}

Result<double> HeadlessShell::scale_factor(std::string_view label) const
{
    expect_main_thread("scale_factor");
    std::lock_guard lock(m_lock);
    return TRY(find(label))->scale_factor;
}

Result<void> HeadlessShell::set_title(std::string_view label, std::string_view title)
{
    expect_main_thread("set_title");
    std::lock_guard lock(m_lock);
    // Written into the stored definition, where window_state() reads the title from.
    TRY(find(label))->definition.title = std::string(title);
    return {};
}

Result<void> HeadlessShell::place_window_buttons(std::string_view label, double inset_y, double start_x)
{
    expect_main_thread("place_window_buttons");
    std::lock_guard lock(m_lock);
    TRY(find(label));
    m_operations.push_back(fmt::format("place buttons {} {} {}", label, inset_y, start_x));
    return {};
}

// The parent must be a window: find() does not look at child views, so one cannot be placed inside
// another.
Result<void> HeadlessShell::create_child_view(std::string_view parent_label, ChildViewDefinition const& definition)
{
    expect_main_thread("create_child_view");
    std::lock_guard lock(m_lock);
    TRY(find(parent_label));
    if (m_windows.contains(definition.label) || m_children.contains(definition.label))
        return fail(fmt::format("a view with the label `{}` already exists", definition.label));
    // Maps the child's label to its parent's, which is what close() and child_view_labels() search
    // by.
    m_children.emplace(definition.label, std::string(parent_label));
    // Only a view defined with an isolated script gets an entry, so evaluate_isolated_script() and
    // post_isolated_message() fail for the others.
    if (definition.isolated_script)
        m_isolated.insert_or_assign(definition.label, *definition.isolated_script);
    m_child_bounds[definition.label] = { definition.x, definition.y, definition.width, definition.height };
    m_child_urls[definition.label] = definition.url;
    m_operations.push_back(fmt::format("child {} in {}", definition.label, parent_label));
    return {};
}

Result<void> HeadlessShell::set_child_bounds(std::string_view label, double x, double y, double width, double height)
{
    expect_main_thread("set_child_bounds");
    std::lock_guard lock(m_lock);
    if (!m_children.contains(label))
        return fail(fmt::format("child view not found: {}", label));
    m_child_bounds[std::string(label)] = { x, y, width, height };
    return {};
}

// Sends no window event and cannot end the application, unlike close().
Result<void> HeadlessShell::close_child_view(std::string_view label)
{
    expect_main_thread("close_child_view");
    std::lock_guard lock(m_lock);
    auto found = m_children.find(label);
    if (found == m_children.end())
        return fail(fmt::format("child view not found: {}", label));
    m_children.erase(found);
    // State kept by label in separate containers must go as well, or a later view under the same
    // label would inherit the old visibility, hooks and script.
    m_hidden_children.erase(std::string(label));
    m_child_bounds.erase(std::string(label));
    m_child_urls.erase(std::string(label));
    m_download_hooks.erase(std::string(label));
    m_new_window_hooks.erase(std::string(label));
    m_commit_hooks.erase(std::string(label));
    m_isolated.erase(std::string(label));
    m_operations.push_back(fmt::format("close child {}", label));
    return {};
}

// The bounds as given: there is no toolkit to place the view.
Result<ShapeRect> HeadlessShell::child_view_allocation(std::string_view label) const
{
    expect_main_thread("child_view_allocation");
    std::lock_guard lock(m_lock);
    auto found = m_child_bounds.find(label);
    if (found == m_child_bounds.end())
        return fail(fmt::format("child view not found: {}", label));
    return found->second;
}

bool HeadlessShell::has_view(std::string_view label) const
{
    expect_main_thread("has_view");
    std::lock_guard lock(m_lock);
    return m_windows.contains(label) || m_children.contains(label);
}

Result<std::vector<std::string>> HeadlessShell::child_view_labels(std::string_view parent_label) const
{
    expect_main_thread("child_view_labels");
    std::lock_guard lock(m_lock);
    if (!m_windows.contains(parent_label))
        return fail(fmt::format("window not found: {}", parent_label));
    std::vector<std::string> labels;
    for (auto const& [label, parent] : m_children) {
        if (parent == parent_label)
            labels.push_back(label);
    }
    return labels;
}

// Only hidden children are remembered, so a new child view counts as visible, and hiding one twice
// leaves a single entry.
Result<void> HeadlessShell::set_child_visible(std::string_view label, bool visible)
{
    expect_main_thread("set_child_visible");
    std::lock_guard lock(m_lock);
    if (!m_children.contains(label))
        return fail(fmt::format("child view not found: {}", label));
    if (visible)
        m_hidden_children.erase(std::string(label));
    else
        m_hidden_children.emplace(label);
    m_operations.push_back(fmt::format("{} {}", visible ? "show child" : "hide child", label));
    return {};
}

// Separates an unknown child view (nullopt) from a hidden one (false).
std::optional<bool> HeadlessShell::child_visible(std::string_view label) const
{
    std::lock_guard lock(m_lock);
    if (!m_children.contains(label))
        return std::nullopt;
    return !m_hidden_children.contains(label);
}

// Just stores the URL for current_url(). No hook fires and the loading state stays as it was; a
// test plays those steps with load_page(), commit_page() and set_loading().
Result<void> HeadlessShell::navigate(std::string_view label, std::string_view url)
{
    expect_main_thread("navigate");
    std::lock_guard lock(m_lock);
    // Child views are tried first because find() knows windows only and would report them as
    // missing.
    if (m_children.contains(label)) {
        m_child_urls[std::string(label)] = std::string(url);
        return {};
    }
    TRY(find(label))->url = std::string(url);
    return {};
}

Result<std::string> HeadlessShell::current_url(std::string_view label) const
{
    expect_main_thread("current_url");
    std::lock_guard lock(m_lock);
    if (m_children.contains(label)) {
        auto found = m_child_urls.find(label);
        return found == m_child_urls.end() ? std::string() : found->second;
    }
    return TRY(find(label))->url;
}

// Tells what set_loading() last said for the label. An unknown label counts as not loading.
bool HeadlessShell::is_loading(std::string_view label) const
{
    expect_main_thread("is_loading");
    std::lock_guard lock(m_lock);
    return m_loading.contains(label);
}

void HeadlessShell::set_loading(std::string_view label, bool loading)
{
    std::lock_guard lock(m_lock);
    if (loading)
        m_loading.emplace(label);
    else if (auto found = m_loading.find(label); found != m_loading.end())
        m_loading.erase(found);
}

// Does not run the script but keeps it with its label for evaluated(), then answers with the JSON
// text `null`.
Result<void> HeadlessShell::evaluate_script(std::string_view label, std::string_view script, ScriptResult done)
{
    expect_main_thread("evaluate_script");
    {
        std::lock_guard lock(m_lock);
        if (!m_children.contains(label))
            TRY(find(label));
        m_evaluated.push_back({ std::string(label), std::string(script) });
    }
    if (done)
        post([done] { done(std::string("null")); });
    return {};
}

Result<void> HeadlessShell::evaluate_isolated_script(
    std::string_view label, std::string_view world, std::string_view script, ScriptResult done)
{
    expect_main_thread("evaluate_isolated_script");
    {
        std::lock_guard lock(m_lock);
        auto found = m_isolated.find(label);
        // The world must be the one the view's script was defined with; a window has no entry in
        // m_isolated and so fails here too.
        if (found == m_isolated.end() || found->second.world != world)
            return fail(fmt::format("the view {} has no script world {}", label, world));
        m_isolated_evaluated.push_back({ std::string(label), std::string(script) });
    }
    if (done)
        post([done] { done(std::string("null")); });
    return {};
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::isolated_evaluated() const
{
    std::lock_guard lock(m_lock);
    return m_isolated_evaluated;
}

std::optional<IsolatedScript> HeadlessShell::isolated_script(std::string_view label) const
{
    std::lock_guard lock(m_lock);
    auto found = m_isolated.find(label);
    if (found == m_isolated.end())
        return std::nullopt;
    return found->second;
}

// Plays the isolated script sending a message to its host and waits until the receiver has
// returned. True means the view has an isolated script, even if that script has no receiver set.
bool HeadlessShell::post_isolated_message(std::string_view label, std::string const& message_json)
{
    bool found = false;
    run_on_main([&] {
        std::function<void(std::string const&)> receiver;
        {
            std::lock_guard lock(m_lock);
            auto isolated = m_isolated.find(label);
            if (isolated == m_isolated.end())
                return;
            found = true;
            receiver = isolated->second.on_message;
        }
        if (receiver)
            receiver(message_json);
    });
    return found;
}

// The hook is not kept, because navigate() stores a URL without asking anyone; only the calling
// thread is checked.
void HeadlessShell::set_navigation_hook(std::string_view, NavigationHook)
{
    expect_main_thread("set_navigation_hook");
}

// Kept in the window's own entry, so it disappears with the window. An unknown label, including a
// child view's, is ignored.
void HeadlessShell::set_page_load_hook(std::string_view label, PageLoadHook hook)
{
    expect_main_thread("set_page_load_hook");
    std::lock_guard lock(m_lock);
    if (auto window = find(label))
        (*window)->page_load_hook = std::move(hook);
}

// Plays a page load starting or finishing, as told by `finished`. True means the window exists,
// with or without a hook, whereas commit_page() and request_new_window() return true only if a
// hook was set.
bool HeadlessShell::load_page(std::string_view label, bool finished)
{
    bool found = false;
    run_on_main([&] {
        PageLoadHook hook;
        {
            std::lock_guard lock(m_lock);
            auto window = find(label);
            if (!window)
                return;
            found = true;
            hook = (*window)->page_load_hook;
        }
        if (hook)
            hook(finished);
    });
    return found;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::evaluated() const
{
    std::lock_guard lock(m_lock);
    return m_evaluated;
}

void HeadlessShell::set_scale_factor(std::string_view label, double scale)
{
    std::lock_guard lock(m_lock);
    if (auto window = find(label))
        (*window)->scale_factor = scale;
}

// Schedules against the simulated clock, so nothing runs until advance() reaches the due time.
bool HeadlessShell::post_after(std::chrono::milliseconds delay, std::function<void()> work)
{
    std::lock_guard lock(m_lock);
    if (!m_accepting)
        return false;
    // The key is due time, then a running number: timers due at the same moment fire in the order
    // they were set instead of colliding. At clock 100, a delay of 50 is due at 150; a negative
    // delay counts as 0 and is due at 100.
    m_timers.emplace(
        std::pair { m_clock + std::max(delay, std::chrono::milliseconds(0)), m_next_timer++ }, std::move(work));
    return true;
}

// Fires due timers one by one on the main thread, waiting for each. The empty work at the end
// queues behind what they posted, so that has run too when a test thread gets control back; called
// on the main thread itself, it runs in place and waits for nothing.
void HeadlessShell::advance(std::chrono::milliseconds by)
{
    std::chrono::milliseconds target;
    {
        std::lock_guard lock(m_lock);
        target = m_clock + by;
    }
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(m_lock);
            auto first = m_timers.begin();
            // A timer due exactly at the target still fires. The clock ends on the target even
            // when no timer was due.
            if (first == m_timers.end() || first->first.first > target) {
                m_clock = target;
                break;
            }
            // The clock stands at the timer's due time while its work runs, so a timer set from
            // there counts from that moment. With the clock at 0, advance(25) runs a timer due at
            // 10; if that sets another with delay 10, it is due at 20 and runs in the same call.
            m_clock = first->first.first;
            work = std::move(first->second);
            // Removed before it runs and with the lock released afterwards, so the work can set
            // timers and pending_timers() no longer counts it.
            m_timers.erase(first);
        }
        run_on_main(work);
    }
    // Work the timers posted runs before the caller looks.
    run_on_main([] {});
}

std::chrono::milliseconds HeadlessShell::clock() const
{
    std::lock_guard lock(m_lock);
    return m_clock;
}

std::size_t HeadlessShell::pending_timers() const
{
    std::lock_guard lock(m_lock);
    return m_timers.size();
}
// Accepts windows and child views alike. A hook for an unknown label is dropped, so the view has
// to be created first.
void HeadlessShell::set_new_window_hook(std::string_view label, NewWindowHook hook)
{
    expect_main_thread("set_new_window_hook");
    std::lock_guard lock(m_lock);
    if (m_windows.contains(label) || m_children.contains(label))
        m_new_window_hooks[std::string(label)] = std::move(hook);
}

// Plays a page asking for a new window and returns once the hook has run. False when no hook is
// set for the label; no window is made here in either case.
bool HeadlessShell::request_new_window(std::string_view label, std::string const& url, bool user_gesture)
{
    bool found = false;
    run_on_main([&] {
        NewWindowHook hook;
        {
            std::lock_guard lock(m_lock);
            if (auto entry = m_new_window_hooks.find(label); entry != m_new_window_hooks.end())
                hook = entry->second;
        }
        found = static_cast<bool>(hook);
        if (hook)
            hook(url, user_gesture);
    });
    return found;
}

void HeadlessShell::set_download_hook(std::string_view label, DownloadHook hook)
{
    expect_main_thread("set_download_hook");
    std::lock_guard lock(m_lock);
    if (m_windows.contains(label) || m_children.contains(label))
        m_download_hooks[std::string(label)] = std::move(hook);
}

void HeadlessShell::set_page_commit_hook(std::string_view label, PageCommitHook hook)
{
    expect_main_thread("set_page_commit_hook");
    std::lock_guard lock(m_lock);
    if (m_windows.contains(label) || m_children.contains(label))
        m_commit_hooks[std::string(label)] = std::move(hook);
}

// Plays the moment a view switches to a new page. The stored URL is left alone, so current_url()
// changes only through navigate().
bool HeadlessShell::commit_page(std::string_view label, std::string const& url)
{
    bool found = false;
    run_on_main([&] {
        PageCommitHook hook;
        {
            std::lock_guard lock(m_lock);
            if (auto entry = m_commit_hooks.find(label); entry != m_commit_hooks.end())
                hook = entry->second;
        }
        found = static_cast<bool>(hook);
        if (hook)
            hook(url);
    });
    return found;
}

// Returns what the hook answered. Nullopt also covers a label without a hook and a shell that no
// longer takes work.
std::optional<WebDownloadAcceptance> HeadlessShell::request_download(
    std::string_view label, WebDownloadRequest const& request)
{
    std::optional<WebDownloadAcceptance> acceptance;
    run_on_main([&] {
        DownloadHook hook;
        {
            std::lock_guard lock(m_lock);
            if (auto found = m_download_hooks.find(label); found != m_download_hooks.end())
                hook = found->second;
        }
        if (hook)
            acceptance = hook(request);
    });
    return acceptance;
}

// Keeps the event for emitted() instead of delivering it to a page. There is no thread check and
// the label is not looked up, so an event for an unknown window is kept too.
void HeadlessShell::emit(std::optional<std::string> const& label, std::string_view event, std::string payload_json)
{
    std::lock_guard lock(m_lock);
    m_emitted.push_back(Emitted { label, std::string(event), std::move(payload_json) });
}

// Plays a page calling the bridge: the handler runs on the main thread and the future receives its
// answer. Do not wait for the future on the main thread, as both the call and its answer need that
// thread.
std::future<std::pair<bool, std::string>> HeadlessShell::call_from_page(
    std::string label, std::string name, std::string arguments)
{
    // Shared, because the call, the reply and the posted answer hold on to the promise at
    // different times, and the handler may keep the reply long after this call has returned.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    post([this, promise, answered, label = std::move(label), name = std::move(name),
             arguments = std::move(arguments)]() mutable {
        BridgeHandler handler;
        bool child_view = false;
        {
            std::lock_guard lock(m_lock);
            handler = m_bridge;
            // Looked up when the call is delivered, so the handler can tell a call from a child
            // view from one made by a window.
            child_view = m_children.contains(label);
        }
        // Answers hop back to the main thread, as the real shell's do.
        BridgeReply reply = [this, promise, answered](bool ok, std::string body) {
            // Only the first reply counts: exchange returns false once and true from then on, even
            // with replies racing from several threads. A second set_value on the promise would
            // throw.
            if (answered->exchange(true))
                return;
            // The posted work takes a copy of `body`, so the text is still here if the post is
            // refused. The promise is then fulfilled directly, or a caller waiting across the exit
            // would never get its answer.
            if (!post([promise, ok, body] { promise->set_value({ ok, body }); }))
                promise->set_value({ ok, std::move(body) });
        };
        if (!handler) {
            reply(false, "no bridge handler");
            return;
        }
        handler(CallOrigin { label, child_view }, std::move(name), std::move(arguments), std::move(reply));
    });
    return future;
}

// Returns a copy, so the caller can examine it without the lock, but does not see later changes in
// it.
std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const
{
    std::lock_guard lock(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

// The log in the order the operations happened, copied under the lock because the main thread may
// still be adding to it.
std::vector<std::string> HeadlessShell::operations() const
{
    std::lock_guard lock(m_lock);
    return m_operations;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const
{
    std::lock_guard lock(m_lock);
    return m_emitted;
}

// Makes create_window() fail with this text until it is called again with nullopt.
void HeadlessShell::fail_window_creation(std::optional<std::string> error)
{
    std::lock_guard lock(m_lock);
    m_creation_error = std::move(error);
}

void HeadlessShell::set_monitors(std::vector<MonitorInfo> monitors)
{
    std::lock_guard lock(m_lock);
    m_monitors = std::move(monitors);
}

// The same switch for create_tray(): it stays in force until cleared with nullopt.
void HeadlessShell::fail_tray_creation(std::optional<std::string> error)
{
    std::lock_guard lock(m_lock);
    m_tray_error = std::move(error);
}

Result<void> HeadlessShell::create_tray(TrayDefinition const& definition)
{
    expect_main_thread("create_tray");
    std::lock_guard lock(m_lock);
    if (m_tray_error)
        return fail(*m_tray_error);
    if (find_tray(definition.id))
        return fail(fmt::format("a tray with the id `{}` already exists", definition.id));
    m_trays.push_back(definition);
    m_operations.push_back("tray " + definition.id);
    return {};
}

// Expects the caller to hold the lock. The pointer leads into m_trays, so adding or removing a
// tray can invalidate it.
TrayDefinition* HeadlessShell::find_tray(std::string_view id)
{
    for (auto& tray : m_trays) {
        if (tray.id == id)
            return &tray;
    }
    return nullptr;
}

bool HeadlessShell::has_tray(std::string_view id) const
{
    expect_main_thread("has_tray");
    std::lock_guard lock(m_lock);
    // find_tray() is not const because the setters change the tray through its result; here the
    // pointer is only compared with null.
    return const_cast<HeadlessShell*>(this)->find_tray(id) != nullptr;
}

Result<void> HeadlessShell::set_tray_menu(std::string_view id, std::vector<MenuItem> const& items)
{
    expect_main_thread("set_tray_menu");
    std::lock_guard lock(m_lock);
    auto* tray = find_tray(id);
    if (!tray)
        return fail(fmt::format("tray not found: {}", id));
    // Replaces the whole menu; items are not merged with the earlier ones.
    tray->menu = items;
    return {};
}

Result<void> HeadlessShell::set_tray_label(std::string_view id, std::string_view label)
{
    expect_main_thread("set_tray_label");
    std::lock_guard lock(m_lock);
    auto* tray = find_tray(id);
    if (!tray)
        return fail(fmt::format("tray not found: {}", id));
    tray->label = label;
    return {};
}

// Removing an unknown tray is no error, and the request is logged all the same.
void HeadlessShell::remove_tray(std::string_view id)
{
    expect_main_thread("remove_tray");
    std::lock_guard lock(m_lock);
    std::erase_if(m_trays, [&](TrayDefinition const& tray) { return tray.id == id; });
    m_operations.push_back(fmt::format("remove tray {}", id));
}

std::optional<TrayDefinition> HeadlessShell::tray(std::string_view id) const
{
    std::lock_guard lock(m_lock);
    // An empty id means the tray made first among those still there, which spares a test with a
    // single tray from naming it.
    if (id.empty())
        return m_trays.empty() ? std::nullopt : std::optional<TrayDefinition>(m_trays.front());
    auto* tray = const_cast<HeadlessShell*>(this)->find_tray(id);
    return tray ? std::optional<TrayDefinition>(*tray) : std::nullopt;
}

// Shows nothing, but keeps the items for popped_menu() and the handler for choose_menu_item(). One
// menu is remembered at a time, so another popup replaces both, even for a different window.
Result<void> HeadlessShell::popup_menu(
    std::string_view label, std::vector<MenuItem> const& items, MenuHandler on_choice)
{
    expect_main_thread("popup_menu");
    std::lock_guard lock(m_lock);
    TRY(find(label));
    m_popped = items;
    m_popped_handler = std::move(on_choice);
    m_operations.push_back(fmt::format("menu {}", label));
    return {};
}

std::vector<MenuItem> HeadlessShell::popped_menu() const
{
    std::lock_guard lock(m_lock);
    return m_popped;
}

// Plays the user's choice on the calling thread, not through the queue. The id is not compared
// with the menu's items, and the handler is kept, so a test can choose more than once.
void HeadlessShell::choose_menu_item(std::string const& id)
{
    MenuHandler handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_popped_handler;
    }
    if (handler)
        handler(id);
}

Result<void> HeadlessShell::set_keep_above(std::string_view label, bool above)
{
    expect_main_thread("set_keep_above");
    std::lock_guard lock(m_lock);
    // Stored in the definition, which window_state() reports as always_on_top.
    TRY(find(label))->definition.always_on_top = above;
    m_operations.push_back(fmt::format("keep above {} {}", label, above));
    return {};
}

Result<void> HeadlessShell::stick(std::string_view label)
{
    expect_main_thread("stick");
    std::lock_guard lock(m_lock);
    TRY(find(label));
    m_operations.push_back(fmt::format("stick {}", label));
    return {};
}

// Two shortcuts are the same when modifiers and key both match: the same key with other modifiers
// can be registered beside it.
static bool same_shortcut(Shortcut const& a, Shortcut const& b)
{
    return a.modifiers == b.modifiers && a.key == b.key;
}

Result<void> HeadlessShell::register_shortcut(Shortcut const& shortcut, std::function<void(Shortcut)> on_press)
{
    expect_main_thread("register_shortcut");
    std::lock_guard lock(m_lock);
    // Refusing duplicates keeps at most one entry per shortcut, which press_shortcut() and
    // unregister_shortcut() build on.
    for (auto const& each : m_shortcuts) {
        if (same_shortcut(each.first, shortcut))
            return fail(fmt::format("the shortcut {} is already registered", shortcut.key));
    }
    m_shortcuts.emplace_back(shortcut, std::move(on_press));
    return {};
}

Result<void> HeadlessShell::unregister_shortcut(Shortcut const& shortcut)
{
    expect_main_thread("unregister_shortcut");
    std::lock_guard lock(m_lock);
    // The count tells whether there was anything to remove; zero is reported as an error, while
    // unregister_all_shortcuts() succeeds on an empty list.
    auto removed = std::erase_if(m_shortcuts, [&](auto const& each) { return same_shortcut(each.first, shortcut); });
    if (removed == 0)
        return fail(fmt::format("the shortcut {} is not registered", shortcut.key));
    return {};
}

Result<void> HeadlessShell::unregister_all_shortcuts()
{
    expect_main_thread("unregister_all_shortcuts");
    std::lock_guard lock(m_lock);
    m_shortcuts.clear();
    return {};
}

std::vector<Shortcut> HeadlessShell::shortcuts() const
{
    std::lock_guard lock(m_lock);
    std::vector<Shortcut> out;
    for (auto const& each : m_shortcuts)
        out.push_back(each.first);
    return out;
}

// True means a handler was found and queued; it may not have run yet when this returns.
bool HeadlessShell::press_shortcut(Shortcut const& shortcut)
{
    std::function<void(Shortcut)> handler;
    {
        std::lock_guard lock(m_lock);
        for (auto const& each : m_shortcuts) {
            if (same_shortcut(each.first, shortcut))
                handler = each.second;
        }
    }
    if (!handler)
        return false;
    // The handler was copied, so it still runs if the shortcut is unregistered before the main
    // thread gets to it.
    return post([handler, shortcut] { handler(shortcut); });
}

// Sets what pointers opened from now on will read. Those already open keep their own copy of the
// earlier script, and with an empty script open_pointer() fails.
void HeadlessShell::set_pointer_script(std::function<Result<PointerState>()> script)
{
    std::lock_guard lock(m_lock);
    m_pointer_script = std::move(script);
}

namespace {
// A pointer whose readings come from a function supplied by the test, so it can report a path of
// positions or an error.
class ScriptedPointer final : public PointerSource {
public:
    explicit ScriptedPointer(std::function<Result<PointerState>()> script)
        : m_script(std::move(script))
    {
    }
    // Runs the script on the reader's thread without the shell's lock, so the script may itself
    // call the shell.
    Result<PointerState> read() override { return m_script(); }

private:
    std::function<Result<PointerState>()> m_script;
};
} // namespace

Result<std::unique_ptr<PointerSource>> HeadlessShell::open_pointer() const
{
    expect_main_thread("open_pointer");
    std::lock_guard lock(m_lock);
    // Failing here means ScriptedPointer always receives a script it can call.
    if (!m_pointer_script)
        return fail("no pointer on a headless shell");
    return std::unique_ptr<PointerSource>(std::make_unique<ScriptedPointer>(m_pointer_script));
}

} // namespace Quill::Platform
