#include "common/Confined.h"

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/UserPath.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
};

ConfinedError system_error(int code, std::string_view what = {})
{
    auto text = errno_text(code);
    if (!what.empty())
        text = fmt::format("{}：{}", what, text);
    if (code == EEXIST)
        return { ConfinedErrorKind::Exists, code, std::move(text) };
    if (code == ENOENT)
        return { ConfinedErrorKind::Missing, code, std::move(text) };
    return { ConfinedErrorKind::System, code, std::move(text) };
}

std::unexpected<ConfinedError> failure(int code, std::string_view what = {})
{
    return std::unexpected(system_error(code, what));
}

std::unexpected<ConfinedError> refused(ConfinedErrorKind kind, int code, std::string text)
{
    return std::unexpected(ConfinedError { kind, code, std::move(text) });
}

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Why `name` in `folder` could not be opened as a folder: a link, something else, or the system's reason.
ConfinedError classify(int folder, std::string const& name, int error, fs::path const& shown)
{
    struct stat info { };
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode))
            return { ConfinedErrorKind::Link, ELOOP, fmt::format("{} 是符号链接，不会跟随它", path_text(shown)) };
        if (!S_ISDIR(info.st_mode))
            return { ConfinedErrorKind::NotFolder, ENOTDIR, fmt::format("{} 不是文件夹", path_text(shown)) };
    }
    return system_error(error, path_text(shown));
}

Confined<Fd> open_trusted(fs::path const& trusted, bool create)
{
    int fd = ::open(trusted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // The trusted folder is the user's (or the system's) choice: created as it is spelt, links followed.
        std::error_code error;
        fs::create_directories(trusted, error);
        fd = ::open(trusted.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return failure(errno, path_text(trusted));
    return Fd(fd);
}

// One step down: `name` below `folder` as a folder, never through a link; created first when missing and asked for.
Confined<Fd> step_down(int folder, std::string const& name, ConfinedOptions const& options, fs::path const& shown)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return Fd(fd);
        int error = errno;
        if (error != ENOENT || !options.create_parents)
            return std::unexpected(classify(folder, name, error, shown));
        if (::mkdirat(folder, name.c_str(), options.folder_mode) != 0) {
            if (errno != EEXIST)
                return failure(errno, path_text(shown));
            continue;
        }
        if (options.exact_folder_mode) {
            Fd made(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.get() < 0 || ::fchmod(made.get(), options.folder_mode) != 0)
                return failure(errno, path_text(shown));
        }
    }
    return failure(ENOENT, path_text(shown));
}

// The descriptor of the folder `components` lead to from the trusted folder.
Confined<Fd> walk(fs::path const& trusted, std::vector<std::string> const& components, ConfinedOptions const& options)
{
    auto folder = TRY(open_trusted(trusted, options.create_parents));
    auto shown = trusted;
    for (auto const& component : components) {
        shown /= component;
        folder = TRY(step_down(folder.get(), component, options, shown));
    }
    return folder;
}

std::vector<std::string> components_of(fs::path const& relative)
{
    std::vector<std::string> components;
    for (auto const& component : relative)
        components.push_back(component.string());
    return components;
}

// The folder holding the path's last component, and that component.
struct Parent {
    Fd folder;
    std::string leaf;
};

Confined<Parent> open_parent(ConfinedPath const& path, ConfinedOptions const& options)
{
    auto components = components_of(path.relative());
    if (components.empty())
        return refused(ConfinedErrorKind::Outside, EXDEV,
            fmt::format("{} 是根文件夹本身，不是其中的文件", path_text(path.trusted())));
    auto leaf = components.back();
    components.pop_back();
    auto folder = TRY(walk(path.trusted(), components, options));
    return Parent { std::move(folder), std::move(leaf) };
}

// A readable descriptor of a folder reached by an O_PATH one.
Confined<Fd> readable(int folder, fs::path const& shown)
{
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure(errno, path_text(shown));
    return Fd(fd);
}

// Opens `leaf` in `folder` without following a link and without waiting (a FIFO with nobody at its other end, a
// device), then refuses anything but a regular file and, for a write, a file that has another name somewhere (a
// hard link: writing would change the file outside too).
Confined<Fd> open_regular_at(int folder, std::string const& leaf, int flags, mode_t mode, fs::path const& shown)
{
    int fd = ::openat(folder, leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        int error = errno;
        struct stat info { };
        if (error != EEXIST && ::fstatat(folder, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode))
                return refused(
                    ConfinedErrorKind::Link, ELOOP, fmt::format("{} 是符号链接，不会跟随它", path_text(shown)));
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
                return refused(ConfinedErrorKind::NotFolder, EINVAL, fmt::format("{} 不是普通文件", path_text(shown)));
        }
        return failure(error, error == EEXIST ? std::string() : path_text(shown));
    }
    Fd file(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return failure(errno, path_text(shown));
    if (S_ISDIR(info.st_mode))
        return refused(ConfinedErrorKind::NotFolder, EISDIR, fmt::format("{} 是文件夹", path_text(shown)));
    if (!S_ISREG(info.st_mode))
        return refused(ConfinedErrorKind::NotFolder, EINVAL, fmt::format("{} 不是普通文件", path_text(shown)));
    if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1)
        return refused(ConfinedErrorKind::Link, EMLINK, fmt::format("{} 另有硬链接，不会写进去", path_text(shown)));
    // Reads and writes of a regular file never wait anyway; the flag goes so that nothing later sees it.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

Confined<void> write_everything(int fd, std::string_view bytes)
{
    // The write's own number (ENOSPC on a full disk) goes on with its text, never a generic EIO.
    if (int error = write_all_or_errno(fd, bytes); error != 0)
        return failure(error);
    return {};
}

Confined<bool> remove_tree_at(int folder, std::string const& name, fs::path const& shown)
{
    struct stat info { };
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        return failure(errno, path_text(shown));
    }
    if (S_ISDIR(info.st_mode)) {
        int opened = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0)
            return std::unexpected(classify(folder, name, errno, shown));
        Fd inner(opened);
        std::vector<std::string> names;
        {
            int listed = ::dup(inner.get());
            if (listed < 0)
                return failure(errno, path_text(shown));
            DIR* entries = ::fdopendir(listed);
            if (!entries) {
                int error = errno;
                ::close(listed);
                return failure(error, path_text(shown));
            }
            while (auto* entry = ::readdir(entries)) {
                std::string_view entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..")
                    names.emplace_back(entry_name);
            }
            ::closedir(entries);
        }
        for (auto const& entry_name : names)
            TRY(remove_tree_at(inner.get(), entry_name, shown / entry_name));
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            return failure(errno, path_text(shown));
        return true;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        return errno == ENOENT ? Confined<bool>(false) : failure(errno, path_text(shown));
    return true;
}

} // namespace

Error confined_to_error(ConfinedError const& error)
{
    switch (error.kind) {
    case ConfinedErrorKind::Link:
    case ConfinedErrorKind::Outside:
        return Error::invalid(error.text);
    case ConfinedErrorKind::NotFolder:
    case ConfinedErrorKind::Exists:
    case ConfinedErrorKind::Missing:
    case ConfinedErrorKind::System:
        break;
    }
    return Error::io(std::error_code(error.code, std::generic_category()));
}

Confined<ConfinedPath> ConfinedPath::make(fs::path const& trusted, fs::path const& path)
{
    auto outside = [&] {
        return refused(
            ConfinedErrorKind::Outside, EXDEV, fmt::format("{} 不在 {} 之内", path_text(path), path_text(trusted)));
    };
    if (!trusted.is_absolute() || !path.is_absolute())
        return outside();
    for (auto const& component : path) {
        if (component == "..")
            return outside();
    }
    for (auto const& component : trusted) {
        if (component == "..")
            return outside();
    }
    // Repeated separators and "." go; nothing else changes (no ".." is left to fold).
    auto normal_trusted = trusted.lexically_normal();
    auto normal_path = path.lexically_normal();
    auto trusted_at = normal_trusted.begin();
    auto path_at = normal_path.begin();
    for (; trusted_at != normal_trusted.end(); ++trusted_at) {
        if (trusted_at->empty())
            continue; // the empty last element of a trailing separator
        if (path_at == normal_path.end() || *path_at != *trusted_at)
            return outside();
        ++path_at;
    }
    ConfinedPath confined;
    confined.m_trusted = normal_trusted;
    if (confined.m_trusted.has_relative_path() && confined.m_trusted.filename().empty())
        confined.m_trusted = confined.m_trusted.parent_path();
    for (; path_at != normal_path.end(); ++path_at) {
        if (!path_at->empty())
            confined.m_relative /= *path_at;
    }
    return confined;
}

Confined<ConfinedPath> ConfinedPath::below(fs::path const& trusted, fs::path const& below)
{
    if (below.is_absolute())
        return make(trusted, below);
    return make(trusted, trusted / below);
}

Confined<ConfinedPath> ConfinedPath::in_root(fs::path const& root, fs::path const& relative)
{
    auto normal_root = root.lexically_normal();
    if (normal_root.has_relative_path() && normal_root.filename().empty())
        normal_root = normal_root.parent_path();
    if (!normal_root.has_relative_path())
        return refused(ConfinedErrorKind::Outside, EXDEV, fmt::format("{} 不能当作根文件夹", path_text(root)));
    auto full = relative.is_absolute() ? relative : normal_root / relative;
    // The path must stay below the root itself, not merely below its trusted parent.
    TRY(make(normal_root, full));
    return make(normal_root.parent_path(), full);
}

Confined<ConfinedPath> ConfinedPath::child(std::string_view name) const
{
    if (!is_plain_name(name))
        return refused(ConfinedErrorKind::Outside, EXDEV, fmt::format("「{}」不是一个文件名", name));
    ConfinedPath next = *this;
    next.m_relative /= std::string(name);
    return next;
}

std::optional<ConfinedPath> ConfinedPath::parent() const
{
    if (m_relative.empty())
        return std::nullopt;
    ConfinedPath up = *this;
    up.m_relative = m_relative.parent_path();
    return up;
}

Confined<void> confined_create_folders(ConfinedPath const& path, ConfinedOptions options)
{
    options.create_parents = true;
    TRY(walk(path.trusted(), components_of(path.relative()), options));
    return {};
}

Confined<int> confined_open_folder(ConfinedPath const& path, ConfinedOptions options)
{
    auto folder = TRY(walk(path.trusted(), components_of(path.relative()), options));
    auto opened = TRY(readable(folder.get(), path.full()));
    return opened.release();
}

Confined<std::string> confined_read_file(ConfinedPath const& path, std::uint64_t limit)
{
    auto parent = TRY(open_parent(path, {}));
    auto file = TRY(open_regular_at(parent.folder.get(), parent.leaf, O_RDONLY, 0, path.full()));
    auto bytes = read_fd_bytes(file.get(), limit);
    if (!bytes)
        return refused(ConfinedErrorKind::System, EFBIG, bytes.error());
    return std::move(*bytes);
}

Confined<std::string> confined_read_own_file(fs::path const& path, std::uint64_t limit)
{
    auto confined = TRY(ConfinedPath::in_root(path.parent_path(), path.filename()));
    return confined_read_file(confined, limit);
}

Confined<std::string> confined_read_tail(ConfinedPath const& path, std::uint64_t limit)
{
    auto parent = TRY(open_parent(path, {}));
    auto file = TRY(open_regular_at(parent.folder.get(), parent.leaf, O_RDONLY, 0, path.full()));
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return failure(errno, path_text(path.full()));
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Only the last `limit` bytes are ever held, however large (or sparse) the file is; a file that grew meanwhile
    // is read up to the limit, never further.
    auto offset = size > limit ? size - limit : 0;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
        auto got = ::pread(file.get(), buffer, wanted, static_cast<off_t>(offset + bytes.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure(errno, path_text(path.full()));
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

Confined<int> confined_open_file(ConfinedPath const& path, ConfinedOpen open, ConfinedOptions options)
{
    auto parent = TRY(open_parent(path, options));
    int flags = open.write ? O_RDWR : O_RDONLY;
    if (open.create)
        flags |= O_CREAT;
    auto file = TRY(open_regular_at(parent.folder.get(), parent.leaf, flags, open.mode, path.full()));
    return file.release();
}

Confined<void> confined_check_side_file(ConfinedPath const& path)
{
    auto parent = TRY(open_parent(path, {}));
    struct stat info { };
    if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Confined<void>() : failure(errno, path_text(path.full()));
    if (S_ISLNK(info.st_mode))
        return refused(
            ConfinedErrorKind::Link, ELOOP, fmt::format("{} 是符号链接，不会跟随它", path_text(path.full())));
    if (!S_ISREG(info.st_mode))
        return refused(ConfinedErrorKind::NotFolder, EINVAL, fmt::format("{} 不是普通文件", path_text(path.full())));
    if (info.st_nlink > 1)
        return refused(
            ConfinedErrorKind::Link, EMLINK, fmt::format("{} 另有硬链接，不会写进去", path_text(path.full())));
    return {};
}

Confined<void> confined_set_mode(ConfinedPath const& path, mode_t mode)
{
    Fd target;
    if (path.relative().empty()) {
        target = TRY(open_trusted(path.trusted(), false));
        target = TRY(readable(target.get(), path.full()));
    } else {
        auto parent = TRY(open_parent(path, {}));
        int fd = ::openat(parent.folder.get(), parent.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            target = Fd(fd);
        } else if (errno == ENOTDIR) {
            target = TRY(open_regular_at(parent.folder.get(), parent.leaf, O_RDONLY, 0, path.full()));
            struct stat info { };
            if (::fstat(target.get(), &info) != 0)
                return failure(errno, path_text(path.full()));
            if (info.st_nlink > 1)
                return refused(
                    ConfinedErrorKind::Link, EMLINK, fmt::format("{} 另有硬链接，不会写进去", path_text(path.full())));
        } else if (errno == ELOOP) {
            return std::unexpected(classify(parent.folder.get(), parent.leaf, ELOOP, path.full()));
        } else {
            return failure(errno, path_text(path.full()));
        }
    }
    if (::fchmod(target.get(), mode) != 0)
        return failure(errno, path_text(path.full()));
    return {};
}

Confined<void> confined_replace_file(
    ConfinedPath const& path, std::string_view bytes, ConfinedOptions options, ConfinedReplace replace)
{
    auto parent = TRY(open_parent(path, options));
    int folder = parent.folder.get();
    std::optional<mode_t> mode = replace.mode;
    struct stat existing { };
    if (!mode && ::fstatat(folder, parent.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    auto written = replace_file_at(folder, parent.leaf, bytes, mode, replace.sync);
    if (!written) {
        if (written.error().code == EISDIR)
            return refused(ConfinedErrorKind::NotFolder, EISDIR, fmt::format("{} 是文件夹", path_text(path.full())));
        return failure(written.error().code, path_text(path.full()));
    }
    return {};
}

Confined<int> confined_open_new_file(ConfinedPath const& path, mode_t mode, ConfinedOptions options)
{
    auto parent = TRY(open_parent(path, options));
    int fd = ::openat(
        parent.folder.get(), parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        int error = errno;
        return failure(error, error == EEXIST ? std::string() : path_text(path.full()));
    }
    return fd;
}

Confined<void> confined_create_new_file(
    ConfinedPath const& path, std::string_view bytes, mode_t mode, ConfinedOptions options)
{
    auto parent = TRY(open_parent(path, options));
    int fd = ::openat(
        parent.folder.get(), parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return failure(errno);
    Fd file(fd);
    auto written = write_everything(fd, bytes);
    bool closed = ::close(file.release()) == 0;
    if (!written || !closed) {
        auto error = written ? system_error(errno) : written.error();
        ::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0);
        return std::unexpected(std::move(error));
    }
    return {};
}

Result<std::string> confined_create_numbered_file(ConfinedPath const& folder, std::string_view stem,
    std::string_view extension, std::string_view bytes, ConfinedOptions options)
{
    for (int attempt = 1;; ++attempt) {
        // Numbered names are cut to the file system's name limit in bytes, keeping their number and extension.
        auto file_name = attempt == 1 ? fit_file_name(stem, fmt::format(".{}", extension))
                                      : fit_file_name(stem, fmt::format("-{}.{}", attempt, extension));
        auto path = folder.child(file_name);
        if (!path)
            return fail(fmt::format("写不进 {}：{}", path_text(folder.full() / file_name), path.error().text));
        auto created = confined_create_new_file(*path, bytes, 0666, options);
        if (created)
            return path_text(path->full());
        if (created.error().kind != ConfinedErrorKind::Exists)
            return fail(fmt::format("写不进 {}：{}", path_text(path->full()), created.error().text));
    }
}

Confined<void> confined_append_file(
    ConfinedPath const& path, std::string_view bytes, mode_t mode, ConfinedOptions options)
{
    auto parent = TRY(open_parent(path, options));
    auto file
        = TRY(open_regular_at(parent.folder.get(), parent.leaf, O_WRONLY | O_APPEND | O_CREAT, mode, path.full()));
    return write_everything(file.get(), bytes);
}

Confined<void> confined_copy_new_file(fs::path const& source, ConfinedPath const& target, ConfinedOptions options)
{
    // The source is only read, but a FIFO or device there must not hold the caller.
    int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input < 0)
        return failure(errno, path_text(source));
    Fd from(input);
    struct stat info { };
    if (::fstat(input, &info) != 0)
        return failure(errno, path_text(source));
    if (!S_ISREG(info.st_mode))
        return refused(ConfinedErrorKind::NotFolder, EINVAL, fmt::format("{} 不是普通文件", path_text(source)));
    auto parent = TRY(open_parent(target, options));
    int fd = ::openat(parent.folder.get(), parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
        (info.st_mode & 0777) | 0600);
    if (fd < 0)
        return failure(errno);
    Fd to(fd);
    auto discard = [&](ConfinedError error) {
        to.reset();
        ::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    char buffer[65536];
    for (;;) {
        auto got = ::read(input, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return discard(system_error(errno, path_text(source)));
        if (got == 0)
            break;
        if (auto written = write_everything(fd, std::string_view(buffer, static_cast<std::size_t>(got))); !written)
            return discard(written.error());
    }
    if (::close(to.release()) != 0) {
        int error = errno;
        ::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0);
        return failure(error);
    }
    return {};
}

Confined<bool> confined_remove_file(ConfinedPath const& path)
{
    auto parent = TRY(open_parent(path, {}));
    if (::unlinkat(parent.folder.get(), parent.leaf.c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    if (errno == EISDIR || errno == EPERM) {
        struct stat info { };
        if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISDIR(info.st_mode))
            return refused(ConfinedErrorKind::NotFolder, EISDIR, fmt::format("{} 是文件夹", path_text(path.full())));
    }
    return failure(errno, path_text(path.full()));
}

Confined<bool> confined_remove_empty_folder(ConfinedPath const& path)
{
    auto parent = TRY(open_parent(path, {}));
    struct stat info { };
    if (::fstatat(parent.folder.get(), parent.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Confined<bool>(false) : failure(errno, path_text(path.full()));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(classify(parent.folder.get(), parent.leaf, ENOTDIR, path.full()));
    if (::unlinkat(parent.folder.get(), parent.leaf.c_str(), AT_REMOVEDIR) != 0)
        return failure(errno, path_text(path.full()));
    return true;
}

Confined<bool> confined_remove_tree(ConfinedPath const& path)
{
    auto parent = TRY(open_parent(path, {}));
    return remove_tree_at(parent.folder.get(), parent.leaf, path.full());
}

Confined<void> confined_rename(ConfinedPath const& from, ConfinedPath const& to, bool replace, ConfinedOptions options)
{
    auto source = TRY(open_parent(from, {}));
    auto target = TRY(open_parent(to, options));
    int error = 0;
    if (replace) {
        if (::renameat(source.folder.get(), source.leaf.c_str(), target.folder.get(), target.leaf.c_str()) != 0)
            error = errno;
    } else {
        error
            = rename_no_replace_at(source.folder.get(), source.leaf.c_str(), target.folder.get(), target.leaf.c_str());
    }
    if (error == 0)
        return {};
    if (error == EEXIST || error == ENOTEMPTY)
        return failure(EEXIST);
    return failure(error, path_text(error == ENOENT ? from.full() : to.full()));
}

Confined<void> confined_move_in(fs::path const& source, ConfinedPath const& to, ConfinedOptions options)
{
    auto target = TRY(open_parent(to, options));
    int error = rename_no_replace_at(AT_FDCWD, source.c_str(), target.folder.get(), target.leaf.c_str());
    if (error == 0)
        return {};
    if (error == EEXIST || error == ENOTEMPTY)
        return failure(EEXIST);
    return failure(error);
}

Confined<bool> confined_exists(ConfinedPath const& path)
{
    auto components = components_of(path.relative());
    if (components.empty()) {
        struct stat info { };
        return ::stat(path.trusted().c_str(), &info) == 0;
    }
    auto parent = open_parent(path, {});
    if (!parent) {
        if (parent.error().kind == ConfinedErrorKind::Missing)
            return false;
        return std::unexpected(std::move(parent).error());
    }
    struct stat info { };
    if (::fstatat(parent->folder.get(), parent->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return failure(errno, path_text(path.full()));
}

} // namespace Quill
