/*
 * Gives tests control over their surroundings: this process's standard error, child processes, a
 * private X display, a private session bus and scripted command lines. Child captures standard
 * error through a pipe that is drained only while one of its methods runs, so waiting and reading
 * go together. TrayHostBus builds on it: a bus daemon first, then a watcher on that bus, then
 * short client runs through Script while the caller's loop turns. VirtualDisplay publishes its
 * name in DISPLAY, which the window functions then read, so the display has to exist before they
 * are called.
 */
#include "shell/ShellTestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Quill::Testing {

StderrTap::StderrTap()
{
    // Text still buffered belongs to the old destination, so it has to leave before descriptor 2
    // changes.
    std::fflush(stderr);
    char pattern[] = "/tmp/quill-stderr-XXXXXX";
    int fd = ::mkstemp(pattern);
    m_file = pattern;
    // Keeps the original target for the destructor. Redirecting the descriptor, not the stream,
    // also catches writes that bypass stdio.
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrTap::~StderrTap()
{
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    std::error_code error;
    // The error_code overload does not throw, which matters in a destructor.
    std::filesystem::remove(m_file, error);
}

std::string StderrTap::text() const
{
    std::fflush(stderr);
    // Opened anew on each call, so the result always starts at the first captured byte and the
    // write position of descriptor 2 is untouched.
    std::ifstream file(m_file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Child::~Child()
{
    terminate();
}

// True means the fork succeeded, not that the program runs: a failed exec shows up later as exit
// status 127. The first argument is used as the path itself, with no PATH search.
bool Child::start(
    std::vector<std::string> const& arguments, std::map<std::string, std::optional<std::string>> const& environment)
{
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the new program and of children started later; a
    // stray write end would hold back end of file. The dup2 copy on descriptor 2 does not carry
    // the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto name = text.substr(0, text.find('='));
        // A variable named in `environment` is dropped here whatever its new value, and the next
        // loop adds it back only if it has one. So A=1 replaces an inherited A instead of standing
        // beside it, and A with nullopt disappears.
        if (!environment.contains(name))
            variables.push_back(text);
    }
    for (auto const& [name, value] : environment) {
        if (value)
            variables.push_back(name + "=" + *value);
    }
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        ::dup2(pipe_fds[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (auto const& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& variable : variables)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    m_stderr = pipe_fds[0];
    return true;
}

// Takes at most one read of up to 4096 bytes, waiting no longer than `wait` for it. With the pipe
// closed it sleeps instead, so the loops that call it do not spin.
void Child::pump(std::chrono::milliseconds wait)
{
    if (m_stderr < 0) {
        std::this_thread::sleep_for(wait);
        return;
    }
    pollfd waiting { m_stderr, POLLIN, 0 };
    if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0)
        return;
    char buffer[4096];
    auto count = ::read(m_stderr, buffer, sizeof(buffer));
    if (count > 0) {
        m_output.append(buffer, static_cast<std::size_t>(count));
    } else {
        ::close(m_stderr);
        // Zero bytes means end of file; from here on, -1 tells the waiting loops that no more
        // output will come.
        m_stderr = -1;
    }
}

bool Child::wait_for(std::string const& text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything collected so far, so text that arrived before the call, or split over
    // two reads, is found too.
    while (m_output.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || m_stderr < 0)
            return m_output.find(text) != std::string::npos;
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A process can be reaped only once, so the status is kept and later calls skip this loop.
    // Pumping between checks keeps a talkative child from blocking on a full pipe.
    while (!m_status && m_pid > 0) {
        int status = 0;
        auto done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pump(std::chrono::milliseconds(20));
    }
    // The child can exit with output still in the pipe; reading on to end of file makes m_output
    // complete.
    while (m_stderr >= 0)
        pump(std::chrono::milliseconds(100));
    if (!m_status || !WIFEXITED(*m_status))
        return std::nullopt;
    return WEXITSTATUS(*m_status);
}

std::string const& Child::output()
{
    // A zero wait picks up what is already there, at most one read, without blocking.
    pump(std::chrono::milliseconds(0));
    return m_output;
}

void Child::terminate()
{
    // The child made itself leader of its own group in start(), so the negative pid reaches its
    // descendants too; the second kill covers a child that has not got that far. Once a status is
    // stored the pid may belong to another process, so nothing is sent, and calling this again
    // does no harm.
    if (m_pid > 0 && !m_status) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = status;
    }
    if (m_stderr >= 0) {
        ::close(m_stderr);
        m_stderr = -1;
    }
}

static bool display_answers(char const* name)
{
    // XOpenDisplay would take a null name as DISPLAY and might reach a different server.
    if (!name || !*name)
        return false;
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

VirtualDisplay::VirtualDisplay(bool window_manager, std::string const& screen)
{
    {
        int pipe_fds[2];
        // Unlike the pipe in Child, this one has no close-on-exec flag: Xvfb must inherit the
        // write end, whose number it gets with -displayfd.
        if (::pipe(pipe_fds) != 0)
            return;
        m_xvfb = ::fork();
        if (m_xvfb == 0) {
            ::close(pipe_fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            auto fd = std::to_string(pipe_fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string number;
        char c;
        pollfd waiting { pipe_fds[0], POLLIN, 0 };
        // Xvfb picks a free display and writes its number and a newline once it is up: "99\n"
        // becomes ":99". If it cannot be run, its exit closes the pipe, the number stays empty and
        // the object is not ready.
        while (::poll(&waiting, 1, 120000) > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe_fds[0]);
        if (number.empty())
            return;
        m_name = ":" + number;
        ::setenv("DISPLAY", m_name.c_str(), 1);
    }
    ::unsetenv("WAYLAND_DISPLAY");
    // Has to follow the setenv above, as openbox finds the display through the inherited
    // environment.
    if (window_manager) {
        m_window_manager = ::fork();
        if (m_window_manager == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Tested with a real connection; this speaks for the X server, not for the window manager.
    m_ready = display_answers(m_name.c_str());
}

VirtualDisplay::~VirtualDisplay()
{
    // The window manager goes before the server it is connected to. Waiting after each signal
    // reaps the process; pids still at -1 were not started.
    for (pid_t pid : { m_window_manager, m_xvfb }) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
}

// Gives an empty string when the property is absent or not UTF-8 text. The length 1024 counts
// 32-bit units, so up to 4096 bytes are read.
static std::string window_title(Display* display, Window window)
{
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Visits a window before its children, depth first. A window whose query fails counts as having no
// children.
static void for_each_window(Display* display, Window window, std::function<void(Window)> const& visit)
{
    visit(window);
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
        for (unsigned i = 0; i < count; ++i)
            for_each_window(display, children[i], visit);
        XFree(children);
    }
}

static std::optional<Window> find_window(Display* display, std::string const& title, bool viewable_only)
{
    std::optional<Window> found;
    for_each_window(display, DefaultRootWindow(display), [&](Window window) {
        // The walk cannot be cut short, so after the first match the remaining visits return at
        // once.
        if (found || window_title(display, window) != title)
            return;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes))
            return;
        // IsViewable also requires every ancestor to be mapped, so a mapped window inside a hidden
        // parent does not count.
        if (!viewable_only || attributes.map_state == IsViewable)
            found = window;
    });
    return found;
}

// Xlib's default handler ends the program on a protocol error, and a window may vanish between
// being listed and being queried.
static int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

VirtualDisplay& shared_display()
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quill-test-bus", 0);
    static VirtualDisplay instance(true);
    return instance;
}

std::string visible_window(std::string const& title)
{
    // One search per try: xdotool ends with BadWindow when a window goes away while it walks the tree (a dialog
    // opening makes and drops windows of its own), and a search that waited with --sync would end with it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        // The title stands in single quotes, so it must not contain one, and xdotool reads it as a
        // pattern. The pipeline's status is that of head, so a search without a match gives empty
        // output, not nullopt.
        auto found = command_output("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null | head -1");
        if (found && !found->empty())
            return found->substr(0, found->find_first_of("\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

bool x_window_viewable(std::string const& title)
{
    // The handler is set for the whole process and stays in place after the return.
    XSetErrorHandler(ignore_x_errors);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool viewable = find_window(display, title, true).has_value();
    XCloseDisplay(display);
    return viewable;
}

bool x_send_close(std::string const& title)
{
    XSetErrorHandler(ignore_x_errors);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Windows that are not viewable, such as minimized ones, can be asked to close as well.
    auto window = find_window(display, title, false);
    if (window) {
        XEvent event {};
        // The message a window manager sends for its close button: the program receives a request
        // and may still ask the user or refuse.
        event.xclient.type = ClientMessage;
        event.xclient.window = *window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, *window, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
    // Says that a window was found and asked, not that it has closed.
    return window.has_value();
}

bool lines_in_order(std::string const& text, std::vector<std::string> const& parts)
{
    std::size_t at = 0;
    for (auto const& part : parts) {
        // Each search starts behind the previous match. In "a b a", the parts "a", "a" match at 0
        // and 4, while "b", "b" fails because nothing is left after the first.
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

namespace {

std::string const SNI = std::string(QUILL_SOURCE_DIR) + "/tests/shell/data/sni.py";

}

TrayHostBus::TrayHostBus()
{
    auto socket = m_folder / "bus";
    m_address = "unix:path=" + socket.string();
    // With --nofork the daemon stays the process that Child started, so it can be killed and
    // reaped by its pid.
    if (!m_bus.start({ "/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + m_address }))
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // start() returns before the daemon listens, and the watcher needs the socket to connect.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The address goes into the watcher's environment alone; this process keeps its own.
    if (!m_watcher.start({ "/usr/bin/python3", SNI, "watch", (m_folder / "items").string() },
            { { "DBUS_SESSION_BUS_ADDRESS", m_address } }))
        return;
    m_ready = m_watcher.wait_for("watcher ready", std::chrono::seconds(20));
}

std::optional<std::pair<std::string, std::string>> TrayHostBus::item() const
{
    // Read afresh on each call; a missing file or fewer than two words gives nullopt.
    std::ifstream file(m_folder / "items");
    std::string name, path;
    if (file >> name >> path)
        return std::pair { name, path };
    return std::nullopt;
}

std::string TrayHostBus::client_line(std::vector<std::string> const& arguments) const
{
    std::string line = "DBUS_SESSION_BUS_ADDRESS='" + m_address + "' /usr/bin/python3 " + SNI;
    // Quoted for the shell that runs the line, so an argument must not itself contain a single
    // quote.
    for (auto const& argument : arguments)
        line += " '" + argument + "'";
    return line;
}

std::optional<std::pair<std::string, std::string>> TrayHostBus::wait_item(Settle const& settle) const
{
    std::optional<std::pair<std::string, std::string>> found;
    // The condition stores the item as it checks, so when the loop gives up `found` is still empty
    // and settle's own result is not needed.
    settle([&] {
        found = item();
        return found.has_value();
    });
    return found;
}

bool TrayHostBus::run_client(std::vector<std::string> const& arguments, Settle const& settle) const
{
    // The client runs on the script's thread, leaving the caller's loop free to answer it. Even
    // when settle gives up, the script's destructor waits for the client to end.
    Script script({ client_line(arguments) });
    return settle([&] { return script.done(); }) && !script.failed();
}

std::vector<std::string> TrayHostBus::menu_labels(
    std::pair<std::string, std::string> const& at, Settle const& settle) const
{
    auto out = folder() / "labels";
    // Labels left by an earlier run must not be taken for this one's.
    std::filesystem::remove(out);
    if (!run_client({ "labels", at.first, at.second, out.string() }, settle))
        return {};
    std::vector<std::string> found;
    std::istringstream lines(read_text(out));
    for (std::string line; std::getline(lines, line);)
        found.push_back(line.substr(line.find('\t') + 1));
    return found;
}

std::optional<std::string> command_output(std::string const& command_line)
{
    auto* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    while (auto count = std::fread(buffer, 1, sizeof(buffer), pipe))
        out.append(buffer, count);
    // A non-zero status discards the output already read.
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

Script::Script(std::vector<std::string> steps)
{
    // The thread starts in the body, when both flags are already initialized. A failing step is
    // recorded, but the later ones still run.
    m_thread = std::thread([this, steps = std::move(steps)] {
        for (auto const& step : steps) {
            if (step.starts_with("sleep ")) {
                // "sleep 250" is handled here as 250 milliseconds; the shell's own command would
                // take it as seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
                continue;
            }
            if (std::system((step + " >/dev/null 2>&1").c_str()) != 0)
                m_failed = true;
        }
        // Set last, so whoever sees done() true also reads the final value of failed().
        m_done = true;
    });
}

Script::~Script()
{
    // The thread uses this object's flags, so it must end before they go away.
    m_thread.join();
}

namespace {

// A process's command name and its parent, from /proc; nothing when it is gone.
std::optional<std::pair<std::string, pid_t>> process_status(pid_t pid)
{
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto open = stat.find('(');
    // The name may itself hold spaces and parentheses, hence the last ')'. In "42 (a) b) S 7" the
    // name is "a) b", and the parent id 7 starts four characters after that ')'.
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
        return std::nullopt;
    // ") S PPID …"
    return std::pair { stat.substr(open + 1, close - open - 1),
        static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)) };
}

} // namespace

// Looks at `pid` and its direct children, not deeper. The kernel cuts these names to 15
// characters, so a longer `command` does not match.
pid_t process_at_or_below(pid_t pid, std::string_view command)
{
    if (auto status = process_status(pid); status && status->first == command)
        return pid;
    std::error_code error;
    // With the error_code overload, an unreadable /proc gives an empty loop instead of an
    // exception.
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        // Only all-digit entries are processes; names such as "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t candidate = std::atoi(name.c_str());
        if (auto status = process_status(candidate); status && status->second == pid && status->first == command)
            return candidate;
    }
    return -1;
}

} // namespace Quill::Testing
