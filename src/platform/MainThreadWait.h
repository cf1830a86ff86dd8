#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace Quill::Platform {

// How a synchronous command waits for slow work done on another thread. The desktop shell installs one (as a
// managed state) that keeps the main thread's event loop turning meanwhile, so windows repaint and the hang
// watchdog's heartbeat keeps beating; without one the caller simply blocks.
class MainThreadWait {
public:
    virtual ~MainThreadWait() = default;
    // Returns once `done` holds. `done` is checked again after every wake().
    virtual void run_until(std::function<bool()> const& done) = 0;
    // Called by the other thread after it made `done` true; may be called from any thread.
    virtual void wake() = 0;
};

// Blocks the calling thread on a condition variable: the fallback, and what tests use.
class BlockingMainThreadWait final : public MainThreadWait {
public:
    void run_until(std::function<bool()> const& done) override
    {
        std::unique_lock lock(m_lock);
        m_woken.wait(lock, [&] { return done(); });
    }
    void wake() override
    {
        std::lock_guard lock(m_lock);
        m_woken.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_woken;
};

} // namespace Quill::Platform
