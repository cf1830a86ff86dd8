#pragma once

#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Quill::Testing {

// Standard error of this process, redirected to a file that can be read while the test runs.
class StderrTap {
public:
    StderrTap();
    ~StderrTap();
    std::string text() const;

private:
    int m_saved { -1 };
    std::filesystem::path m_file;
};

// A child process with its standard error captured.
class Child {
public:
    Child() = default;
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    // `environment` adds to (or, with nullopt, removes from) this process's environment.
    bool start(std::vector<std::string> const& arguments,
        std::map<std::string, std::optional<std::string>> const& environment = {});
    // Waits until standard error holds `text`; false on time-out or when the child ended first.
    bool wait_for(std::string const& text, std::chrono::milliseconds timeout);
    // Waits for the end; the exit status, or nullopt on time-out or death by signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::string const& output();
    pid_t pid() const { return m_pid; }
    void terminate();

private:
    void pump(std::chrono::milliseconds wait);
    pid_t m_pid { -1 };
    int m_stderr { -1 };
    std::string m_output;
    std::optional<int> m_status;
};

// A private Xvfb for tests, started here and stopped with the object (never the user's own desktop), with a
// window manager when asked; DISPLAY points at it meanwhile.
class VirtualDisplay {
public:
    explicit VirtualDisplay(bool window_manager = false, std::string const& screen = "1600x1000x24");
    ~VirtualDisplay();
    bool ready() const { return m_ready; }
    std::string const& name() const { return m_name; }

private:
    bool m_ready { false };
    std::string m_name;
    pid_t m_xvfb { -1 };
    pid_t m_window_manager { -1 };
};

// The program's one private display with a window manager, started on first use. The session bus address is first
// pointed nowhere (unless one is set): GLib would otherwise start a bus bound to the display, as the file chooser
// asks for one, and that bus going away with the display would end the test program with SIGTERM.
VirtualDisplay& shared_display();

// A session bus of the test's own (dbus-daemon) with a StatusNotifierWatcher on it (tests/shell/data/sni.py), so
// the application's tray finds a host. Programs reach it with DBUS_SESSION_BUS_ADDRESS set to address().
class TrayHostBus {
public:
    TrayHostBus();
    bool ready() const { return m_ready; }
    std::string const& address() const { return m_address; }
    std::string output() { return m_bus.output() + m_watcher.output(); }
    // The first registered item's bus name and object path; nullopt while none has registered.
    std::optional<std::pair<std::string, std::string>> item() const;
    // The command line that runs the client side of sni.py with `arguments` on this bus (labels, click, secondary).
    std::string client_line(std::vector<std::string> const& arguments) const;

    // Turns the caller's event loop until the condition holds; false when it gave up first.
    using Settle = std::function<bool(std::function<bool()> const&)>;
    // The first registered item, waited for while the loop turns.
    std::optional<std::pair<std::string, std::string>> wait_item(Settle const& settle) const;
    // Runs the client side with `arguments` to its end while the loop turns; true when it succeeded.
    bool run_client(std::vector<std::string> const& arguments, Settle const& settle) const;
    // The labels of the item's top menu entries in order; empty when they could not be read.
    std::vector<std::string> menu_labels(std::pair<std::string, std::string> const& item, Settle const& settle) const;
    std::filesystem::path const& folder() const { return m_folder.path(); }

private:
    TempDir m_folder;
    std::string m_address;
    Child m_bus;
    Child m_watcher;
    bool m_ready { false };
};

// Runs command lines (xdotool and the like; "sleep N" pauses N milliseconds) one after the other on a thread of its
// own, while the test turns its event loop; the destructor waits for the end.
class Script {
public:
    explicit Script(std::vector<std::string> steps);
    ~Script();
    Script(Script const&) = delete;
    Script& operator=(Script const&) = delete;
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }

private:
    std::atomic<bool> m_done { false };
    std::atomic<bool> m_failed { false };
    std::thread m_thread;
};

// X11 windows by title on the display in DISPLAY.
bool x_window_viewable(std::string const& title);
bool x_send_close(std::string const& title);
// The standard output of a shell command line, or nullopt when it could not be run or failed.
std::optional<std::string> command_output(std::string const& command_line);

// The id of the first visible window whose name matches `title` (xdotool) on the display in DISPLAY, searched again
// until one appears or 30 seconds pass; empty when none appeared.
std::string visible_window(std::string const& title);

// Text after `from` (or the whole text) holds the lines in this order.
bool lines_in_order(std::string const& text, std::vector<std::string> const& parts);

// The process running `command` (its name as /proc gives it) that is `pid` itself or a child of it, or -1: a
// program may be started under a keeper of ours that stands between its starter and it.
pid_t process_at_or_below(pid_t pid, std::string_view command);

} // namespace Quill::Testing
