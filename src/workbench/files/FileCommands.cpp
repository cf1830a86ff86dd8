#include "workbench/files/FileCommands.h"

#include "common/System.h"
#include "common/UserPath.h"
#include "docs/Open.h"
#include "lib/Runtime.h"
#include "platform/FileDialog.h"
#include "platform/Opener.h"
#include "platform/Trash.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/Listing.h"
#include "workbench/files/TextFiles.h"

#include <memory>

namespace Quill {

// Runs file work in the blocking pool and waits for it; an abnormal end of the work answers `prefix` and the
// runtime's description.
template<typename Work>
static auto in_blocking_pool(std::string_view prefix, Work work) -> std::invoke_result_t<Work&>
{
    auto outcome = Runtime::shared().block_on(std::move(work));
    if (!outcome)
        return std::unexpected(Error::message(std::string(prefix) + outcome.error()));
    return std::move(*outcome);
}

static void register_operation_commands(CommandRegistry& registry)
{
    registry.add_async("files_mkdir", { "dir", "name" }, [](std::string dir, std::string name) {
        return in_blocking_pool("新建文件夹失败：", [&] { return files_make_dir(dir, name); });
    });
    registry.add_async("files_create_text", { "dir", "name" }, [](std::string dir, std::string name) {
        return in_blocking_pool("新建文件失败：", [&] { return files_create_empty(dir, name); });
    });
    registry.add_async("files_rename", { "path", "newName" }, [](std::string path, std::string new_name) {
        return in_blocking_pool("改名失败：", [&] { return files_rename_path(path, new_name); });
    });
    registry.add_async("files_move", { "src", "destDir", "trash" },
        [](std::string source, std::string folder, State<Platform::Trash> trash) {
            return in_blocking_pool("移动失败：", [&] { return files_move_path(source, folder, *trash); });
        });
    registry.add_async("files_copy", { "src", "destDir" }, [](std::string source, std::string folder) {
        return in_blocking_pool("复制失败：", [&] { return files_copy_into(source, folder); });
    });
    registry.add_async("files_trash", { "path", "trash" }, [](std::string path, State<Platform::Trash> trash) {
        return in_blocking_pool("删除失败：", [&] { return files_move_to_trash(path, *trash); });
    });
}

static void register_browse_commands(CommandRegistry& registry)
{
    registry.add_async("files_list", { "path", "hidden" }, [](std::string path, std::optional<bool> hidden) {
        return in_blocking_pool("读取目录失败：", [&] { return list_directory(path, hidden.value_or(false)); });
    });
    registry.add_async("files_open", { "path", "reveal", "opener" },
        [](std::string path, std::optional<bool> reveal, State<Platform::Opener> opener) {
            return in_blocking_pool(
                "打开失败：", [&] { return reveal_in_finder(*opener, path, reveal.value_or(false)); });
        });
    registry.add_sync("files_home", {}, []() -> Result<std::string> { return path_text(home_dir()); });
    registry.add_sync("files_places", {}, [](App& app) -> Result<std::vector<PlaceEntry>> {
        auto roots = app.state<VolumeRoots>();
        return files_places(app.paths(), roots ? *roots : VolumeRoots {});
    });
}

static void register_text_commands(CommandRegistry& registry)
{
    registry.add_async("files_read_text", { "path" },
        [](std::string path) { return in_blocking_pool("读取文件失败：", [&] { return files_read_text(path); }); });
    registry.add_async("files_write_text", { "path", "text", "expectedModified" },
        [](std::string path, std::string text, std::optional<std::int64_t> expected_modified) {
            return in_blocking_pool("保存失败：", [&] { return files_write_text(path, text, expected_modified); });
        });
    registry.add_async("files_pick_folder", { "mode", "lang", "dialog" },
        [](std::optional<std::string> mode, std::optional<std::string> lang, State<Platform::FileDialog> dialog) {
            return in_blocking_pool("打开选择框失败：", [&] { return files_pick_folder(*dialog, mode, lang); });
        });
}

void register_file_commands(CommandRegistry& registry)
{
    register_operation_commands(registry);
    register_browse_commands(registry);
    register_text_commands(registry);
}

void register_file_states(App& app)
{
    app.manage<Platform::Trash>(std::make_shared<Platform::GioTrash>());
    app.manage<Platform::Opener>(std::make_shared<Platform::GioOpener>());
}

} // namespace Quill
