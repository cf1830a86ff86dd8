#include "workbench/files/FileSystem.h"

#include "common/UserPath.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/sendfile.h>
#include <system_error>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

FdCloser::~FdCloser()
{
    if (fd >= 0)
        ::close(fd);
}

Error io_error(int error)
{
    return Error::io(std::error_code(error, std::generic_category()));
}

std::expected<fs::path, int> real_path(fs::path const& path)
{
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(ENOENT);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::unexpected(errno);
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

std::optional<struct stat> stat_path(fs::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

std::optional<struct stat> lstat_path(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

bool same_file(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_folder(fs::path const& path)
{
    auto info = stat_path(path);
    return info && S_ISDIR(info->st_mode);
}

fs::path join_name(fs::path const& folder, std::string_view name)
{
    std::string joined = folder.native();
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return fs::path(std::move(joined));
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Copies all bytes between two open files: in the kernel where it can, else through a buffer.
int copy_bytes(int from, int to)
{
    bool in_kernel = true;
    while (in_kernel) {
        auto copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0)
            return 0;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
            return errno;
        in_kernel = false;
    }
    while (true) {
        auto sent = ::sendfile(to, from, nullptr, 1 << 30);
        if (sent == 0)
            return 0;
        if (sent > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        break;
    }
    std::array<char, 1 << 16> buffer;
    while (true) {
        auto got = ::read(from, buffer.data(), buffer.size());
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            auto wrote = ::write(to, buffer.data() + done, got - done);
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += wrote;
        }
    }
}

Error not_copyable(fs::path const& path)
{
    return Error::message(fmt::format("「{}」不是普通文件、文件夹或链接，不能复制", path_text(path)));
}

ErrorOr<void> copy_file(fs::path const& source, fs::path const& destination, bool* taken)
{
    // Never blocks on a FIFO that appeared in place of the file since it was examined.
    FdCloser input { ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (input.fd < 0)
        return std::unexpected(io_error(errno));
    struct stat info { };
    if (::fstat(input.fd, &info) != 0)
        return std::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(not_copyable(source));
    FdCloser output { ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) };
    if (output.fd < 0) {
        if (taken)
            *taken = errno == EEXIST;
        return std::unexpected(io_error(errno));
    }
    if (int error = copy_bytes(input.fd, output.fd))
        return std::unexpected(io_error(error));
    if (::fchmod(output.fd, info.st_mode & 07777) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

ErrorOr<void> copy_folder(fs::path const& source, fs::path const& destination, mode_t mode, bool* taken)
{
    if (::mkdir(destination.c_str(), 0777) != 0) {
        if (taken)
            *taken = errno == EEXIST;
        return std::unexpected(io_error(errno));
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
    if (!dir)
        return std::unexpected(io_error(errno));
    while (true) {
        errno = 0;
        auto* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(io_error(errno));
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        TRY(copy_item(join_name(source, name), join_name(destination, name)));
    }
    // Filled first, then closed down to the source's bits: a private folder stays private.
    if (::chmod(destination.c_str(), mode & 07777) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

} // namespace

ErrorOr<void> copy_item(fs::path const& source, fs::path const& destination, bool* destination_taken)
{
    if (destination_taken)
        *destination_taken = false;
    auto info = lstat_path(source);
    if (!info)
        return std::unexpected(io_error(errno));
    if (S_ISDIR(info->st_mode))
        return copy_folder(source, destination, info->st_mode, destination_taken);
    if (S_ISLNK(info->st_mode)) {
        std::string target(std::max<std::size_t>(static_cast<std::size_t>(info->st_size), PATH_MAX) + 1, '\0');
        auto length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0)
            return std::unexpected(io_error(errno));
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), destination.c_str()) != 0) {
            if (destination_taken)
                *destination_taken = errno == EEXIST;
            return std::unexpected(io_error(errno));
        }
        return {};
    }
    if (S_ISREG(info->st_mode))
        return copy_file(source, destination, destination_taken);
    return std::unexpected(not_copyable(source));
}

} // namespace Quill
