#pragma once

#include "common/Error.h"
#include "platform/Trash.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// The file-system operations every part of the application uses to change the user's files: the file browser,
// the assistant's file tool, downloads and the bookshelf. They never overwrite and never delete; the only removal
// is moving an item into the Trash after a move had to copy it to another file system. Failures are messages
// (shown as they are) or I/O errors (the system's text). All run synchronously, in the blocking pool or the
// assistant's tool thread.

// "移动", "复制", "改名", "新建文件夹" for "move", "copy", "rename", "mkdir"; "处理" for any other word.
std::string files_op_label(std::string_view word);

// The name trimmed of white space, or why it cannot name a file: empty, "." or "..", a character
// `forbidden_in_file_name` refuses (a control character named by its number), a trailing dot, 256 bytes or more.
ErrorOr<std::string> files_check_name(std::string_view name);

// The canonical path of an existing item (the text expanded with `expand_user_path`, every link, "." and ".."
// resolved), or "这个路径已经不在了".
ErrorOr<std::filesystem::path> files_resolve_existing(std::string_view path);

// Refuses the home folder and the root as the subject of a rename or move.
ErrorOr<void> files_guard_home_root(std::filesystem::path const& canonical);

// The home folder's canonical path, or the home folder as given when it cannot be resolved.
std::filesystem::path canonical_home();

// A path in `folder` where nothing existed when tested: the name itself, else "{stem} ({n}){ext}" for n = 2 … 999,
// else "{stem}-{secs}{ext}" untested. A dangling link is something, not a free place: nothing is ever put over it.
std::filesystem::path files_free_dest_path(std::filesystem::path const& folder, std::string_view name);

// The name's stem and extension as the free-name rule splits them: at the last dot, unless that dot comes first.
struct NameParts {
    std::string_view stem;
    std::string_view extension;
};
NameParts split_file_name(std::string_view name);

// Copies a file, a link (as a link) or a folder tree to a destination that must not exist. Only regular files,
// folders and links are copied: a FIFO, socket or device ends the copy with an error naming it. A copied folder
// takes its source's permission bits once filled. The first failure ends the copy; what was copied stays.
ErrorOr<void> files_copy_tree(std::filesystem::path const& source, std::filesystem::path const& destination);

// Renames an item within its folder; the new path as text.
ErrorOr<std::string> files_rename_path(std::string_view path, std::string_view new_name);

// Moves an item into a folder under a free name; the new path as text. Across file systems the item is copied and
// the source goes to `trash`.
ErrorOr<std::string> files_move_path(
    std::string_view source, std::string_view destination_folder, Platform::Trash& trash = Platform::default_trash());

// Makes a new folder named `name` in `folder`; its path as text.
ErrorOr<std::string> files_make_dir(std::string_view folder, std::string_view name);

// Copies an item into a folder under a free name (a copy into its own folder becomes "name (2)"); the copy's path.
ErrorOr<std::string> files_copy_into(std::string_view source, std::string_view destination_folder);

// Creates an empty file named `name` in `folder`, never replacing anything; its path as text.
ErrorOr<std::string> files_create_empty(std::string_view folder, std::string_view name);

// Moves an item (never the home folder or the root) to the Trash.
ErrorOr<void> files_move_to_trash(std::string_view path, Platform::Trash& trash);

} // namespace Quill
