#include "common/TemporarySweep.h"

#include "common/Files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Quill {

namespace {

auto const s_process_started = std::chrono::system_clock::now();

std::chrono::system_clock::time_point changed_at(struct stat const& info)
{
    auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// `folder` is a readable descriptor the caller closes.
std::size_t sweep_open_folder(
    int folder, int depth, std::chrono::system_clock::time_point before, bool (*ours)(std::string_view))
{
    int listed = ::dup(folder);
    if (listed < 0)
        return 0;
    DIR* entries = ::fdopendir(listed);
    if (!entries) {
        ::close(listed);
        return 0;
    }
    std::vector<std::string> names;
    while (auto* entry = ::readdir(entries)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(entries);
    std::size_t removed = 0;
    for (auto const& name : names) {
        struct stat info { };
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (depth <= 0)
                continue;
            int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
                continue;
            removed += sweep_open_folder(inner, depth - 1, before, ours);
            ::close(inner);
            continue;
        }
        if (!S_ISREG(info.st_mode) || !ours(name) || changed_at(info) >= before)
            continue;
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace

std::chrono::system_clock::time_point process_started_at()
{
    return s_process_started;
}

Confined<std::size_t> sweep_temporary_files(
    ConfinedPath const& folder, int depth, std::chrono::system_clock::time_point before)
{
    return sweep_temporary_files(folder, depth, before, is_temporary_file_name);
}

bool is_documents_temporary_file_name(std::string_view name)
{
    if (!is_temporary_file_name(name))
        return false;
    if (name.starts_with(".wf-") && name.size() == 4 + 12 + 4)
        return true;
    // A long title's leaf is cut to fit (its "-<short id>.md" gone): the name then fills the longest name exactly.
    if (name.size() == MAX_FILE_NAME_BYTES)
        return true;
    // ".<title>-<short id>.md.<12 hex>.tmp": the leaf between the first dot and the nonce.
    constexpr std::size_t NONCE_AND_SUFFIX = 1 + 12 + 4;
    auto leaf = name.substr(1, name.size() - 1 - NONCE_AND_SUFFIX);
    if (!leaf.ends_with(".md"))
        return false;
    leaf.remove_suffix(3);
    auto dash = leaf.find_last_of('-');
    if (dash == std::string_view::npos || dash == 0)
        return false;
    auto short_id = leaf.substr(dash + 1);
    if (short_id.empty() || short_id.size() > 8)
        return false;
    for (char c : short_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

Confined<std::size_t> sweep_temporary_files(ConfinedPath const& folder, int depth,
    std::chrono::system_clock::time_point before, bool (*ours)(std::string_view name))
{
    auto opened = confined_open_folder(folder);
    if (!opened) {
        if (opened.error().kind == ConfinedErrorKind::Missing)
            return 0;
        return std::unexpected(opened.error());
    }
    auto removed = sweep_open_folder(*opened, depth, before, ours);
    ::close(*opened);
    return removed;
}

} // namespace Quill
