/*
 * Writes lines sent through the diag_log command to a size-limited file. The handler passes the
 * line to diag_log_append, which finds the path, moves a full log aside and appends the escaped
 * entry behind a millisecond time. No failure is reported back, so the command answers with
 * success even when nothing was written.
 */
#include "lib/DiagLog.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"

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

std::string diag_log_entry(std::string_view line)
{
    std::string entry;
    std::size_t offset = 0;
    while (offset < line.size()) {
        auto code_point = next_scalar(line, offset);
        std::string piece;
        if (code_point == '\n')
            piece = "\\n";
        else if (code_point == '\r')
            piece = "\\r";
        else if (code_point == '\t')
            piece = "\\t";
        else if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) || code_point == 0x2028
            || code_point == 0x2029)
            piece = fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
        else
            append_utf8(piece, code_point);
        // Tested before appending, so an escape or character is never split. With 16,380 bytes
        // stored, a six-byte escape would make 16,386, over the 16,384 allowed, so the marker goes
        // on top and the rest is dropped.
        if (entry.size() + piece.size() > DIAG_ENTRY_LIMIT) {
            entry += DIAG_ENTRY_CUT_MARKER;
            break;
        }
        entry += piece;
    }
    return entry;
}

void diag_log_append(std::string_view line)
{
    auto path = diag_log_path();
    if (!path)
        return;
    // Bounded: past the limit the log moves aside once (replacing the older copy) and starts again.
    struct stat info { };
    // lstat does not follow a link, so only a regular file is moved aside. The size is read before
    // the write, so the last entry can take a log past the limit.
    if (::lstat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<std::uint64_t>(info.st_size) >= DIAG_LOG_LIMIT) {
        auto older = path->filename();
        older += ".1";
        auto from = ConfinedPath::in_root(path->parent_path(), path->filename());
        auto to = ConfinedPath::in_root(path->parent_path(), older);
        if (from && to)
            (void)confined_rename(*from, *to, true);
    }
    // The newline is added after escaping, which keeps it the only raw one in the entry.
    if (auto log = ConfinedPath::in_root(path->parent_path(), path->filename()))
        (void)confined_append_file(*log, fmt::format("{} {}\n", now_ms(), diag_log_entry(line)), 0600);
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
} // namespace Quill
