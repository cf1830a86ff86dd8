#include "common/SyncDirty.h"
#include "common/SyncWake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Quill {

static std::atomic<bool> s_sync_dirty { false };

namespace {

struct Changes {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count { 0 };
};

Changes& changes()
{
    static Changes instance;
    return instance;
}

void count_change()
{
    auto& state = changes();
    {
        std::lock_guard guard(state.lock);
        ++state.count;
    }
    state.changed.notify_all();
}

} // namespace

void mark_sync_dirty()
{
    s_sync_dirty.store(true, std::memory_order_release);
    count_change();
}
bool sync_dirty()
{
    return s_sync_dirty.load(std::memory_order_acquire);
}
bool take_sync_dirty()
{
    return s_sync_dirty.exchange(false, std::memory_order_acq_rel);
}

std::uint64_t sync_changes()
{
    auto& state = changes();
    std::lock_guard guard(state.lock);
    return state.count;
}

void wait_for_sync_change(std::uint64_t seen)
{
    auto& state = changes();
    std::unique_lock guard(state.lock);
    state.changed.wait(guard, [&] { return state.count != seen; });
}

void note_sync_session_change()
{
    count_change();
}

} // namespace Quill
