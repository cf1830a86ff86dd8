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

std::function<void(std::string const&)> s_before_entering;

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
            auto child_path = prefix + std::string(name);
            if (s_before_entering)
                s_before_entering(child_path);
            // Opened by name below the folder already open, never following a link: a folder swapped for a link
            // since the listing is refused here rather than walked.
            int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                report.skipped += 1;
                continue;
            }
            TRY(walk(child, child_path + "/", depth + 1, recursive, report));
        } else if (type == DT_REG) {
            report.files.push_back({ prefix + std::string(name), depth });
        }
    }
    return {};
}

} // namespace

void set_asset_scan_hook_for_tests(std::function<void(std::string const& folder)> hook)
{
    s_before_entering = std::move(hook);
}

ErrorOr<JsonText> asset_scan_report_json(AssetScanReport const& report)
{
    JsonText json { R"({"files":[)" };
    json.text.reserve(report.files.size() * 64 + 64);
    for (auto const& entry : report.files) {
        if (&entry != report.files.data())
            json.text += ',';
        json.text += R"({"path":)";
        if (auto written = append_json_string(json.text, path_text(entry.path)); !written)
            return std::unexpected(Error::message(written.error()));
        json.text += R"(,"depth":)";
        append_json_number(json.text, static_cast<std::int64_t>(entry.depth));
        json.text += '}';
    }
    json.text += R"(],"subfolders":)";
    append_json_number(json.text, report.subfolders);
    json.text += R"(,"levels":)";
    append_json_number(json.text, report.levels);
    json.text += R"(,"skipped":)";
    append_json_number(json.text, report.skipped);
    json.text += '}';
    return json;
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
