#pragma once

#include "common/Error.h"
#include "common/Result.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace Quill {

// The small system-call layer under the file operations: byte paths, errno values, no exceptions.

// Closes a file descriptor when it goes out of scope; -1 holds nothing.
struct FdCloser {
    int fd { -1 };
    FdCloser(int descriptor)
        : fd(descriptor)
    {
    }
    FdCloser(FdCloser const&) = delete;
    FdCloser& operator=(FdCloser const&) = delete;
    ~FdCloser();
};

// The I/O error of an errno value.
Error io_error(int error);

// realpath(3): every link, "." and ".." resolved; the errno value when impossible. A path holding a NUL byte
// names nothing (the system would silently cut it there).
std::expected<std::filesystem::path, int> real_path(std::filesystem::path const& path);

// stat(2) following links, and lstat(2); nothing (errno set) on failure.
std::optional<struct stat> stat_path(std::filesystem::path const& path);
std::optional<struct stat> lstat_path(std::filesystem::path const& path);

bool same_file(struct stat const& a, struct stat const& b);

// A folder, or a link to one.
bool is_folder(std::filesystem::path const& path);

// `folder` and `name` joined as text: an absolute or dotted name never escapes the folder through path rules.
std::filesystem::path join_name(std::filesystem::path const& folder, std::string_view name);

// The tree copy. `destination_taken` (when given) tells whether the copy failed because something already
// existed at the destination itself, so the caller may pick another name.
ErrorOr<void> copy_item(
    std::filesystem::path const& source, std::filesystem::path const& destination, bool* destination_taken = nullptr);

} // namespace Quill
