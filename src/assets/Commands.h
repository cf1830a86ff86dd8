#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <filesystem>
#include <string_view>

namespace Quill {

// asset_import, asset_pick_files, asset_pick_folder, asset_path_kind, asset_scan_folder, asset_root, asset_list,
// asset_list_in_folder, asset_folder_list, asset_get, asset_stats, asset_purge_missing, asset_move, asset_update,
// asset_archive, asset_delete, asset_new_version, asset_versions, asset_meta, asset_open, asset_copy_out and
// asset_copy_to_clipboard. Account data refuses the guest scope; the path test and the scan need no sign-in. No event
// and no sync mark: the cloud sync carries no asset table.
void register_assets_commands(CommandRegistry& registry);

// The source of an import: the typed path expanded and resolved, or "找不到这个文件：{expanded}".
ErrorOr<std::filesystem::path> asset_resolve_source(std::string_view path);

// The asset library as a feature of the application.
Feature assets_feature();

} // namespace Quill
