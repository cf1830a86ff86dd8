#include "lib/DiagLog.h"

#include "common/Files.h"
#include "common/System.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace Quill {

namespace fs = std::filesystem;

std::optional<fs::path> diag_log_path()
{
    // A private folder rather than the shared temporary one: another local user could otherwise plant a link there
    // or read what the interface logs.
    auto folder = private_runtime_dir();
    if (!folder)
        return std::nullopt;
    return *folder / "velmorune-cmd.log";
}

void diag_log_append(std::string_view line)
{
    auto path = diag_log_path();
    if (!path)
        return;
    // Bounded: past the limit the log moves aside once (replacing the older copy) and starts again.
    struct stat info {};
    if (::lstat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= DIAG_LOG_LIMIT) {
        auto older = *path;
        older += ".1";
        std::error_code error;
        fs::rename(*path, older, error);
    }
    (void)append_file_nofollow(*path, fmt::format("{} {}\n", now_ms(), line), 0600);
}

void register_diag_commands(CommandRegistry& registry)
{
    registry.add_sync("diag_log", { "line" }, [](std::string line) -> Result<void> {
        diag_log_append(line);
        return {};
    });
}

Feature diag_feature()
{
    return { .name = "diag", .register_commands = register_diag_commands };
}
}
