#pragma once

#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quill::Platform {

// What is read of other programs' windows: any program can name its window with megabytes, and open windows by
// the thousand. The title and the application name are cut to this many bytes (at a character boundary), and a
// list holds at most this many windows, the frontmost.
inline constexpr std::size_t DESKTOP_WINDOW_TEXT_MAX_BYTES = 1024;
inline constexpr std::size_t DESKTOP_WINDOWS_MAX = 512;
// The walk asks about at most this many windows, from the front, shown or not.
inline constexpr std::size_t DESKTOP_WINDOWS_EXAMINED_MAX = 8 * DESKTOP_WINDOWS_MAX;

// One window of the desktop as the window system describes it; every value may be missing, as windows set only
// what their toolkit sets.
struct DesktopWindow {
    // The stacking layer: 0 for ordinary application windows (normal and dialog windows, or windows of no stated
    // type), 1 for everything else (docks, menus, desktops, notifications …).
    std::optional<std::int64_t> layer;
    // The opacity the window asks for, 0 … 1.
    std::optional<double> alpha;
    // The window's rectangle with its frame, in device pixels of the desktop.
    struct Bounds {
        double x { 0 };
        double y { 0 };
        double width { 0 };
        double height { 0 };
    };
    std::optional<Bounds> bounds;
    // Valid UTF-8 (what is not becomes U+FFFD), at most DESKTOP_WINDOW_TEXT_MAX_BYTES bytes read; empty when the
    // window has none.
    std::string title;
    std::string app;
    std::optional<std::int64_t> pid;
};

// The on-screen windows of the desktop, front to back.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    virtual Result<std::vector<DesktopWindow>> list() = 0;
};

// Xlib on its own display connection (the DISPLAY of the environment, opened per call). With a window manager that
// keeps `_NET_CLIENT_LIST_STACKING`, its client windows reversed; else the children of the root window, reversed.
// Windows that are not viewable or are override-redirect are left out; a window that goes away during the walk is
// skipped; the walk ends at DESKTOP_WINDOWS_MAX windows listed or DESKTOP_WINDOWS_EXAMINED_MAX examined.
class X11DesktopWindows final : public DesktopWindows {
public:
    struct Options {
        // Read the window manager's client list when there is one (false: always walk the root's children).
        bool use_client_list { true };
    };
    X11DesktopWindows();
    explicit X11DesktopWindows(Options options);
    Result<std::vector<DesktopWindow>> list() override;

private:
    Options m_options;
};

// A fixed list, for tests.
class FixedDesktopWindows final : public DesktopWindows {
public:
    explicit FixedDesktopWindows(Result<std::vector<DesktopWindow>> windows)
        : m_windows(std::move(windows))
    {
    }
    Result<std::vector<DesktopWindow>> list() override
    {
        std::lock_guard lock(m_lock);
        return m_windows;
    }
    void set(Result<std::vector<DesktopWindow>> windows)
    {
        std::lock_guard lock(m_lock);
        m_windows = std::move(windows);
    }

private:
    std::mutex m_lock;
    Result<std::vector<DesktopWindow>> m_windows;
};

} // namespace Quill::Platform
