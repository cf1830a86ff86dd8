#include "data_scope/SyncLog.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace Quill {

static std::mutex& sync_log_lock()
{
    static std::mutex lock;
    return lock;
}

// Keeps the tail of an overgrown log. A cut through a multi-byte character leaves replacement characters, never
// broken UTF-8; the new content replaces the old through a rename, so a crash leaves one or the other.
static void cut_sync_log(std::filesystem::path const& file)
{
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error || size <= SYNC_LOG_CUT_BYTES)
        return;
    auto bytes = read_file_bytes(file);
    if (!bytes)
        return;
    std::string_view text = *bytes;
    if (text.size() > SYNC_LOG_KEEP_BYTES)
        text.remove_prefix(text.size() - SYNC_LOG_KEEP_BYTES);
    (void)write_file_atomic(file, utf8_lossy(text), 0600);
}

void mail_sync_log_append(Platform::PathResolver const& paths, std::string_view line)
{
    std::fprintf(stderr, "[mail-sync] %.*s\n", static_cast<int>(line.size()), line.data());
    std::lock_guard guard(sync_log_lock());
    auto folder = resolve_app_data_dir(paths);
    if (!folder || !create_private_dirs(*folder))
        return;
    auto file = *folder / SYNC_LOG_FILE_NAME;
    cut_sync_log(file);
    auto seconds = std::max<std::int64_t>(now_ms(), 0) / 1000;
    (void)append_file_nofollow(file, fmt::format("[{}] {}\n", seconds, line), 0600);
}

} // namespace Quill
