#include "common/SyncDirty.h"

#include <atomic>

namespace Quill {

static std::atomic<bool> s_sync_dirty { false };

void mark_sync_dirty() { s_sync_dirty.store(true, std::memory_order_release); }
bool sync_dirty() { return s_sync_dirty.load(std::memory_order_acquire); }
bool take_sync_dirty() { return s_sync_dirty.exchange(false, std::memory_order_acq_rel); }

}
