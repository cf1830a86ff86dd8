#include "common/SyncDirty.h"
#include "common/Confined.h"
#include "common/SyncWake.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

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

struct Marker {
    std::mutex lock;
    std::filesystem::path path;
    // The marker at `path` was created and flushed to disk by this process since it was last removed.
    bool durable { false };
    // Open SyncWriteScopes.
    int writers { 0 };
};

Marker& marker()
{
    static Marker instance;
    return instance;
}

// The marker lies in the scope's folder beside the database: that folder and the marker are checked (a link, FIFO
// or socket put at either is refused at once, never followed or waited on), the folders above it were checked when
// the scope was made.
std::optional<ConfinedPath> confined_marker(std::filesystem::path const& path)
{
    if (path.empty() || !path.is_absolute() || path.parent_path() == path.root_path())
        return std::nullopt;
    auto confined = ConfinedPath::make(path.parent_path().parent_path(), path);
    if (!confined)
        return std::nullopt;
    return std::move(*confined);
}

// Creates the marker at `path` and flushes it and its folder, so that it is on disk before the write it stands for
// commits. True when both flushes succeeded.
bool make_durable(std::filesystem::path const& path)
{
    auto confined = confined_marker(path);
    if (!confined)
        return false;
    auto file = confined_open_file(*confined, { .write = true, .create = true, .mode = 0600 });
    if (!file)
        return false;
    bool flushed = ::fsync(*file) == 0;
    ::close(*file);
    auto folder_path = path.parent_path();
    auto folder = ConfinedPath::make(folder_path.parent_path(), folder_path);
    auto descriptor = folder ? confined_open_folder(*folder) : Confined<int>(-1);
    if (!descriptor || *descriptor < 0)
        return false;
    flushed = ::fsync(*descriptor) == 0 && flushed;
    ::close(*descriptor);
    return flushed;
}

// The attached marker, once per push. Under the marker's lock.
void make_marker_durable(Marker& state)
{
    if (!state.durable)
        state.durable = make_durable(state.path);
}

void create_marker()
{
    auto& state = marker();
    std::lock_guard guard(state.lock);
    make_marker_durable(state);
}

} // namespace

void mark_sync_dirty()
{
    bool was = s_sync_dirty.exchange(true, std::memory_order_acq_rel);
    if (!was)
        create_marker();
    count_change();
}

void attach_sync_dirty_marker(std::filesystem::path path)
{
    bool pending = false;
    {
        auto& state = marker();
        std::lock_guard guard(state.lock);
        if (path == state.path)
            return;
        // A scope switch: a raised flag stands for changes of the database attached until now. They stay with it in
        // its own marker (pushed when that database is attached again, at its next start or sign-in), and the flag
        // starts from what the new database's marker says: another account's round must neither take them nor
        // remove their marker.
        if (!state.path.empty() && s_sync_dirty.load(std::memory_order_acquire)) {
            make_marker_durable(state);
            if (state.durable)
                s_sync_dirty.store(false, std::memory_order_release);
        }
        state.path = std::move(path);
        state.durable = false;
        auto confined = confined_marker(state.path);
        auto there = confined ? confined_exists(*confined) : Confined<bool>(false);
        pending = there && *there;
    }
    if (pending)
        mark_sync_dirty();
    else if (sync_dirty())
        create_marker();
}

void settle_sync_dirty_marker(std::filesystem::path const& pushed)
{
    auto& state = marker();
    std::lock_guard guard(state.lock);
    // A round that pushed another database than the one attached now (a scope switch during the round) settles
    // nothing: the attached database's changes may not be in what it sent.
    if (!pushed.empty() && pushed != state.path)
        return;
    // Checked under the lock a rising flag takes to create the marker: a change after this look recreates it.
    if (!s_sync_dirty.load(std::memory_order_acquire) && state.writers == 0) {
        if (auto confined = confined_marker(state.path))
            (void)confined_remove_file(*confined);
        state.durable = false;
    }
}

SyncWriteScope::SyncWriteScope(std::filesystem::path const& database)
{
    auto& state = marker();
    std::lock_guard guard(state.lock);
    ++state.writers;
    // A database the push loop has not attached yet (the first writes after start-up or a scope switch): its own
    // marker, which the loop finds when it attaches that database.
    if (!database.empty() && sync_dirty_marker_path(database) != state.path)
        (void)make_durable(sync_dirty_marker_path(database));
    else
        make_marker_durable(state);
}

SyncWriteScope::~SyncWriteScope()
{
    auto& state = marker();
    std::lock_guard guard(state.lock);
    --state.writers;
}

std::filesystem::path sync_dirty_marker_path(std::filesystem::path const& database)
{
    auto path = database;
    path += ".sync-pending";
    return path;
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
