#include "lib/Runtime.h"

#include "lib/Panic.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace Quill {

GrowingPool::GrowingPool(Options options)
    : m_options(std::move(options))
{
}

GrowingPool::~GrowingPool()
{
    std::unique_lock lock(m_lock);
    m_stopping = true;
    m_work_ready.notify_all();
    // The threads are detached; each leaves once the queue is empty, and none touches this object afterwards.
    m_all_left.wait(lock, [&] { return m_threads == 0; });
}

void GrowingPool::submit(Job job)
{
    bool start_thread = false;
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back(std::move(job));
        // Every idle thread is already spoken for by an earlier job in the queue: this one needs a thread of its own.
        if (m_idle < m_queue.size() && m_threads < m_options.max_threads) {
            ++m_threads;
            m_peak = std::max(m_peak, m_threads);
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread([this] { thread_loop(); }).detach();
        } catch (std::system_error const&) {
            // No thread to be had: the job waits for one of the others, as beyond the bound.
            std::lock_guard lock(m_lock);
            --m_threads;
            m_all_left.notify_all();
        }
        return;
    }
    m_work_ready.notify_one();
}

void GrowingPool::thread_loop()
{
    if (m_options.on_thread_start)
        m_options.on_thread_start();
    std::unique_lock lock(m_lock);
    while (true) {
        if (m_queue.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            auto has_work = [&] { return m_stopping || !m_queue.empty(); };
            bool woke = true;
            if (m_threads > m_options.kept_threads)
                woke = m_work_ready.wait_for(lock, m_options.keep_alive, has_work);
            else
                m_work_ready.wait(lock, has_work);
            --m_idle;
            if (!woke && m_threads > m_options.kept_threads)
                break;
            continue;
        }
        auto job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        run_guarded(job, {});
        job = nullptr; // whatever the job holds goes before the thread may end
        lock.lock();
    }
    --m_threads;
    m_all_left.notify_all();
}

std::size_t GrowingPool::threads() const
{
    std::lock_guard lock(m_lock);
    return m_threads;
}

std::size_t GrowingPool::peak_threads() const
{
    std::lock_guard lock(m_lock);
    return m_peak;
}

static thread_local bool t_on_worker = false;

Runtime& Runtime::shared()
{
    // Created on first use and never destroyed: detached tasks may still be running at exit.
    static Runtime* runtime = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
    return *runtime;
}

// A flood of commands (thousands sent at once) is served by at most this many task threads: enough for every long
// wait a person can start at once (assistant turns, image generations, probes, syncs) with room for short commands
// beside them, and far from the thousands a thread per command would take.
static std::size_t default_max_task_threads(std::size_t kept)
{
    return std::max<std::size_t>(64, 8 * kept);
}

Runtime::Runtime(std::size_t kept_task_threads, std::size_t max_task_threads)
    : m_blocking(GrowingPool::Options {})
    , m_tasks(GrowingPool::Options {
          .kept_threads = kept_task_threads,
          .max_threads = max_task_threads ? max_task_threads : default_max_task_threads(kept_task_threads),
          .on_thread_start = [] { t_on_worker = true; },
      })
{
}

Runtime::~Runtime() = default;

bool Runtime::run_guarded_job(Job const& job)
{
    return run_guarded(job, {});
}

void Runtime::spawn(Job job)
{
    m_tasks.submit(std::move(job));
}

bool Runtime::on_worker_thread()
{
    return t_on_worker;
}

Runtime::BlockingScope::BlockingScope()
    : m_was_worker(t_on_worker)
{
    t_on_worker = false;
}

Runtime::BlockingScope::~BlockingScope()
{
    t_on_worker = m_was_worker;
}

} // namespace Quill
