#pragma once

#include <cstdint>

namespace Quill {

// What the cloud push loop waits for while it has nothing to push: each mark of the sync-dirty flag and each change
// of the signed-in session counts one change, so a waiter sleeps until something it cares about happened.
std::uint64_t sync_changes();
// Blocks until `sync_changes()` differs from `seen`.
void wait_for_sync_change(std::uint64_t seen);
// The signed-in session was saved or cleared.
void note_sync_session_change();

} // namespace Quill
