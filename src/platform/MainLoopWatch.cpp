#include "platform/MainLoopWatch.h"

#include <atomic>
#include <cerrno>
#include <glib.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace Quill::Platform {

namespace {

// The main thread arms a one-shot monotonic timer each time it leaves a waiting poll and disarms it when it waits
// again; the watcher sleeps on the timer, so it wakes only when a turn of the loop outlasts the period. Polls that
// do not wait (a zero time-out, asked while the loop still has work in hand) are part of the same busy stretch.
// The monotonic clock does not advance while the computer sleeps, so a suspended machine is no busy stretch.
class GlibMainLoopWatch final : public MainLoopWatch {
public:
    explicit GlibMainLoopWatch(std::chrono::milliseconds period)
        : m_period(period)
        , m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))
        , m_closed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~GlibMainLoopWatch() override
    {
        ::close(m_timer);
        ::close(m_closed);
    }

    bool idle() const override { return m_idle.load(); }

    bool wait_until_busy() override
    {
        while (true) {
            if (m_is_closed.load())
                return false;
            pollfd fds[2] = { { m_timer, POLLIN, 0 }, { m_closed, POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (m_is_closed.load())
                return false;
            std::uint64_t expiries = 0;
            if (::read(m_timer, &expiries, sizeof expiries) == sizeof expiries && expiries > 0)
                return true;
        }
    }

    void close() override
    {
        m_is_closed.store(true);
        std::uint64_t one = 1;
        (void)!::write(m_closed, &one, sizeof one);
    }

    void entered_wait()
    {
        m_idle.store(true);
        set_timer(std::chrono::milliseconds(0));
    }
    void left_wait()
    {
        m_idle.store(false);
        set_timer(m_period);
    }

    GPollFunc previous { nullptr };

private:
    void set_timer(std::chrono::milliseconds after)
    {
        itimerspec spec {};
        spec.it_value.tv_sec = after.count() / 1000;
        spec.it_value.tv_nsec = (after.count() % 1000) * 1'000'000;
        (void)::timerfd_settime(m_timer, 0, &spec, nullptr);
    }

    std::chrono::milliseconds m_period;
    int m_timer;
    int m_closed;
    std::atomic<bool> m_idle { false };
    std::atomic<bool> m_is_closed { false };
};

std::mutex s_lock;
std::shared_ptr<GlibMainLoopWatch> s_watch;

gint watched_poll(GPollFD* fds, guint count, gint timeout)
{
    auto* watch = s_watch.get(); // set before this function is installed and never reset
    if (timeout == 0)
        return watch->previous(fds, count, timeout);
    watch->entered_wait();
    gint ready = watch->previous(fds, count, timeout);
    watch->left_wait();
    return ready;
}

} // namespace

std::shared_ptr<MainLoopWatch> glib_main_loop_watch(std::chrono::milliseconds period)
{
    std::lock_guard lock(s_lock);
    if (s_watch)
        return s_watch;
    s_watch = std::make_shared<GlibMainLoopWatch>(period);
    auto* context = g_main_context_default();
    s_watch->previous = g_main_context_get_poll_func(context);
    if (!s_watch->previous)
        s_watch->previous = g_poll;
    // Until the loop turns once, the main thread counts as busy: the timer runs from now.
    s_watch->left_wait();
    g_main_context_set_poll_func(context, watched_poll);
    return s_watch;
}

} // namespace Quill::Platform
