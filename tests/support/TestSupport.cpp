#include "support/TestSupport.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace Quill::Testing {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(m_path, error);
}

ScopedEnv::~ScopedEnv()
{
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(char const* name, std::optional<std::string> value)
{
    char const* old = std::getenv(name);
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedHome::ScopedHome()
{
    auto home = m_dir.path().string();
    m_env.set("HOME", home);
    m_env.set("XDG_DATA_HOME", std::nullopt);
    m_env.set("XDG_CONFIG_HOME", std::nullopt);
    m_env.set("XDG_CACHE_HOME", std::nullopt);
    m_env.set("XDG_STATE_HOME", std::nullopt);
    m_env.set("XDG_RUNTIME_DIR", std::nullopt);
}

ScopedTimeZone::ScopedTimeZone(char const* zone)
{
    m_env.emplace("TZ", std::string(zone));
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    // Restore the variable first, then let the C library read the zone that is back.
    m_env.reset();
    ::tzset();
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t index = 0; index < times; ++index)
        out += piece;
    return out;
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

std::size_t count_occurrences(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

void StderrCapture::start()
{
    std::fflush(stderr);
    m_dir.emplace();
    m_file = m_dir->path() / "stderr.txt";
    int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

std::string StderrCapture::stop()
{
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    auto text = read_text(m_file);
    m_dir.reset();
    return text;
}

char const* plant_name(Plant plant)
{
    switch (plant) {
    case Plant::None:
        return "nothing planted";
    case Plant::Last:
        return "the last component";
    case Plant::Middle:
        return "a folder in the middle";
    case Plant::Root:
        return "the root's own folder";
    case Plant::HardLink:
        return "a hard link to a file outside";
    case Plant::Fifo:
        return "a FIFO";
    case Plant::Socket:
        return "a socket";
    }
    return "?";
}

void plant_at_name(Plant plant, std::filesystem::path const& at, std::filesystem::path const& outside_file)
{
    switch (plant) {
    case Plant::HardLink:
        std::filesystem::create_hard_link(outside_file, at);
        return;
    case Plant::Fifo:
        if (::mkfifo(at.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + at.string());
        return;
    case Plant::Socket: {
        TempDir folder;
        auto bound = folder / "s";
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bound.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
            || ::listen(fd, 1) != 0)
            throw std::runtime_error("socket " + bound.string());
        // The name stays a socket after its descriptor closes: an opener gets ENXIO (or ECONNREFUSED) at once.
        ::close(fd);
        std::filesystem::rename(bound, at);
        return;
    }
    case Plant::None:
    case Plant::Last:
    case Plant::Middle:
    case Plant::Root:
        return;
    }
}

std::map<std::string, unsigned> mode_snapshot(std::filesystem::path const& folder)
{
    std::map<std::string, unsigned> modes;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        return modes;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat info { };
        if (::lstat(entry.path().c_str(), &info) == 0)
            modes[std::filesystem::relative(entry.path(), folder).string()] = info.st_mode & 07777;
    }
    return modes;
}

void within_ceiling(std::string const& what, std::function<void()> const& work, int ceiling_seconds)
{
    struct Shared {
        std::mutex lock;
        std::condition_variable done_signal;
        bool done { false };
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, &work] {
        work();
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->done_signal.notify_all();
    });
    std::unique_lock guard(shared->lock);
    if (!shared->done_signal.wait_for(guard, std::chrono::seconds(ceiling_seconds), [&] { return shared->done; })) {
        std::fprintf(stderr, "BLOCKED: %s is still waiting after %d s\n", what.c_str(), ceiling_seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    guard.unlock();
    worker.join();
}

std::map<std::string, std::string> tree_snapshot(std::filesystem::path const& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        return entries;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        auto name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_symlink())
            entries[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            entries[name] = read_text(entry.path());
        else
            entries[name] = "/";
    }
    return entries;
}

std::uint64_t process_status_kib(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

} // namespace Quill::Testing
