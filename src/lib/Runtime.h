#pragma once

#include "common/Result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Quill {

// A pool of threads that grows while every thread is busy and shrinks back when they idle: a job that finds no
// idle thread gets a new one (up to `max_threads`), and a thread idle for `keep_alive` ends unless it is one of the
// first `kept_threads`, which wait for work without any time limit (so an idle pool never wakes).
class GrowingPool {
public:
    using Job = std::function<void()>;

    struct Options {
        // Threads that stay when idle. None by default.
        std::size_t kept_threads { 0 };
        // The bound on the pool's threads; jobs beyond it wait in the queue for a thread to come free.
        std::size_t max_threads { 512 };
        // How long a thread beyond the kept ones waits for work before it ends.
        std::chrono::milliseconds keep_alive { 10'000 };
        // Runs on each new thread before its first job.
        std::function<void()> on_thread_start {};
    };

    explicit GrowingPool(Options options);
    // Runs every job already queued, then waits until the threads have left.
    ~GrowingPool();
    GrowingPool(GrowingPool const&) = delete;
    GrowingPool& operator=(GrowingPool const&) = delete;

    void submit(Job job);
    std::size_t threads() const;
    // The most threads the pool has had at once.
    std::size_t peak_threads() const;

private:
    void thread_loop();

    Options m_options;
    mutable std::mutex m_lock;
    std::condition_variable m_work_ready;
    std::condition_variable m_all_left;
    std::deque<Job> m_queue;
    std::size_t m_threads { 0 };
    std::size_t m_idle { 0 };
    std::size_t m_peak { 0 };
    bool m_stopping { false };
};

// Command tasks and their blocking work. A task runs on a task thread; when it waits for blocking work (a database
// write, a file, a model service answering after minutes) the work runs on that same thread (`block_on`), and
// the task pool, which grows whenever all its threads are busy, gives the next task a thread of its own. So no
// wait, however long, holds back another command, and a short command pays no hand-off between threads. Both pools
// are bounded; beyond the bound new tasks queue until a thread comes free.
//
// Detached blocking jobs (`spawn_blocking`, whose caller keeps going or waits on a channel) have a pool of their own,
// so a task that waits for such a job never waits for its own pool to make room for it.
class Runtime {
public:
    using Job = std::function<void()>;

    static Runtime& shared();

    // `kept_task_threads` task threads stay when idle (the processor count for the shared runtime); the task pool
    // grows to at most `max_task_threads`.
    explicit Runtime(std::size_t kept_task_threads, std::size_t max_task_threads = 0);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Starts a task on a task thread; a panic inside it is reported and ends only that task.
    void spawn(Job job);

    // Runs `work` in the blocking pool. The future's value is the work's result; a panic inside it becomes
    // the error text `abnormal_end` (the caller's own words for an abnormal end) instead of crossing threads.
    template<typename F>
    auto spawn_blocking(F work, std::string abnormal_end = "任务异常结束")
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<Result<R>>>();
        auto future = promise->get_future();
        m_blocking.submit([promise, work = std::move(work), abnormal_end = std::move(abnormal_end)]() mutable {
            promise->set_value(run_blocking(work, abnormal_end));
        });
        return future;
    }

    // Runs blocking work on the calling thread and answers its result; the natural form inside a command task.
    // While it runs the thread counts as a blocking thread (the task pool does not count on it), and a panic
    // inside it becomes the error text `abnormal_end`, exactly as for `spawn_blocking`.
    template<typename F>
    auto block_on(F work, std::string abnormal_end = "任务异常结束") -> Result<std::invoke_result_t<F>>
    {
        BlockingScope scope;
        return run_blocking(work, abnormal_end);
    }

    // Blocking work for code that runs both inside command tasks and elsewhere: through the shared runtime's
    // `block_on` on a task thread, directly everywhere else. `work` answers an expected value, which passes on
    // unchanged; when it ends abnormally (a panic, told by the text `abnormal_end`) the answer is the error
    // `on_abnormal_end(text)`.
    template<typename F, typename OnAbnormalEnd>
    static auto block_on_if_task(F&& work, OnAbnormalEnd&& on_abnormal_end, std::string abnormal_end = "任务异常结束")
        -> std::invoke_result_t<F&>
    {
        if (!on_worker_thread())
            return work();
        auto outcome = shared().block_on(std::forward<F>(work), std::move(abnormal_end));
        if (!outcome)
            return std::unexpected(on_abnormal_end(std::move(outcome.error())));
        return std::move(*outcome);
    }

    std::size_t task_threads() const { return m_tasks.threads(); }
    std::size_t peak_task_threads() const { return m_tasks.peak_threads(); }
    std::size_t blocking_threads() const { return m_blocking.threads(); }

    // True on a task thread of any runtime, outside blocking work: there, blocking work goes through `block_on`.
    // Elsewhere (the main thread of a synchronous command, blocking work) it runs where it is.
    static bool on_worker_thread();

private:
    // Marks the calling thread as doing blocking work for its lifetime.
    class BlockingScope {
    public:
        BlockingScope();
        ~BlockingScope();
        BlockingScope(BlockingScope const&) = delete;
        BlockingScope& operator=(BlockingScope const&) = delete;

    private:
        bool m_was_worker;
    };

    template<typename F>
    static auto run_blocking(F& work, std::string const& abnormal_end) -> Result<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        std::optional<Result<R>> outcome;
        bool ok = run_guarded_job([&] {
            if constexpr (std::is_void_v<R>) {
                work();
                outcome.emplace();
            } else {
                outcome.emplace(work());
            }
        });
        if (!ok || !outcome)
            return std::unexpected(abnormal_end);
        return std::move(*outcome);
    }
    static bool run_guarded_job(Job const& job);

    // Declared in this order so that destruction finishes the tasks (which may still hand work to the blocking
    // pool) before the blocking pool.
    GrowingPool m_blocking;
    GrowingPool m_tasks;
};

} // namespace Quill
