/*
 * Acts on the file behind an asset row: opens or reveals it, copies it into a folder, or puts
 * several on the clipboard. Each function loads its rows with asset_load first, and a row that
 * cannot be loaded ends the call before the opener, the folder or the clipboard is used. Failures
 * carry a message that can be shown as it is.
 */
#include "assets/FileActions.h"

#include "assets/Store.h"
#include "common/UserPath.h"
#include "docs/Open.h"
#include "workbench/files/FileSystem.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

DbResult<void> asset_open_file(Connection const& connection, Platform::Opener& opener, std::int64_t id, bool reveal)
{
    auto asset = TRY(asset_load(connection, id));
    return reveal_in_finder(opener, asset.path, reveal);
}

DbResult<std::string> asset_copy_out_file(Connection const& connection, std::int64_t id, fs::path const& destination)
{
    auto asset = TRY(asset_load(connection, id));
    fs::path source(asset.path);
    auto resolved = real_path(source);
    if (!resolved)
        return std::unexpected(Error::message(fmt::format("「{}」的文件已经不在了，没法复制", asset.title)));
    // A folder or a device behind the asset's path is not one file to copy.
    if (auto info = stat_path(*resolved); !info || !S_ISREG(info->st_mode))
        return std::unexpected(Error::message(fmt::format("「{}」不是普通文件，没法复制", asset.title)));
    if (!is_folder(destination))
        return std::unexpected(Error::message(fmt::format("目标不是文件夹：{}", path_text(destination))));
    // The resolved file is what gets copied, but the copy is named after the asset's own path: a
    // link `a.png` to `b.png` gives the content of `b.png` under a name made from `a.png`.
    auto name = path_text(source.filename());
    if (name.empty())
        return std::unexpected(Error::message(fmt::format("这个路径没有文件名：{}", asset.path)));
    // Created exclusively under a free name: a file of that name, or a second copy racing this one, is never
    // overwritten.
    auto target = TRY(asset_place_file(*resolved, destination, name, true));
    auto source_info = stat_path(*resolved);
    auto target_info = stat_path(target);
    if (!source_info || !target_info)
        return std::unexpected(io_error(errno));
    // With a source of 900 bytes and a target of 600, the target is deleted and the message gives
    // 600 / 900.
    if (source_info->st_size != target_info->st_size) {
        ::unlink(target.c_str());
        return std::unexpected(Error::message(fmt::format(
            "复制「{}」没写全（{} / {} 字节），已删掉半成品", name, target_info->st_size, source_info->st_size)));
    }
    return path_text(target);
}

DbResult<std::int64_t> asset_copy_files_to_clipboard(
    Connection const& connection, Platform::Clipboard& clipboard, std::vector<std::int64_t> const& ids)
{
    if (ids.empty())
        return std::unexpected(Error::message("没有选中任何素材"));
    std::vector<fs::path> files;
    for (auto id : ids) {
        auto asset = TRY(asset_load(connection, id));
        if (!asset.missing)
            files.emplace_back(asset.path);
    }
    if (files.empty())
        return std::unexpected(Error::message("选中的素材文件都不在了，没法复制"));
    // The cut comes after the missing files are skipped: 230 ids with 40 missing give 190 files
    // and lose none, 230 present ones give 200. An id listed twice takes two places.
    if (files.size() > ASSET_CLIPBOARD_LIMIT)
        files.resize(ASSET_CLIPBOARD_LIMIT);
    if (!clipboard.set_files(files))
        return std::unexpected(Error::message("写剪贴板失败：系统拒绝了这次写入"));
    return static_cast<std::int64_t>(files.size());
}

} // namespace Quill
