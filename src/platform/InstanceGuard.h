#pragma once

#include "common/Result.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quill::Platform {

// One running instance per user: the first process takes a lock file and listens on a Unix socket beside it, both
// in the user's private runtime folder; a later launch finds the lock taken, hands its arguments and working folder
// over the socket and ends. Needs no D-Bus session.
class InstanceGuard {
public:
    using Callback = std::function<void(std::vector<std::string> arguments, std::string working_folder)>;

    // Takes the lock in `folder`. nullptr when another process holds it.
    static Result<std::unique_ptr<InstanceGuard>> try_primary(std::filesystem::path const& folder);

    // Tells the running instance of `folder` about a launch; waits up to `timeout` for it to listen and confirm.
    static Result<void> hand_over(std::filesystem::path const& folder, std::vector<std::string> const& arguments,
        std::string const& working_folder, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    ~InstanceGuard();
    InstanceGuard(InstanceGuard const&) = delete;
    InstanceGuard& operator=(InstanceGuard const&) = delete;

    // Starts answering later launches; `callback` runs on the guard's own thread, once per accepted launch, and
    // only for connections of this user.
    Result<void> start_listening(Callback callback);

    static constexpr char const* LOCK_NAME = "instance.lock";
    static constexpr char const* SOCKET_NAME = "instance.sock";

private:
    InstanceGuard(std::filesystem::path folder, int lock_fd)
        : m_folder(std::move(folder))
        , m_lock_fd(lock_fd)
    {
    }
    void listen_loop(Callback callback);

    std::filesystem::path m_folder;
    int m_lock_fd { -1 };
    int m_socket_fd { -1 };
    int m_stop_pipe[2] { -1, -1 };
    std::thread m_thread;
};

} // namespace Quill::Platform
