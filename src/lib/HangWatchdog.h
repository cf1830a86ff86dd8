#pragma once

#include "platform/MainLoopWatch.h"
#include "platform/Paths.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// Watches the main thread: a heartbeat every second while the main thread is busy; a heartbeat unanswered for 10 s
// leaves a hang report in the config folder (at most one per 120 s) and a trace line; a long stall that ends is
// logged once. It only records. With a watch over the main loop it sleeps while the loop waits for events (a main
// thread waiting there cannot hang) and starts beating once a turn of the loop has lasted a heartbeat period.
class HangWatchdog {
public:
    using Clock = std::chrono::steady_clock; // does not advance while the machine sleeps

    struct Environment {
        Platform::PathResolver const* paths { nullptr };
        // Posts a task to the main thread; false once the event loop has ended.
        std::function<bool(std::function<void()>)> post_to_main;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<std::tm()> local_time;
        std::function<int()> process_id;
        // The watch over the main loop; without one the heartbeat beats every second.
        std::shared_ptr<Platform::MainLoopWatch> loop_watch;
    };

    static constexpr auto heartbeat_period = std::chrono::milliseconds(1000);
    static constexpr std::int64_t hang_threshold_seconds = 10;
    static constexpr std::int64_t report_interval_seconds = 120;
    static constexpr std::int64_t recovery_threshold_seconds = 4;

    explicit HangWatchdog(Environment environment);

    // The thread body: the start line, then one check per heartbeat period while the main thread is busy (every
    // period without a watch) until the event loop is gone.
    void run();
    // One check after a sleep; false when the watchdog should end.
    bool check();
    // True when no heartbeat is out and the watchdog waits for the main thread to become busy.
    bool resting() const { return !m_sent_at.has_value(); }

    std::uint64_t answered() const { return m_shared->answered.load(); }

private:
    struct Shared {
        std::atomic<bool> pending { false };
        std::atomic<std::uint64_t> answered { 0 };
    };

    void log(std::string const& message) const;
    void write_report(Clock::duration wait);

    Environment m_environment;
    std::shared_ptr<Shared> m_shared;
    std::optional<Clock::time_point> m_sent_at;
    std::optional<Clock::time_point> m_last_report;
};

// Starts the process's watchdog thread "hang-watch" once; later calls do nothing.
void start_hang_watchdog(Platform::PathResolver const& paths, std::function<bool(std::function<void()>)> post_to_main,
    std::shared_ptr<Platform::MainLoopWatch> loop_watch = nullptr);

// The dump files the pruning may remove: names starting with "hang-" and ending with ".dmp".
std::vector<std::filesystem::path> prune_hang_dumps(std::filesystem::path const& folder);

// Keeps the three newest dumps (and removes the report beside each older one).
void prune_hang_reports(std::filesystem::path const& folder);

// A trace line in record-trace.log (the watchdog's lines go there only).
void log_line(Platform::PathResolver const& paths, std::string_view message);

// Seconds with one decimal, the way the watchdog prints a wait.
std::string format_wait(HangWatchdog::Clock::duration wait);

} // namespace Quill
