#pragma once

namespace Quill {

// The process-wide "data changed since the last cloud push" flag. Commands set it after a successful write to a
// table the cloud sync carries; the push loop takes it.
void mark_sync_dirty();
bool sync_dirty();
// Reads and clears the flag in one step.
bool take_sync_dirty();

}
