#pragma once

#include "common/Result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace Quill {

// A fixed pool of worker threads for command tasks, beside a pool that grows for blocking work (database, files,
// network waits). A task blocked on blocking work never starves the workers, because that work runs elsewhere.
//
// A command passes between threads several times (caller, worker, blocking thread, worker again), and waking a
// sleeping thread costs far more than a short command's own work. So a thread that has just finished a job looks
// for the next one for a short while (the spin window) before it sleeps, a producer that finds such a thread hands
// it the job without a wake-up, and a task waiting for its blocking work polls for it for a while before it sleeps.
// Nothing spins except for that short window after work.
class Runtime {
public:
    using Job = std::function<void()>;

    static Runtime& shared();

    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Starts a task on a worker; a panic inside it is reported and ends only that task.
    void spawn(Job job);

    // Runs `work` in the blocking pool. The future's value is the work's result; a panic inside it becomes
    // the error text `abnormal_end` (the caller's own words for an abnormal end) instead of crossing threads.
    template<typename F>
    auto spawn_blocking(F work, std::string abnormal_end = "任务异常结束")
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<Result<R>>>();
        auto future = promise->get_future();
        submit_blocking([promise, work = std::move(work), abnormal_end = std::move(abnormal_end)]() mutable {
            bool delivered = false;
            bool ok = run_guarded_job([&] {
                if constexpr (std::is_void_v<R>) {
                    work();
                    promise->set_value(Result<R> {});
                } else {
                    promise->set_value(Result<R>(work()));
                }
                delivered = true;
            });
            if (!ok && !delivered)
                promise->set_value(Result<R>(std::unexpected(abnormal_end)));
        });
        return future;
    }

    // Runs blocking work and waits for it; the natural form inside a command task. It polls for the answer before
    // it sleeps, for as long as recent waits suggest pays off: short work is then done before this thread would
    // have slept, and work that takes far longer does not burn a processor while it polls.
    template<typename F>
    auto block_on(F work, std::string abnormal_end = "任务异常结束")
    {
        auto future = spawn_blocking(std::move(work), std::move(abnormal_end));
        auto started = std::chrono::steady_clock::now();
        auto window = std::chrono::microseconds(m_poll_window.load(std::memory_order_relaxed));
        if (!spin_until(
                [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, window)) {
            future.wait();
            learn_from_wait(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
        }
        return future.get();
    }

    std::size_t blocking_threads() const;

    // True on a task worker of any runtime: there, blocking work belongs in the blocking pool. Elsewhere (the main
    // thread of a synchronous command, a blocking-pool thread) it runs where it is.
    static bool on_worker_thread();

    // How long a thread that has finished a job keeps looking for the next one, and how long block_on polls
    // before it sleeps. Long enough to cover the gap between the steps of a short command (a wake-up of a
    // sleeping thread takes 30 to 200 µs on a virtual machine), short enough that a wrong guess costs little.
    static constexpr auto spin_window = std::chrono::microseconds(200);

private:
    // A thread that has finished a job and is looking for the next one. Registered in a pool's spinner list under
    // m_lock; a producer takes it off the list and fills `job` under m_lock, then sets `handed`.
    struct Spinner {
        Job job;
        std::atomic<bool> handed { false };
    };

    // Calls `ready` until it is true or `window` has passed; false when the window ran out.
    template<typename Ready>
    static bool spin_until(Ready const& ready, std::chrono::microseconds window = spin_window)
    {
        auto deadline = std::chrono::steady_clock::now() + window;
        while (true) {
            for (int poll = 0; poll < 16; ++poll) {
                if (ready())
                    return true;
                relax_cpu();
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return ready();
        }
    }
    static void relax_cpu()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    void learn_from_wait(std::chrono::microseconds waited);
    void submit_blocking(Job job);
    static bool run_guarded_job(Job const& job);
    static bool hand_to_spinner(std::vector<Spinner*>& spinners, Job& job);
    std::optional<Job> spin_for_job(std::unique_lock<std::mutex>& lock, std::vector<Spinner*>& spinners);
    void worker_loop();
    void blocking_loop();

    mutable std::mutex m_lock;
    std::condition_variable m_work_ready;
    std::deque<Job> m_work;
    std::vector<std::thread> m_workers;

    std::condition_variable m_blocking_ready;
    std::deque<Job> m_blocking;
    std::size_t m_blocking_threads { 0 };
    std::size_t m_blocking_idle { 0 };
    std::atomic<bool> m_stopping { false };
    // How long block_on polls, in microseconds: up to the spin window, adjusted by the waits it sees.
    std::atomic<std::int64_t> m_poll_window { spin_window.count() };

    // Invariant, for each pool: while its spinner list is not empty, its queue is empty. A thread registers only
    // when it finds the queue empty, and a producer hands its job to a registered spinner before it would queue
    // it; so a queued job is never overtaken, and every job goes either to a queue (with a wake-up for a sleeper)
    // or to one particular spinner that looks at its slot under m_lock before it may sleep.
    std::vector<Spinner*> m_work_spinners;
    std::vector<Spinner*> m_blocking_spinners;

    // At most this many threads of a pool spin at once, so a burst that ends does not leave every thread burning
    // a processor.
    static constexpr std::size_t max_spinners = 2;
    static constexpr std::size_t max_blocking_threads = 512;
    static constexpr auto blocking_keep_alive = std::chrono::seconds(10);
};

} // namespace Quill
