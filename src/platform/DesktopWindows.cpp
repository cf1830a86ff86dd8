#include "platform/DesktopWindows.h"

#include "common/Files.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Quill::Platform {

namespace {

// The error handler is process-wide in Xlib: one walk at a time installs ours, which notes the errors of its own
// connection (a window that vanished) and hands every other connection's errors to the handler it replaced.
std::mutex WALK_LOCK;
::Display* WALK_DISPLAY = nullptr;
bool WALK_ERROR = false;
XErrorHandler PREVIOUS_HANDLER = nullptr;

int note_walk_error(::Display* display, XErrorEvent* event)
{
    if (display == WALK_DISPLAY) {
        WALK_ERROR = true;
        return 0;
    }
    return PREVIOUS_HANDLER ? PREVIOUS_HANDLER(display, event) : 0;
}

struct Atoms {
    Atom client_list_stacking;
    Atom window_type;
    Atom type_normal;
    Atom type_dialog;
    Atom opacity;
    Atom frame_extents;
    Atom net_wm_name;
    Atom utf8_string;
    Atom pid;
};

Atoms intern_atoms(::Display* display)
{
    char const* names[] = { "_NET_CLIENT_LIST_STACKING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
        "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_OPACITY", "_NET_FRAME_EXTENTS", "_NET_WM_NAME", "UTF8_STRING",
        "_NET_WM_PID" };
    Atom atoms[std::size(names)] {};
    XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    return { atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8] };
}

// A property's items (32-bit ones as longs, 8-bit ones as bytes); nothing when absent or of another type.
struct Property {
    Atom type { 0 };
    int format { 0 };
    unsigned long count { 0 };
    unsigned char* data { nullptr };
    Property() = default;
    Property(Property const&) = delete;
    Property& operator=(Property const&) = delete;
    ~Property()
    {
        if (data)
            XFree(data);
    }
};

// `longs`: how much of the property is read at most, in 32-bit units (the server cuts the answer there).
bool read_property(::Display* display, ::Window window, Atom name, Atom type, Property& out, long longs = 1 << 20)
{
    unsigned long remaining = 0;
    int status = XGetWindowProperty(
        display, window, name, 0, longs, False, type, &out.type, &out.format, &out.count, &remaining, &out.data);
    return status == Success && out.data && out.type != 0 && (type == AnyPropertyType || out.type == type);
}

std::optional<long> cardinal(::Display* display, ::Window window, Atom name)
{
    Property property;
    if (!read_property(display, window, name, XA_CARDINAL, property) || property.format != 32 || property.count < 1)
        return std::nullopt;
    return reinterpret_cast<long*>(property.data)[0];
}

std::vector<::Window> stacking_list(::Display* display, Atoms const& atoms)
{
    Property property;
    if (!read_property(display, DefaultRootWindow(display), atoms.client_list_stacking, XA_WINDOW, property)
        || property.format != 32)
        return {};
    auto const* items = reinterpret_cast<unsigned long*>(property.data);
    return std::vector<::Window>(items, items + property.count);
}

std::vector<::Window> root_children(::Display* display)
{
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return {};
    std::vector<::Window> out(children, children + count);
    if (children)
        XFree(children);
    return out;
}

std::int64_t layer_of(::Display* display, ::Window window, Atoms const& atoms)
{
    Property property;
    if (!read_property(display, window, atoms.window_type, XA_ATOM, property) || property.format != 32
        || property.count == 0)
        return 0;
    // The first type the window names is the one it prefers.
    auto first = reinterpret_cast<Atom*>(property.data)[0];
    return first == atoms.type_normal || first == atoms.type_dialog ? 0 : 1;
}

// A text of another program, cut to the bound without splitting a character, then made valid UTF-8.
std::string bounded_text(char const* data, std::size_t size)
{
    return utf8_lossy(utf8_prefix_within({ data, size }, DESKTOP_WINDOW_TEXT_MAX_BYTES));
}

std::string title_of(::Display* display, ::Window window, Atoms const& atoms)
{
    // Only a little more than the bytes kept is asked of the server: a character that crosses the bound then
    // arrives whole and is left out whole.
    constexpr long TITLE_LONGS = DESKTOP_WINDOW_TEXT_MAX_BYTES / 4 + 1;
    {
        Property property;
        if (read_property(display, window, atoms.net_wm_name, atoms.utf8_string, property, TITLE_LONGS)
            && property.format == 8)
            return bounded_text(reinterpret_cast<char const*>(property.data), property.count);
    }
    Property property;
    if (read_property(display, window, XA_WM_NAME, AnyPropertyType, property, TITLE_LONGS) && property.format == 8)
        return bounded_text(reinterpret_cast<char const*>(property.data), property.count);
    return {};
}

std::string process_name(long pid)
{
    auto text = read_file_bytes(fmt::format("/proc/{}/comm", pid), 4096);
    if (!text)
        return {};
    auto name = std::move(*text);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return bounded_text(name.data(), name.size());
}

std::optional<DesktopWindow> describe(::Display* display, ::Window window, Atoms const& atoms)
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    if (attributes.map_state != IsViewable || attributes.override_redirect)
        return std::nullopt;
    DesktopWindow out;
    out.layer = layer_of(display, window, atoms);
    if (auto opacity = cardinal(display, window, atoms.opacity))
        out.alpha = static_cast<double>(static_cast<std::uint32_t>(*opacity)) / 0xffffffffu;
    int x = 0, y = 0;
    ::Window child = 0;
    if (XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
        // The origin lies inside the window's own X border.
        double border = attributes.border_width;
        DesktopWindow::Bounds bounds { x - border, y - border, attributes.width + 2 * border,
            attributes.height + 2 * border };
        Property extents;
        if (read_property(display, window, atoms.frame_extents, XA_CARDINAL, extents) && extents.format == 32
            && extents.count >= 4) {
            auto const* sides = reinterpret_cast<long*>(extents.data);
            // left, right, top, bottom
            bounds.x -= sides[0];
            bounds.y -= sides[2];
            bounds.width += sides[0] + sides[1];
            bounds.height += sides[2] + sides[3];
        }
        out.bounds = bounds;
    }
    out.title = title_of(display, window, atoms);
    if (auto pid = cardinal(display, window, atoms.pid))
        out.pid = *pid;
    XClassHint hint {};
    if (XGetClassHint(display, window, &hint)) {
        if (hint.res_class)
            out.app = bounded_text(hint.res_class, std::strlen(hint.res_class));
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    if (out.app.empty() && out.pid)
        out.app = process_name(static_cast<long>(*out.pid));
    return out;
}

} // namespace

X11DesktopWindows::X11DesktopWindows()
    : X11DesktopWindows(Options {})
{
}

X11DesktopWindows::X11DesktopWindows(Options options)
    : m_options(options)
{
}

Result<std::vector<DesktopWindow>> X11DesktopWindows::list()
{
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return fail("cannot open the X display");
    std::vector<DesktopWindow> out;
    {
        std::lock_guard lock(WALK_LOCK);
        WALK_DISPLAY = display;
        PREVIOUS_HANDLER = XSetErrorHandler(note_walk_error);
        auto atoms = intern_atoms(display);
        std::vector<::Window> windows;
        if (m_options.use_client_list)
            windows = stacking_list(display, atoms);
        if (windows.empty())
            windows = root_children(display);
        // Both lists run bottom to top.
        std::reverse(windows.begin(), windows.end());
        // Each window costs round trips to the server: hidden ones in their thousands are not all asked about.
        std::size_t examined = 0;
        for (auto window : windows) {
            if (out.size() == DESKTOP_WINDOWS_MAX || examined++ == DESKTOP_WINDOWS_EXAMINED_MAX)
                break;
            WALK_ERROR = false;
            auto described = describe(display, window, atoms);
            if (described && !WALK_ERROR)
                out.push_back(std::move(*described));
        }
        XSetErrorHandler(PREVIOUS_HANDLER);
        WALK_DISPLAY = nullptr;
    }
    XCloseDisplay(display);
    return out;
}

} // namespace Quill::Platform
