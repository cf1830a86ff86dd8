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

// Runs the operations in order, reporting progress before each and once at the end; no roll-back.
ToolOutcome run_file_ops(std::vector<FileOp> const& ops);

// True when the call must wait for the user's Allow: some operation of mkdir, move or rename touches a place
// outside `roots` (the user folders and disks) — judged by what the operation will touch: its `path` or `dest`
// resolved whole when it exists (a link leads where it points), else by its canonical parent folder; a moved or
// renamed item lying strictly below a root — or names anything whose component, or new name, begins with ".". A call
// that cannot run at all (unreadable arguments, too many operations) does not wait: it is refused.
bool file_ops_needs_confirm(std::string_view arguments, std::vector<std::filesystem::path> const& roots);

inline constexpr std::size_t READ_FILE_KEEP_CHARS = 8000;

// The answer of `read_file` for a path as typed: only a regular file is read, in bounded chunks, its UTF-8 checked
// and its characters counted as it goes, keeping the first 8000 characters only.
ToolOutcome read_text_file(std::string_view path);

} // namespace Quill
