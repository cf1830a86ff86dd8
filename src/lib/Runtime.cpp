#include "lib/Runtime.h"

#include "lib/Panic.h"

#include <algorithm>

namespace Quill {

Runtime& Runtime::shared()
{
    // Created on first use and never destroyed: detached tasks may still be running at exit.
    static Runtime* runtime = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
    return *runtime;
}

Runtime::Runtime(std::size_t workers)
{
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    m_blocking_ready.notify_all();
    for (auto& worker : m_workers)
        worker.join();
    // Blocking threads are detached; wait until they have left so none touches this object afterwards.
    std::unique_lock lock(m_lock);
    m_blocking_ready.wait(lock, [&] { return m_blocking_threads == 0; });
}

bool Runtime::run_guarded_job(Job const& job)
{
    return run_guarded(job, {});
}

void Runtime::spawn(Job job)
{
    {
        std::lock_guard lock(m_lock);
        if (hand_to_spinner(m_work_spinners, job))
            return;
        m_work.push_back(std::move(job));
    }
    m_work_ready.notify_one();
}

// Under m_lock. The spinner registered last has the most of its window left.
bool Runtime::hand_to_spinner(std::vector<Spinner*>& spinners, Job& job)
{
    if (spinners.empty())
        return false;
    auto* spinner = spinners.back();
    spinners.pop_back();
    spinner->job = std::move(job);
    spinner->handed.store(true, std::memory_order_release);
    return true;
}

// Called with `lock` held and the pool's queue empty, returns with it held: the job a producer handed this thread
// within the spin window, or nothing (and the thread is off the list again), after which the caller may sleep.
std::optional<Runtime::Job> Runtime::spin_for_job(std::unique_lock<std::mutex>& lock, std::vector<Spinner*>& spinners)
{
    if (m_stopping || spinners.size() >= max_spinners)
        return {};
    Spinner spinner;
    spinners.push_back(&spinner);
    lock.unlock();
    spin_until(
        [&] { return spinner.handed.load(std::memory_order_acquire) || m_stopping.load(std::memory_order_relaxed); });
    lock.lock();
    // A producer fills the slot and takes it off the list in one hold of m_lock, so under the lock the spinner is
    // either handed its job or still listed, and after it has taken itself off nobody can reach it.
    if (spinner.handed.load(std::memory_order_relaxed))
        return std::move(spinner.job);
    std::erase(spinners, &spinner);
    return {};
}

// Called when block_on's poll ran out before the work ended. A wait that ended soon after the window would have
// been caught by a longer one, so the window grows to cover it; a wait far past the longest window means this
// kind of work is slow, and polling for it only burns a processor, so the window shrinks (down to no polling, from
// which the next short wait grows it again).
void Runtime::learn_from_wait(std::chrono::microseconds waited)
{
    auto window = m_poll_window.load(std::memory_order_relaxed);
    if (waited <= spin_window)
        window = std::min(spin_window.count(), std::max(2 * window, waited.count() + waited.count() / 4));
    else
        window /= 2;
    m_poll_window.store(window, std::memory_order_relaxed);
}

static thread_local bool t_on_worker = false;

bool Runtime::on_worker_thread()
{
    return t_on_worker;
}

void Runtime::worker_loop()
{
    t_on_worker = true;
    bool worked = false;
    while (true) {
        std::optional<Job> job;
        {
            std::unique_lock lock(m_lock);
            if (worked && m_work.empty())
                job = spin_for_job(lock, m_work_spinners);
            if (!job) {
                m_work_ready.wait(lock, [&] { return m_stopping || !m_work.empty(); });
                if (m_work.empty())
                    return;
                job = std::move(m_work.front());
                m_work.pop_front();
            }
        }
        run_guarded_job(*job);
        worked = true;
    }
}

void Runtime::submit_blocking(Job job)
{
    bool start_thread = false;
    {
        std::lock_guard lock(m_lock);
        if (hand_to_spinner(m_blocking_spinners, job))
            return;
        m_blocking.push_back(std::move(job));
        if (m_blocking_idle < m_blocking.size() && m_blocking_threads < max_blocking_threads) {
            ++m_blocking_threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread([this] { blocking_loop(); }).detach();
        } catch (std::system_error const&) {
            std::lock_guard lock(m_lock);
            --m_blocking_threads;
        }
    }
    m_blocking_ready.notify_one();
}

void Runtime::blocking_loop()
{
    std::unique_lock lock(m_lock);
    bool worked = false;
    while (true) {
        std::optional<Job> job;
        if (worked && m_blocking.empty())
            job = spin_for_job(lock, m_blocking_spinners);
        if (!job) {
            if (m_blocking.empty()) {
                ++m_blocking_idle;
                bool woke = m_blocking_ready.wait_for(
                    lock, blocking_keep_alive, [&] { return m_stopping || !m_blocking.empty(); });
                --m_blocking_idle;
                if (!woke || m_blocking.empty())
                    break;
            }
            job = std::move(m_blocking.front());
            m_blocking.pop_front();
        }
        lock.unlock();
        run_guarded_job(*job);
        lock.lock();
        worked = true;
    }
    --m_blocking_threads;
    m_blocking_ready.notify_all();
}

std::size_t Runtime::blocking_threads() const
{
    std::lock_guard lock(m_lock);
    return m_blocking_threads;
}

} // namespace Quill
