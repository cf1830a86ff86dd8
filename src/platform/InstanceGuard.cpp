#include "platform/InstanceGuard.h"

#include "common/Files.h"
#include "common/Json.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quill::Platform {

namespace fs = std::filesystem;

static constexpr std::size_t max_message = 1 << 20;

static Result<sockaddr_un> socket_address(fs::path const& folder)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto path = (folder / InstanceGuard::SOCKET_NAME).string();
    if (path.size() >= sizeof(address.sun_path))
        return fail("single-instance socket path is too long: " + path);
    std::copy(path.begin(), path.end(), address.sun_path);
    return address;
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::try_primary(fs::path const& folder)
{
    int fd = ::open((folder / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("cannot open the single-instance lock: " + errno_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return std::unique_ptr<InstanceGuard>();
        return fail("cannot take the single-instance lock: " + errno_text(error));
    }
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(folder, fd));
}

Result<void> InstanceGuard::start_listening(Callback callback)
{
    auto address = TRY(socket_address(m_folder));
    // We hold the lock, so a socket file left here belongs to a process that has ended.
    ::unlink(address.sun_path);
    m_socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket_fd < 0)
        return fail("cannot create the single-instance socket: " + errno_text(errno));
    if (::bind(m_socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_socket_fd, 8) != 0)
        return fail("cannot listen on the single-instance socket: " + errno_text(errno));
    ::chmod(address.sun_path, 0600);
    if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0)
        return fail("cannot create the single-instance stop pipe: " + errno_text(errno));
    m_thread = std::thread([this, callback = std::move(callback)] { listen_loop(callback); });
    return {};
}

static bool read_all(int fd, std::string& out)
{
    char buffer[4096];
    while (out.size() <= max_message) {
        pollfd waiting { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 5000) <= 0)
            return false;
        auto count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(count));
    }
    return false;
}

void InstanceGuard::listen_loop(Callback callback)
{
    while (true) {
        pollfd waiting[2] = { { m_socket_fd, POLLIN, 0 }, { m_stop_pipe[0], POLLIN, 0 } };
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waiting[1].revents)
            return;
        int client = ::accept4(m_socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // The folder is private already; the peer's user is checked all the same.
        ucred peer {};
        socklen_t length = sizeof(peer);
        std::string message;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid()
            && read_all(client, message)) {
            std::vector<std::string> arguments;
            std::string working_folder;
            if (auto parsed = parse_json_strict(message); parsed && parsed->is_object()) {
                if (auto found = parsed->find("args"); found != parsed->end() && found->is_array()) {
                    for (auto const& argument : *found) {
                        if (argument.is_string())
                            arguments.push_back(argument.get<std::string>());
                    }
                }
                if (auto found = parsed->find("cwd"); found != parsed->end() && found->is_string())
                    working_folder = found->get<std::string>();
                callback(std::move(arguments), std::move(working_folder));
                (void)!::write(client, "ok\n", 3);
            }
        }
        ::close(client);
    }
}

Result<void> InstanceGuard::hand_over(fs::path const& folder, std::vector<std::string> const& arguments,
    std::string const& working_folder, std::chrono::milliseconds timeout)
{
    auto address = TRY(socket_address(folder));
    Json message = Json::object();
    message["args"] = arguments;
    message["cwd"] = working_folder;
    auto text = json_compact(message);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error = "no answer";
    // The running instance may take the lock a moment before it listens.
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail("cannot create a socket: " + errno_text(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            bool sent = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::shutdown(fd, SHUT_WR);
            std::string reply;
            bool answered = sent && read_all(fd, reply) && reply == "ok\n";
            ::close(fd);
            if (answered)
                return {};
            last_error = "the running instance did not confirm";
        } else {
            last_error = errno_text(errno);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("cannot reach the running instance: " + last_error);
}

InstanceGuard::~InstanceGuard()
{
    if (m_thread.joinable()) {
        (void)!::write(m_stop_pipe[1], "x", 1);
        m_thread.join();
    }
    if (m_socket_fd >= 0) {
        ::close(m_socket_fd);
        if (auto address = socket_address(m_folder))
            ::unlink(address->sun_path);
    }
    for (int fd : m_stop_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
}

} // namespace Quill::Platform
