#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace Quill::Testing {

// A fresh folder under the system temporary folder, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Sets (or unsets, with nullopt) environment variables for a scope and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(char const* name, std::optional<std::string> value) { set(name, std::move(value)); }
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    void set(char const* name, std::optional<std::string> value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Points HOME and every XDG folder at a temporary folder, so nothing touches the real user's files.
class ScopedHome {
public:
    ScopedHome();
    std::filesystem::path const& home() const { return m_dir.path(); }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// Sets TZ for a scope and makes the C library read it again on entry and exit.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(char const* zone);
    ~ScopedTimeZone();

private:
    std::optional<ScopedEnv> m_env;
};

std::string read_text(std::filesystem::path const& path);
// `piece` written `times` times one after another.
std::string repeated(std::string_view piece, std::size_t times);
void write_text(std::filesystem::path const& path, std::string const& text);

// Where a test of link refusal plants a symbolic link below a folder of ours: nowhere, at the name the operation acts
// on, at a folder on the way, or in place of the folder itself; or what else it puts at the name: a second name of
// a file outside (a hard link), a FIFO nobody writes to, a listening socket's name.
enum class Plant {
    None,
    Last,
    Middle,
    Root,
    HardLink,
    Fifo,
    Socket,
};
char const* plant_name(Plant plant);
// Every planting, in the order above.
inline constexpr Plant ALL_PLANTINGS[]
    = { Plant::None, Plant::Last, Plant::Middle, Plant::Root, Plant::HardLink, Plant::Fifo, Plant::Socket };
// Puts at `at` (its folder exists, the name is free) a hard link to `outside_file`, a FIFO or a socket's name
// (bound in a short folder of its own and moved there, so that a long path is no obstacle); nothing for the other
// plantings.
void plant_at_name(Plant plant, std::filesystem::path const& at, std::filesystem::path const& outside_file);
// The permission bits of every entry below `folder` (links not followed): with tree_snapshot, shows whether a
// change of mode reached anything there.
std::map<std::string, unsigned> mode_snapshot(std::filesystem::path const& folder);
// Runs `work` on a thread of its own and waits for it up to `ceiling` (far above any load): work that is still
// waiting then (blocked on a FIFO, say) ends the whole test program with a message naming `what`, rather than
// hanging the suite. Never a measure of time: only a guard against waiting forever.
void within_ceiling(std::string const& what, std::function<void()> const& work, int ceiling_seconds = 120);
// Every entry below `folder` with its content (files), its target ("-> …", links) or "/" (folders); empty when the
// folder is missing. Comparing two of them shows whether anything below changed.
std::map<std::string, std::string> tree_snapshot(std::filesystem::path const& folder);

// How many times `piece` (not empty) occurs in `text`, without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view piece);

// Captures what the process writes to standard error between start() and stop().
class StderrCapture {
public:
    void start();
    std::string stop();

private:
    int m_saved { -1 };
    std::filesystem::path m_file;
    std::optional<TempDir> m_dir;
};

// A figure of this process from /proc/self/status in KiB ("VmHWM", the peak resident size; "VmRSS"), or 0 when the
// kernel does not give it.
std::uint64_t process_status_kib(std::string_view field);

// How long a test waits for something it expects to happen. Far above what any load makes it take, so only an
// outcome that never comes fails the test; a wait ends as soon as its condition holds, so a passing test never pays it.
// A wait that shows something does NOT happen names its own short time instead.
inline constexpr std::chrono::seconds PATIENCE { 120 };

// Polls `condition` (every `step`) until it holds, or until `limit` has passed: whether it held.
template<typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = PATIENCE,
    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace Quill::Testing
