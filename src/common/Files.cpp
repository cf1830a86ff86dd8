/*
 * Wraps POSIX file calls so that callers get a value, a readable error text or an errno number.
 * Path-based reads go through open_regular_for_reading, which hands over a checked descriptor that
 * its caller must close. Whole-file replacement runs from replace_file or write_file_atomic
 * through write_through_sibling to replace_file_at, which fills a temporary file and renames it
 * into place. The private folder functions build on one another: create_private_dirs makes the
 * folders, ensure_private_dir checks the last one, and private_runtime_dir chooses which. The only
 * state shared between calls is the switch that forces the rename fallback.
 */
#include "common/Files.h"

#include "common/ControlCharacter.h"
#include "common/Crypto.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

std::string errno_text(int error)
{
    return std::strerror(error);
}

std::string size_limit_phrase(std::uint64_t bytes)
{
    // Only exact multiples are shown in MiB, so nothing is rounded: 1572864 bytes (one and a half
    // MiB) is printed in bytes. Zero counts as a multiple and gives "0 MiB".
    if (bytes % (1 << 20) == 0)
        return fmt::format("{} MiB 的上限", bytes >> 20);
    return fmt::format("{} 字节的上限", bytes);
}

Result<std::string> read_fd_bytes(int fd, std::uint64_t limit)
{
    auto too_large = [&] { return fail("文件超过 " + size_limit_phrase(limit)); };
    struct stat status { };
    // A failed fstat is not an error here. The descriptor is then treated like a pipe, with no
    // size known beforehand, and only the check inside the loop enforces the limit.
    bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && static_cast<std::uint64_t>(status.st_size) > limit)
        return too_large();
    std::string bytes;
    // Room for the whole file at once: grown by doubling, a large file was briefly held one and a half times over.
    if (regular)
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        if (got == 0)
            break;
        // Tested before appending, so the result never grows past the limit, while a file of
        // exactly `limit` bytes passes. With a limit of 100000, reads of 65536 and 34464 bytes are
        // both kept, and one further byte is refused.
        if (bytes.size() + static_cast<std::uint64_t>(got) > limit)
            return too_large();
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Opens a file for reading without ever waiting on it: a FIFO, socket or device where a file is expected (planted by
// another program, or left by a crash) is refused at once instead of holding the caller until a writer appears.
static Result<int> open_regular_for_reading(std::filesystem::path const& path)
{
    // O_NONBLOCK is what lets the open of a FIFO without a writer return at once, so that the type
    // check below is reached. O_NOCTTY keeps a terminal at this path from becoming the controlling
    // one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fail(errno_text(errno));
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(fd);
        return fail(errno_text(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(fmt::format("{} 不是普通文件", path.string()));
    }
    // Non-blocking mode was needed only for the open, so it is cleared before the descriptor is
    // handed on. A failure here is ignored: the file is already known to be a regular one.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_file_prefix(std::filesystem::path const& path, std::size_t count)
{
    int fd = TRY(open_regular_for_reading(path));
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from `filled` until the
    // buffer is full or the file ends.
    while (filled < count) {
        ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            return fail(errno_text(error));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Drops the zero filler beyond what was read: asking for 16 bytes of a 5-byte file gives a
    // string of 5.
    bytes.resize(filled);
    return bytes;
}

Result<std::string> read_file_bytes(std::filesystem::path const& path, std::uint64_t limit)
{
    int fd = TRY(open_regular_for_reading(path));
    // Held rather than unwrapped with TRY, since an early return here would leave the descriptor
    // open.
    auto bytes = read_fd_bytes(fd, limit);
    ::close(fd);
    return bytes;
}

bool forbidden_in_file_name(char32_t code_point)
{
    switch (code_point) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
    case U'\u061C':
    case U'\u200E':
    case U'\u200F':
        return true;
    default:
        // Both ranges include their end points.
        return is_control_character(code_point) || (code_point >= 0x202A && code_point <= 0x202E)
            || (code_point >= 0x2066 && code_point <= 0x2069);
    }
}

// Process-wide: once set, it affects each later rename in any thread until it is set back.
static std::atomic<bool> g_no_replace_unsupported { false };

void set_rename_no_replace_unsupported_for_testing(bool unsupported)
{
    g_no_replace_unsupported = unsupported;
}

int rename_no_replace_at(int from_folder, char const* from, int to_folder, char const* to)
{
    // Starting from EINVAL makes a skipped renameat2 look like a refused flag, so the forced case
    // takes the same fallback as a real one.
    int error = EINVAL;
    if (!g_no_replace_unsupported) {
        if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
    }
    // These three values mean that the call or its flag is not supported. Any other, EEXIST
    // included, is the final answer.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    struct stat info { };
    // A symbolic link is examined as itself, so a link to a folder takes the hard-link route
    // below, not the folder one.
    if (::fstatat(from_folder, from, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode)) {
        // linkat fails with EEXIST when `to` is taken, which makes the test and the claim of the
        // name a single step. Until the unlink succeeds the file has both names.
        if (::linkat(from_folder, from, to_folder, to, 0) == 0)
            return ::unlinkat(from_folder, from, 0) == 0 ? 0 : errno;
        int link_error = errno;
        // Some file systems know no hard links at all; the test below stands in there.
        if (link_error != EPERM && link_error != EOPNOTSUPP)
            return link_error;
    }
    struct stat target { };
    // Not following links makes even a dangling link at `to` count as present.
    if (::fstatat(to_folder, to, &target, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(from_folder, from, to_folder, to) == 0 ? 0 : errno;
}

int rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<std::optional<int>> open_new_file(std::filesystem::path const& path, mode_t mode)
{
    // O_EXCL with O_CREAT makes the existence test and the creation one step. The caller owns the
    // returned descriptor and must close it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            return std::nullopt;
        return fail(errno_text(errno));
    }
    return fd;
}

Result<bool> create_new_file(std::filesystem::path const& path, std::string_view bytes, mode_t mode)
{
    auto opened = TRY(open_new_file(path, mode));
    if (!opened)
        return false;
    int fd = *opened;
    auto written = write_all_to_fd(fd, bytes);
    // The result of close counts, because some file systems report a failed write only then.
    bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Must come before the removal, which may change errno. If both steps failed, the write's
        // text is the one reported.
        auto text = written ? errno_text(errno) : written.error();
        // Taking an error code keeps a failed removal from throwing and hiding the first error.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return fail(text);
    }
    return true;
}

std::string fit_file_name(std::string_view stem, std::string_view tail)
{
    if (stem.size() + tail.size() <= MAX_FILE_NAME_BYTES)
        return fmt::format("{}{}", stem, tail);
    // A tail that leaves no room for a stem is no extension worth keeping.
    if (tail.size() >= MAX_FILE_NAME_BYTES / 2)
        return std::string(utf8_prefix_within(fmt::format("{}{}", stem, tail), MAX_FILE_NAME_BYTES));
    // A stem of 300 ASCII bytes with the tail ".png" is cut to 251 bytes, which makes 255
    // together.
    auto cut = utf8_prefix_within(stem, MAX_FILE_NAME_BYTES - tail.size());
    // Repeats until a pass removes nothing, because taking off dots can expose white space and the
    // reverse. "a. ." becomes "a. " in the first pass and "a" in the second.
    for (;;) {
        auto trimmed = trim_end_white_space(cut);
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.remove_suffix(1);
        if (trimmed.size() == cut.size())
            break;
        cut = trimmed;
    }
    // A stem of nothing but dots and white space would vanish, so its untrimmed cut is used
    // instead.
    if (cut.empty())
        cut = utf8_prefix_within(stem, MAX_FILE_NAME_BYTES - tail.size());
    return fmt::format("{}{}", cut, tail);
}

Result<void> remove_file_path(std::filesystem::path const& path)
{
    // unlink removes a symbolic link itself, not its target, and refuses a folder.
    if (::unlink(path.c_str()) != 0)
        return fail(errno_text(errno));
    return {};
}

Result<void> write_all_to_fd(int fd, std::string_view bytes)
{
    // The view shrinks by what each write accepted: if 4 of 10 bytes go out, the next round offers
    // the other 6. Empty input succeeds without a write.
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

int write_all_or_errno(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Returned as a number so that replace_file_at can put it in FileWriteError::code.
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Result<std::string> temporary_sibling_name(std::string_view leaf)
{
    unsigned char nonce[6];
    TRY(random_bytes(nonce, sizeof nonce));
    // Hidden and short: a leaf near the 255-byte limit still leaves room (the name is cut, the nonce kept).
    auto tail = fmt::format(".{}.tmp", hex_lower(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)));
    // The tail takes 17 bytes (a dot, 12 digits and ".tmp") and the leading dot one more, so at
    // most 237 bytes of the leaf are kept.
    return "." + std::string(leaf.substr(0, MAX_FILE_NAME_BYTES - tail.size() - 1)) + tail;
}

static bool is_hex_digits(std::string_view text)
{
    // Lower case only, as the nonce is written. An empty text would pass, so the caller checks the
    // length first.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool is_temporary_file_name(std::string_view name)
{
    // Two digits for each byte of the nonce in temporary_sibling_name; the two sizes must change
    // together.
    constexpr std::size_t NONCE_DIGITS = 12;
    if (!name.starts_with('.') || !name.ends_with(".tmp"))
        return false;
    auto body = name.substr(0, name.size() - 4);
    // The length test must come first, or the subtraction would wrap around for a short name.
    if (body.size() < NONCE_DIGITS + 1 || !is_hex_digits(body.substr(body.size() - NONCE_DIGITS)))
        return false;
    // For ".a.0123456789ab.tmp" this is ".a.", which is accepted. For "..0123456789ab.tmp" it is
    // "..", too short to hold a leaf.
    auto before = body.substr(0, body.size() - NONCE_DIGITS);
    // ".wf-<nonce>.tmp", or ".<leaf>.<nonce>.tmp" with a leaf of at least one byte.
    return before == ".wf-" || (before.size() >= 3 && before.ends_with('.'));
}

// Writes a temporary sibling (created exclusively, never through a link) and renames it over `path`, so a link or
// another file at `path` is replaced, never written through. `mode` is exact when given, else 0666 less the umask.
std::expected<void, FileWriteError> replace_file_at(
    int folder, std::string const& leaf, std::string_view bytes, std::optional<mode_t> mode, bool sync)
{
    auto error_of = [](int code) { return std::unexpected(FileWriteError { code, errno_text(code) }); };
    auto named = temporary_sibling_name(leaf);
    // A failed name brings only a text, so EIO fills the number.
    if (!named)
        return std::unexpected(FileWriteError { EIO, named.error() });
    auto temporary = std::move(*named);
    int fd = ::openat(
        folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0666));
    if (fd < 0)
        return error_of(errno);
    // Shared exit for each failure after the creation. Callers build the error argument before the
    // body runs, so close and unlinkat cannot disturb its errno.
    auto discard = [&](FileWriteError error) {
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    // openat applies the umask, so the exact mode needs a second step: 0664 under a umask of 022
    // is created as 0644 and set to 0664 here.
    if (mode && ::fchmod(fd, *mode) != 0)
        return discard({ errno, errno_text(errno) });
    // The write's own error number goes back: a full disk is ENOSPC, not a generic input/output error.
    if (int error = write_all_or_errno(fd, bytes); error != 0)
        return discard({ error, errno_text(error) });
    // Has to precede the rename; otherwise a crash could leave the final name on content that
    // never reached the disk.
    if (sync && ::fsync(fd) != 0)
        return discard({ errno, errno_text(errno) });
    int closed = ::close(fd);
    // Cleared even when close failed, since Linux has released the number by then and `discard`
    // must not close it again.
    fd = -1;
    if (closed != 0)
        return discard({ errno, errno_text(errno) });
    if (::renameat(folder, temporary.c_str(), folder, leaf.c_str()) != 0)
        return discard({ errno, errno_text(errno) });
    // Makes the rename itself last through a crash. The new content is already in place, so the
    // result does not change the answer.
    if (sync)
        ::fsync(folder);
    return {};
}

static Result<void> write_through_sibling(
    std::filesystem::path const& path, std::string_view bytes, std::optional<mode_t> mode, bool sync)
{
    auto parent = path.parent_path();
    // A bare file name has an empty parent and means the current folder. Holding the folder open
    // keeps creation, rename and clean-up in the same folder even if its path changes meanwhile.
    int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return fail(errno_text(errno));
    auto written = replace_file_at(folder, path.filename().string(), bytes, mode, sync);
    ::close(folder);
    if (!written)
        return fail(written.error().text);
    return {};
}

Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes)
{
    // A regular file keeps its permission bits; anything else at the path (a link included) is simply replaced.
    struct stat existing { };
    std::optional<mode_t> mode;
    // lstat keeps a link's target from lending its permissions. The mask drops the file type bits:
    // 0100640 becomes 0640.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    return write_through_sibling(path, bytes, mode, false);
}

Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode)
{
    return write_through_sibling(path, bytes, mode, true);
}

Result<void> append_file_nofollow(std::filesystem::path const& path, std::string_view bytes, mode_t mode)
{
    // O_APPEND moves each write to the current end of the file, even if another process has
    // appended meanwhile. `mode` matters only on creation and is narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return fail(errno_text(errno));
    auto written = write_all_to_fd(fd, bytes);
    ::close(fd);
    return written;
}

Result<void> create_private_dirs(std::filesystem::path const& path)
{
    if (path.empty())
        return {};
    // The chmod undoes whatever the umask took from 0700.
    if (::mkdir(path.c_str(), 0700) == 0)
        return ::chmod(path.c_str(), 0700) == 0 ? Result<void> {} : fail(errno_text(errno));
    // A missing parent is created first and this folder then tried again. With only /x present,
    // /x/y/z fails, /x/y is made, and z succeeds. The path tests stop the recursion at the root.
    if (errno == ENOENT && path.has_relative_path() && path.parent_path() != path) {
        TRY(create_private_dirs(path.parent_path()));
        if (::mkdir(path.c_str(), 0700) == 0)
            return ::chmod(path.c_str(), 0700) == 0 ? Result<void> {} : fail(errno_text(errno));
    }
    // errno comes from whichever mkdir ran last. EEXIST may also mean that another process made
    // the folder in between, so it leads to the type check instead of an error.
    if (errno != EEXIST)
        return fail(errno_text(errno));
    struct stat info { };
    // stat follows links, so a link to a folder is accepted here; ensure_private_dir is stricter
    // about the last component.
    if (::stat(path.c_str(), &info) != 0)
        return fail(errno_text(errno));
    if (!S_ISDIR(info.st_mode))
        return fail(errno_text(ENOTDIR));
    return {};
}

Result<void> ensure_private_dir(std::filesystem::path const& path, mode_t mode)
{
    TRY(create_private_dirs(path));
    struct stat info { };
    // lstat makes a symbolic link fail the folder test, even if it points to a folder.
    if (::lstat(path.c_str(), &info) != 0)
        return fail(errno_text(errno));
    if (!S_ISDIR(info.st_mode))
        return fail(fmt::format("{} is not a folder", path.string()));
    if (info.st_uid != ::geteuid())
        return fail(fmt::format("{} belongs to another user", path.string()));
    // Existing folders are corrected too: one found at 0755 is set to 0700 when that is asked for.
    // The comparison includes the set-id and sticky bits.
    if ((info.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
        return fail(errno_text(errno));
    return {};
}

Result<std::filesystem::path> private_runtime_dir()
{
    std::filesystem::path folder;
    // An unset, empty or relative value is passed over, so the result does not depend on the
    // working folder. The emptiness test must precede front().
    if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
        folder = std::filesystem::path(*runtime) / "quillstrand";
    } else {
        auto cache = env_text("XDG_CACHE_HOME");
        std::filesystem::path base
            = cache && !cache->empty() && cache->front() == '/' ? std::filesystem::path(*cache) : home_dir() / ".cache";
        folder = base / APP_IDENTIFIER / "run";
    }
    // Checked on each call, so a folder whose mode has changed since is put right before its path
    // is returned.
    TRY(ensure_private_dir(folder));
    return folder;
}

} // namespace Quill
