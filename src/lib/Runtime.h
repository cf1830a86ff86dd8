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
#include <thread>
#include <type_traits>
#include <vector>

namespace Quill {

// A fixed pool of worker threads for command tasks, beside a pool that grows for blocking work (database, files,
// network waits). A task blocked on blocking work never starves the workers, because that work runs elsewhere.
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

    // Runs blocking work and waits for it; the natural form inside a command task.
    template<typename F>
    auto block_on(F work, std::string abnormal_end = "任务异常结束")
    {
        return spawn_blocking(std::move(work), std::move(abnormal_end)).get();
    }

    std::size_t blocking_threads() const;

    // True on a task worker of any runtime: there, blocking work belongs in the blocking pool. Elsewhere (the main
    // thread of a synchronous command, a blocking-pool thread) it runs where it is.
    static bool on_worker_thread();

private:
    void submit_blocking(Job job);
    static bool run_guarded_job(Job const& job);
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
    bool m_stopping { false };

    static constexpr std::size_t max_blocking_threads = 512;
    static constexpr auto blocking_keep_alive = std::chrono::seconds(10);
};

}
