#pragma once

#include "docs/Store.h"
#include "storage/Database.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Every document has a plain Markdown copy on disk, below the product folder of the user's Documents folder, so
// other programs can open it. The copy holds exactly the body's bytes; it is derived from the row, rewritten when it
// no longer matches and never read back. Its path is always recomputed from the document, so titles, folders and
// uids (synced rows carry any text) are made into harmless names here: every copy lands inside the root under
// non-empty components of at most 255 bytes.

inline constexpr std::size_t FILE_NAME_MAX_CHARS = 80;
// Linux refuses names over 255 bytes; 240 leaves room for "-", the short id and ".md".
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 240;
inline constexpr char const* UNFILED_FOLDER = "未分区";

// The product folder "velmorune" in the user's Documents folder (the XDG user folder, else $HOME/Documents).
// Computed afresh each time; nothing is created. Never fails.
std::filesystem::path user_docs_root();

// Where earlier builds kept copies: "docs" beside the database file; none when that path has no parent.
std::optional<std::filesystem::path> legacy_docs_mirror_dir(DbHandle const& handle);

// A title or folder as a file name: trimmed; the characters `forbidden_in_file_name` refuses become
// "-"; at most 80 characters and 240 bytes; trimmed again and stripped of leading dots; "无标题文档" when nothing is
// left. Valid UTF-8 whatever the input.
std::string clean_file_name(std::string_view text);

// "<cleaned folder or 未分区>/<cleaned display title>-<short id>.md"; the short id is the first 8 ASCII letters and
// digits of the uid after "doc:", or "doc".
std::filesystem::path mirror_relative_path(DocumentRecord const& document);

// Writes the document's copy below `root` unless the file there already holds exactly the body; creates missing
// folders. Answers the copy's full path.
DbResult<std::filesystem::path> sync_mirror_file(std::filesystem::path const& root, DocumentRecord const& document);

// sync_mirror_file for `current`, then removes the copy of `previous` when its path differs (a title or folder
// change). A copy already gone is no failure.
DbResult<std::filesystem::path> write_document_mirror(
    std::filesystem::path const& root, std::optional<DocumentRecord> const& previous, DocumentRecord const& current);

// Removes one copy. A path with a ".." component, or one that does not lie below `root` after lexical
// normalisation, is refused ("拒绝删除镜像目录之外的路径：{}") and nothing is touched. True when a file was removed,
// false when there was none.
DbResult<bool> remove_mirror_file(std::filesystem::path const& root, std::filesystem::path const& path);

// What the start-up reconciliation of the copies did.
struct MirrorReconcile {
    std::size_t written { 0 };
    std::size_t removed { 0 };
    std::size_t failed { 0 };
};

// Brings every copy below `root` in line with the rows after a crash between a save and its copy: each live
// document's copy is written when missing or stale, and a copy named for a document (its "-<short id>.md" ending)
// that no longer matches it (an earlier title or folder, or a trashed document) is removed. Files of other names are
// never touched. Bodies are read one row at a time.
DbResult<MirrorReconcile> reconcile_document_mirrors(Connection const& connection, std::filesystem::path const& root);

// The copy below user_docs_root, written when missing or stale: its path as text, or the error's display text.
Result<std::string> ensure_document_mirror(DocumentRecord const& document);

} // namespace Quill
