#pragma once

#include <filesystem>

namespace Quill {

// The process-wide "data changed since the last cloud push" flag. Commands set it after a successful write to a
// table the cloud sync carries; the push loop takes it.
void mark_sync_dirty();
bool sync_dirty();
// Reads and clears the flag in one step.
bool take_sync_dirty();

// The flag outlives the process in a marker file (sync_dirty_marker_path of the scope's database): created when the
// flag goes up, removed only by settle_sync_dirty_marker after a push stored everything with no newer change. A
// change saved just before a crash, a quick quit or a quit while offline is thus pushed after the next start.
// Attaching a marker that exists raises the flag; an empty path attaches none (the flag is then memory only).
// Attaching the marker already attached changes nothing. Attaching another one (a scope switch) leaves the raised
// flag's changes in the previous marker, made durable, and the flag then follows the new marker alone.
void attach_sync_dirty_marker(std::filesystem::path marker);
// After a push stored everything: removes the marker unless the flag went up again meanwhile or a write is under way
// (a SyncWriteScope is open). `pushed`, when given, is the marker of the database the push read: another than the
// attached one settles nothing.
void settle_sync_dirty_marker(std::filesystem::path const& pushed = {});
// One write to a table the cloud sync carries, from before its transaction begins until after mark_sync_dirty():
// opening the scope makes the marker durable (the file and its folder flushed to disk) unless it already is, so a
// crash at any instant after the commit still finds it at the next start, and no push removes the marker while a
// scope is open (its commit may land after the push read the database). A write that then fails leaves a marker
// that costs one push more. Only the first write after a push pays for the flush.
// `database`, when given, names the file written: a marker not yet attached (the first writes after start-up or a
// scope switch, before the push loop looks) is made there, flushed at every such write.
class SyncWriteScope {
public:
    explicit SyncWriteScope(std::filesystem::path const& database = {});
    ~SyncWriteScope();
    SyncWriteScope(SyncWriteScope const&) = delete;
    SyncWriteScope& operator=(SyncWriteScope const&) = delete;
};

// "<database>.sync-pending".
std::filesystem::path sync_dirty_marker_path(std::filesystem::path const& database);

} // namespace Quill
