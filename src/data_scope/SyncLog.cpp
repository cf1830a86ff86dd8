#include "data_scope/SyncLog.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace Quill {

static std::mutex& sync_log_lock()
{
    static std::mutex lock;
    return lock;
}

// Keeps the tail of an overgrown log. A cut through a multi-byte character leaves replacement characters, never
// broken UTF-8; the new content replaces the old through a rename, so a crash leaves one or the other.
static void cut_sync_log(ConfinedPath const& file)
{
    struct stat info { };
    if (::lstat(file.full().c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) <= SYNC_LOG_CUT_BYTES)
        return;
    // Only the part kept is read: a log grown (or made sparse) to gigabytes is never held whole.
    auto bytes = confined_read_tail(file, SYNC_LOG_KEEP_BYTES);
    if (!bytes)
        return;
    (void)confined_replace_file(file, utf8_lossy(*bytes), {}, { .mode = 0600, .sync = true });
}

void mail_sync_log_append(Platform::PathResolver const& paths, std::string_view line)
{
    std::fprintf(stderr, "[mail-sync] %.*s\n", static_cast<int>(line.size()), line.data());
    std::lock_guard guard(sync_log_lock());
    auto folder = resolve_app_data_dir(paths);
    if (!folder)
        return;
    // The data root and the log in it are reached without following a link.
    auto file = data_root_path(paths, *folder / SYNC_LOG_FILE_NAME);
    if (!file || !confined_create_folders(*file->parent(), { .folder_mode = 0700, .exact_folder_mode = true }))
        return;
    cut_sync_log(*file);
    auto seconds = std::max<std::int64_t>(now_ms(), 0) / 1000;
    (void)confined_append_file(*file, fmt::format("[{}] {}\n", seconds, line), 0600);
}

} // namespace Quill
