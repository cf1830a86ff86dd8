#pragma once

#include "platform/Clipboard.h"
#include "platform/Opener.h"
#include "storage/Database.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quill {

// The most files one clipboard copy places.
inline constexpr std::size_t ASSET_CLIPBOARD_LIMIT = 200;

// Opens the asset's file with its default application, or shows it in the file manager.
DbResult<void> asset_open_file(Connection const& connection, Platform::Opener& opener, std::int64_t id, bool reveal);

// Copies the asset's file into `destination` (an existing folder, already resolved) under a free name, never over
// a file; a copy whose length differs from the source's is removed. The copy's path as text.
DbResult<std::string> asset_copy_out_file(
    Connection const& connection, std::int64_t id, std::filesystem::path const& destination);

// Puts the files of the assets on the clipboard in the order of `ids` (missing files skipped, the first 200 kept);
// an id without a row fails before the clipboard is touched. The number of files placed.
DbResult<std::int64_t> asset_copy_files_to_clipboard(
    Connection const& connection, Platform::Clipboard& clipboard, std::vector<std::int64_t> const& ids);

} // namespace Quill
