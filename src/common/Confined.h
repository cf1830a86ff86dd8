#pragma once

#include "common/Error.h"
#include "common/Result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Quill {

// Writing, moving and deleting below a folder the application owns without ever following a symbolic link below
// it. A confined path is a trusted folder (taken as it is: the user may have made their Documents folder a link)
// and the components below it. Every operation opens the trusted folder, then each component below it in turn with
// O_NOFOLLOW, creating missing folders with mkdirat when asked, and does its last step (open, rename, unlink)
// relative to the last folder's descriptor, so what it touches is exactly what it checked. The application's own
// folder below the trusted one (Documents/<product>, Downloads/<product>) is such a component: replaced by a link,
// it is refused like any other.

// Why a confined operation did not happen.
enum class ConfinedErrorKind {
    // A component below the trusted folder is a symbolic link.
    Link,
    // A component below the trusted folder that should be a folder is something else.
    NotFolder,
    // The path does not lie below the trusted folder: another prefix, a "." or ".." component, or nothing below it
    // where a file was meant.
    Outside,
    // An operation that never replaces found something at its name.
    Exists,
    // Nothing is at the name.
    Missing,
    // Any other failure of the operating system.
    System,
};

struct ConfinedError {
    ConfinedErrorKind kind { ConfinedErrorKind::System };
    // The errno value behind the failure (ELOOP for a link, ENOTDIR, EXDEV for outside, EEXIST, ENOENT …).
    int code { 0 };
    // Readable: the operating system's text, or which component was refused.
    std::string text;

    // Callers that answer a text take this one (TRY converts).
    operator std::string() const { return text; }
};

template<typename T>
using Confined = std::expected<T, ConfinedError>;

// The general error for a confined failure: the file system's answers (a non-folder on the way included) as I/O
// errors with their number, a refused link or an outside path as invalid input.
Error confined_to_error(ConfinedError const& error);

class ConfinedPath {
public:
    // `path` below `trusted`, compared component by component after removing repeated separators and "."; a ".."
    // anywhere, or a path not below (or equal to) `trusted`, is Outside. Both must be absolute.
    static Confined<ConfinedPath> make(std::filesystem::path const& trusted, std::filesystem::path const& path);
    // `trusted` / `below`, where `below` is relative.
    static Confined<ConfinedPath> below(std::filesystem::path const& trusted, std::filesystem::path const& below);
    // `relative` below `root`, a folder the application owns: the root's parent (the user's Documents or Downloads
    // folder, the data home) is trusted, the root itself is not, so a root replaced by a link is refused. An
    // absolute `relative` must lie below the root.
    static Confined<ConfinedPath> in_root(std::filesystem::path const& root, std::filesystem::path const& relative);

    std::filesystem::path const& trusted() const { return m_trusted; }
    // The components below the trusted folder (empty for the trusted folder itself).
    std::filesystem::path const& relative() const { return m_relative; }
    std::filesystem::path full() const { return m_relative.empty() ? m_trusted : m_trusted / m_relative; }
    // The same trusted folder, one component further (a name without "/", not "." or "..").
    Confined<ConfinedPath> child(std::string_view name) const;
    // The folder holding this one (the trusted folder's own parent is never reached).
    std::optional<ConfinedPath> parent() const;

private:
    std::filesystem::path m_trusted;
    std::filesystem::path m_relative;
};

// How a confined write treats the folders on its way.
struct ConfinedOptions {
    // Creates the missing folders between the trusted folder and the last component (the trusted folder too, as an
    // ordinary create_directories, when it is missing). Default: off (a missing folder is Missing).
    bool create_parents { false };
    // The mode of each folder created, less the umask unless `exact_folder_mode`. Default 0777.
    mode_t folder_mode { 0777 };
    // Sets `folder_mode` exactly on each folder created, whatever the umask. Default: off.
    bool exact_folder_mode { false };
};

// The folder itself and its missing parents (always created, whatever `create_parents` says).
Confined<void> confined_create_folders(ConfinedPath const& path, ConfinedOptions options = { .create_parents = true });

// An open descriptor (O_RDONLY | O_DIRECTORY, closed on exec) of the folder, for listing it or working below it with
// the *at calls. The caller closes it.
Confined<int> confined_open_folder(ConfinedPath const& path, ConfinedOptions options = {});

// Reads a whole regular file (at most `limit` bytes; more is a System failure with EFBIG) without following a link
// or waiting on a FIFO (refused as confined_open_file does).
Confined<std::string> confined_read_file(ConfinedPath const& path, std::uint64_t limit);

// Reads a file of ours directly in a folder of ours (`path`'s folder is the root: its parent is trusted, the folder
// and the file are not), as confined_read_file does: no link, nothing but a regular file, nothing waited on.
Confined<std::string> confined_read_own_file(std::filesystem::path const& path, std::uint64_t limit);

// The last `limit` bytes of a regular file (all of a shorter one), never following a link; only those are read.
Confined<std::string> confined_read_tail(ConfinedPath const& path, std::uint64_t limit);

// How confined_open_file opens.
struct ConfinedOpen {
    // Open for reading and writing (O_RDWR); default: reading only.
    bool write { false };
    // Creates the file when missing (never exclusively: an existing regular file is opened); default: off.
    bool create { false };
    // The mode of a file created, less the umask. Default 0600.
    mode_t mode { 0600 };
};

// Opens a regular file (closed on exec, the caller closes it) without following a link and without waiting: a
// FIFO, socket or device at the name is refused at once ("<path> 不是普通文件", NotFolder), and so is, for writing,
// a file with another hard link ("<path> 另有硬链接，不会写进去", Link with EMLINK). The same rules hold for every
// read, append and open of an existing file below.
Confined<int> confined_open_file(ConfinedPath const& path, ConfinedOpen open = {}, ConfinedOptions options = {});

// Checks a file another library opens by name beside ours (a database's -wal, -shm, -journal): nothing there, or
// a regular file with one name. A link, FIFO, socket, device or hard-linked file is refused with the texts above.
Confined<void> confined_check_side_file(ConfinedPath const& path);

// Sets the permission bits of a folder or regular file of ours on its own descriptor: a link at the name is refused
// (never followed to change another file), and so are a FIFO, socket or device and a file with another hard link.
Confined<void> confined_set_mode(ConfinedPath const& path, mode_t mode);

// Writes the whole file through a temporary sibling renamed over it: a link or file at the name is replaced, never
// written through. A regular file there keeps its permission bits unless `mode` is given; a new one gets `mode`
// exactly, else 0666 less the umask. `sync` flushes the file and its folder to disk.
struct ConfinedReplace {
    std::optional<mode_t> mode {};
    bool sync { false };
};
Confined<void> confined_replace_file(
    ConfinedPath const& path, std::string_view bytes, ConfinedOptions options = {}, ConfinedReplace replace = {});

// Creates the file exclusively (`mode` less the umask) and answers its descriptor, open for writing and closed on
// exec; Exists when any entry (a link included) has the name.
Confined<int> confined_open_new_file(ConfinedPath const& path, mode_t mode = 0666, ConfinedOptions options = {});

// Creates the file exclusively holding `bytes`; Exists when the name is taken. A write that fails part-way removes
// the partial file.
Confined<void> confined_create_new_file(
    ConfinedPath const& path, std::string_view bytes, mode_t mode = 0666, ConfinedOptions options = {});

// Writes `bytes` as a new file "<stem>.<extension>" in `folder`, or "<stem>-2.<extension>", "-3" … when the name
// is taken (nothing there is ever replaced). Answers the path as text; a failure reads "写不进 <path>：" and the
// reason.
Result<std::string> confined_create_numbered_file(ConfinedPath const& folder, std::string_view stem,
    std::string_view extension, std::string_view bytes, ConfinedOptions options = {});

// Appends to a file (created with `mode` when missing), never through a link, and never to a FIFO, socket, device
// or hard-linked file (refused at once, as confined_open_file does).
Confined<void> confined_append_file(
    ConfinedPath const& path, std::string_view bytes, mode_t mode = 0600, ConfinedOptions options = {});

// Copies the bytes of `source` (anywhere: it is only read) into a new file at `target`; Exists when the name is
// taken. A copy that fails part-way removes the partial file.
Confined<void> confined_copy_new_file(
    std::filesystem::path const& source, ConfinedPath const& target, ConfinedOptions options = {});

// Removes one entry that is not a folder (a link at the name is removed itself, never followed). False when there
// was none.
Confined<bool> confined_remove_file(ConfinedPath const& path);

// Removes an empty folder. False when there was none.
Confined<bool> confined_remove_empty_folder(ConfinedPath const& path);

// Removes the entry and, for a folder, everything below it; links below are removed as links, never entered. False
// when there was nothing.
Confined<bool> confined_remove_tree(ConfinedPath const& path);

// Renames `from` to `to` (both confined, possibly below different trusted folders). `replace` false never replaces
// (Exists when the name is taken; the no-replace rename of rename_no_replace); true replaces a file there.
Confined<void> confined_rename(
    ConfinedPath const& from, ConfinedPath const& to, bool replace = false, ConfinedOptions options = {});

// Moves `source` (a path taken as it is spelt: the user's own file, outside any confined folder) to `to` without
// replacing anything (Exists when the name is taken; System with EXDEV across file systems, nothing moved).
Confined<void> confined_move_in(
    std::filesystem::path const& source, ConfinedPath const& to, ConfinedOptions options = {});

// True when the entry exists (a link counts as an entry) and every folder on the way is a real folder; Link or
// NotFolder when a component on the way is not.
Confined<bool> confined_exists(ConfinedPath const& path);

} // namespace Quill
