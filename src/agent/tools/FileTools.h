#pragma once

#include "agent/Records.h"
#include "common/Result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The file tools of the assistant: the batch of `file_ops`, when such a batch must wait for the user, and the
// bounded text read of `read_file`.

inline constexpr std::size_t FILE_OPS_LIMIT = 200;

// One element of `ops`: each field a trimmed text; a missing or non-string field, and every field of an element
// that is not an object, is empty.
struct FileOp {
    std::string action;
    std::string path;
    std::string name;
    std::string dest;
};

// The `ops` array of the arguments, or the text that refuses the whole call: not JSON, no array, an empty one, or
// more than 200 operations.
Result<std::vector<FileOp>> read_file_ops(std::string_view arguments);

// How a batch runs.
struct FileOpsRun {
    // The user folders and disks, resolved: an operation touching anything else waits for the user's Allow.
    std::vector<std::filesystem::path> roots;
    // The user allowed this batch as it was shown: an operation that needs the Allow runs only when its `path` and
    // `dest` still resolve to exactly the text shown. Default: nothing allowed.
    bool allowed { false };
};

// Runs the operations in order, reporting progress before each and once at the end; no roll-back. Each operation
// is judged right before it runs, against what its paths resolve to then (an earlier operation may have moved or
// swapped a folder or a link), and runs on those resolved paths. At the first one that needs the Allow the batch
// stops: the answer tells what already ran, and its `waiting_arguments` hold the operations left, resolved as they
// are now, for the user to allow.
ToolOutcome run_file_ops(std::vector<FileOp> const& ops, FileOpsRun const& run);

// True when the call must wait for the user's Allow: some operation of mkdir, move or rename touches a place
// outside `roots` (the user folders and disks) — judged by what the operation will touch: its `path` or `dest`
// resolved whole when it exists (a link leads where it points), else by its canonical parent folder; a moved or
// renamed item lying strictly below a root — or names anything whose component, or new name, begins with ".". A call
// that cannot run at all (unreadable arguments, too many operations) does not wait: it is refused.
bool file_ops_needs_confirm(std::string_view arguments, std::vector<std::filesystem::path> const& roots);

// The arguments shown to the user while a batch waits, and run after the Allow: each `path` and `dest` replaced by
// what it resolves to now (links followed, the parent folder made canonical for an item not there yet); a path that
// cannot be resolved stays as written.
Result<std::string> file_ops_resolved_arguments(std::string_view arguments);
std::string file_ops_arguments_json(std::vector<FileOp> const& ops);

inline constexpr std::size_t READ_FILE_KEEP_CHARS = 8000;

// How `read_text_file` takes its path.
enum class ReadFilePath {
    // As typed ("~" expanded, links followed).
    AsTyped,
    // Exactly the file named: a link at the last component is refused, and the file opened must be the one the
    // path names once resolved (a link swapped into a folder of it after the user allowed the read is caught).
    Exact,
};

// The answer of `read_file` for a path: only a regular file is read, in bounded chunks, its UTF-8 checked and its
// characters counted as it goes, keeping the first 8000 characters only.
ToolOutcome read_text_file(std::string_view path, ReadFilePath how = ReadFilePath::AsTyped);

// What a `read_file` or `open_path` call will act on, for the user to allow: the arguments with `path` replaced by
// the item it resolves to now (every link, "." and ".." resolved), or by the path as written made absolute when
// there is no such item; the argument readers' refusal for arguments without a usable `path`.
Result<std::string> resolved_path_arguments(std::string_view arguments);

} // namespace Quill
