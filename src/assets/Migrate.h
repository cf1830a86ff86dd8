#pragma once

#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Quill {

// Where the start-up migrations write their lines; standard error by default.
using MigrationLog = std::function<void(std::string_view line)>;

// The start-up folder migrations, run once per launch on a thread of their own: the old brand folder and the
// project folders stored under it, the library root and its kind folders (with the older double-dot folders),
// extension-less copies given their extension, kind and folder, the old document mirror, and the project zones.
// Every step decides from the disk and the database whether it has work; every failure is logged and swallowed.
void asset_store_migrate(DbHandle const& handle, MigrationLog const& log = {});

// Moves a folder tree to `target`: one rename when `target` does not exist and both lie on one file system; else
// regular files one by one (created exclusively, so nothing at the target is replaced; links and special files stay),
// then the emptied folders are removed. The number of regular files moved.
DbResult<std::int64_t> move_dir_tree(std::filesystem::path const& source, std::filesystem::path const& target);

// Removes the empty folders below `folder` (never following links); failures are ignored.
void remove_empty_dirs(std::filesystem::path const& folder);

// Points the rows whose path lies in `old_folder` (by whole components) into `new_folder` instead.
DbResult<void> asset_rewrite_paths(
    Connection const& connection, std::filesystem::path const& old_folder, std::filesystem::path const& new_folder);

// Renames the per-channel document folders below <home>/Documents from their old names to the channel's; each old
// name equals its channel's in this build, so nothing moves.
void storage_migrate_dir_names(std::filesystem::path const& home, MigrationLog const& log = {});

} // namespace Quill
