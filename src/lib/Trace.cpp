/*
 * Appends timestamped lines to a log in the application config folder; finding the path, making
 * the timestamp and writing are separate steps, and a failed write costs the line, not the caller.
 */
#include "lib/Trace.h"

#include "common/Confined.h"
#include "common/Files.h"

#include <chrono>
#include <fmt/format.h>

namespace Quill {

std::optional<std::filesystem::path> trace_log_path(Platform::PathResolver const& paths)
{
    auto folder = paths.app_config_dir();
    if (!folder)
        return std::nullopt;
    if (auto own = ConfinedPath::in_root(*folder, ""))
        (void)confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true });
    return *folder / "record-trace.log";
}

std::string trace_timestamp()
{
    // Initialised once, on the first call, and before the second clock reading below, so the
    // difference is never negative.
    static auto const start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The eight characters include the point and the decimals: 12.5 seconds give "+  12.500s".
    return fmt::format("+{:8.3f}s", elapsed);
}

void file_append_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    // The log's folder is ours: neither it nor the log is followed through a link.
    if (auto file = ConfinedPath::in_root(path.parent_path(), path.filename()))
        (void)confined_append_file(*file, bytes, 0600);
}

void trace_append(Platform::PathResolver const& paths, std::string_view message)
{
    auto path = trace_log_path(paths);
    if (!path)
        return;
    file_append_bytes(*path, fmt::format("{} {}\n", trace_timestamp(), message));
}

} // namespace Quill
