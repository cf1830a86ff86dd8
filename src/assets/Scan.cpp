#include "assets/Scan.h"

#include "common/UserPath.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace {

struct DirCloser {
    DIR* dir;
    ~DirCloser()
    {
        if (dir)
            ::closedir(dir);
    }
};

// `fd` is an open folder (owned here); `prefix` its path with a trailing slash.
ErrorOr<void> walk(int fd, std::string const& prefix, std::uint32_t depth, bool recursive, AssetScanReport& report)
{
    DirCloser listing { ::fdopendir(fd) };
    if (!listing.dir) {
        int error = errno;
        ::close(fd);
        if (depth == 0)
            return std::unexpected(Error::io(std::error_code(error, std::generic_category())));
        report.skipped += 1;
        return {};
    }
    while (auto* entry = ::readdir(listing.dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info { };
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                report.skipped += 1;
                continue;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR
                : S_ISREG(info.st_mode)  ? DT_REG
                : S_ISLNK(info.st_mode)  ? DT_LNK
                                         : DT_FIFO;
        }
        if (name.front() == '.' || type == DT_LNK) {
            report.skipped += 1;
            continue;
        }
        if (type == DT_DIR) {
            if (depth == 0)
                report.subfolders += 1;
            if (!recursive)
                continue;
            if (depth + 1 >= ASSET_SCAN_DEPTH_LIMIT) {
                report.skipped += 1;
                continue;
            }
            int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                report.skipped += 1;
                continue;
            }
            TRY(walk(child, prefix + std::string(name) + "/", depth + 1, recursive, report));
        } else if (type == DT_REG) {
            report.files.push_back({ prefix + std::string(name), depth });
        }
    }
    return {};
}

} // namespace

void to_json(Json& json, AssetScanEntry const& entry)
{
    json = Json { { "path", path_text(entry.path) }, { "depth", entry.depth } };
}

void to_json(Json& json, AssetScanReport const& report)
{
    json = Json { { "files", report.files }, { "subfolders", report.subfolders }, { "levels", report.levels },
        { "skipped", report.skipped } };
}

ErrorOr<AssetScanReport> asset_scan_walk(std::filesystem::path const& folder, bool recursive)
{
    AssetScanReport report;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
    std::string prefix = folder.native();
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    TRY(walk(fd, prefix, 0, recursive, report));
    std::sort(report.files.begin(), report.files.end(),
        [](auto const& a, auto const& b) { return a.depth != b.depth ? a.depth < b.depth : a.path < b.path; });
    if (!report.files.empty())
        report.levels = 1 + report.files.back().depth;
    return report;
}

} // namespace Quill
