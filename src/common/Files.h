#pragma once

#include "common/Result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Quill {

// Reads a whole file. Anything but a regular file (a FIFO, socket or device) is refused at once with
// "<path> 不是普通文件", never waited on. Otherwise the error text is the operating system's, or, for a file of more
// than `limit` bytes,
// "文件超过 {size_limit_phrase(limit)}": a regular file whose size says so is refused before any of it is read, and
// the reading stops at the limit if the file grows meanwhile.
Result<std::string> read_file_bytes(
    std::filesystem::path const& path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The first `count` bytes of a file (all of a shorter one), for telling its type. Refuses what is not a regular
// file as `read_file_bytes` does; otherwise the error text is the operating system's.
Result<std::string> read_file_prefix(std::filesystem::path const& path, std::size_t count);

// Reads the rest of an open descriptor (left open), with the same limit and texts as `read_file_bytes`.
Result<std::string> read_fd_bytes(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// "512 MiB 的上限" for a whole number of MiB, else "1000 字节的上限".
std::string size_limit_phrase(std::uint64_t bytes);

// Writes a whole file through a temporary sibling renamed over the target, so a link planted at the path is
// replaced, never written through. A regular file there keeps its permission bits; a new one gets 0666 less the
// umask. Not synced to disk. The error text is the operating system's.
Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes);

// Creates `path` as a new file holding `bytes` (`mode`, default 0666, less the umask): false, with nothing written,
// when any entry (a symbolic link included) is already there, so an existing file is never replaced. A write that fails
// part-way (a full disk) removes the partial file before answering the operating system's text.
Result<bool> create_new_file(std::filesystem::path const& path, std::string_view bytes, mode_t mode = 0666);
// The same creation (`mode` less the umask, never through a link) without writing: the new file's descriptor, open
// for writing and closed on exec, or none when any entry is there already.
Result<std::optional<int>> open_new_file(std::filesystem::path const& path, mode_t mode = 0666);

// Removes one file; a missing file is an error too, with the operating system's text.
Result<void> remove_file_path(std::filesystem::path const& path);

// The one way a whole file is written in place here: `bytes` go to a hidden temporary sibling of `leaf` in the open
// folder `folder` (created exclusively, never through a link, with `mode` when given, else 0666 less the umask),
// then, when `sync`, to disk; the sibling is renamed over `leaf` and, when `sync`, the folder is flushed. On a
// failure the sibling is removed and the operating system's error number and text are answered.
struct FileWriteError {
    int code { 0 };
    std::string text;
};
std::expected<void, FileWriteError> replace_file_at(
    int folder, std::string const& leaf, std::string_view bytes, std::optional<mode_t> mode, bool sync);

// The hidden temporary sibling through which a whole file is written: "." + `leaf` (cut so that the whole name
// fits MAX_FILE_NAME_BYTES) + "." + 12 random hexadecimal digits + ".tmp". Fails only when no random bytes come.
Result<std::string> temporary_sibling_name(std::string_view leaf);

// True for the names this application gives its temporary files: ".<leaf>.<12 hex>.tmp" (temporary_sibling_name)
// and ".wf-<12 hex>.tmp" (the workflow's file writes). A crash between a temporary's creation and its rename leaves
// it behind; the start-up sweep removes what such names hold.
bool is_temporary_file_name(std::string_view name);

// Writes bytes to `path` atomically: a temporary sibling created exclusively with `mode` (never wider), fsync,
// rename over the target, fsync of the folder. Readers see the old or the new content, never a mix.
Result<void> write_file_atomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode = 0600);

// Appends bytes to a file without following a symbolic link at the final component; creates it with `mode`.
Result<void> append_file_nofollow(std::filesystem::path const& path, std::string_view bytes, mode_t mode = 0600);

// Creates a folder of ours with any missing parents, each new one exactly 0700 whatever the umask; folders that
// exist already stay as they are. The error text is the operating system's.
Result<void> create_private_dirs(std::filesystem::path const& path);

// Creates a folder (and parents) and makes sure the last component is a real folder owned by us with exactly
// `mode`. Used for per-user private folders.
Result<void> ensure_private_dir(std::filesystem::path const& path, mode_t mode = 0700);

// The per-user private folder for runtime files (locks, sockets, appended logs): $XDG_RUNTIME_DIR/quillstrand,
// else the cache folder's "run" below the application identifier; created 0700.
Result<std::filesystem::path> private_runtime_dir();

// Never part of a file name: the nine characters " * / : < > ? \ |, the control characters (C0, DEL and C1), and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would make a name
// read otherwise than it is stored.
bool forbidden_in_file_name(char32_t code_point);

// The longest name a Linux file system takes, in bytes (NAME_MAX).
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// `stem` followed by `tail` (a suffix and extension such as " (2).png", or nothing) within MAX_FILE_NAME_BYTES:
// the stem is cut on a character boundary so that the tail is kept whole, and white space and dots left at the end
// of a cut stem go too. A tail that cannot fit with a stem of at least one character is cut itself.
std::string fit_file_name(std::string_view stem, std::string_view tail = {});

// rename(2) that never replaces: 0, or the errno value (EEXIST when something is at `to`). Where the file system
// refuses the no-replace flag, a file (or link) is linked at `to` and unlinked from `from`, which fails when the
// destination exists; a folder, or a file where hard links are unknown, is tested for and renamed plainly.
int rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);
// The same, with each name relative to an open folder (or AT_FDCWD).
int rename_no_replace_at(int from_folder, char const* from, int to_folder, char const* to);

// For tests only: behave as a file system that refuses the no-replace flag.
void set_rename_no_replace_unsupported_for_testing(bool unsupported);

std::string errno_text(int error);

// Writes every byte to an open descriptor, retrying short and interrupted writes.
Result<void> write_all_to_fd(int fd, std::string_view bytes);
// The same, answering 0 or the errno value of the write that failed (ENOSPC for a full disk), for callers that
// hand the number on.
int write_all_or_errno(int fd, std::string_view bytes);

} // namespace Quill
