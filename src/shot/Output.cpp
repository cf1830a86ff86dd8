#include "shot/Shot.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "lib/States.h"

#include <ctime>
#include <fmt/format.h>

namespace Quill {

Result<std::filesystem::path> screenshot_dir(Platform::PathResolver const& paths)
{
    auto base = Platform::user_pictures_base(paths);
    if (!base)
        return fail(ui_error_string(
            "shot.save.noDir", { base.error() }, fmt::format("找不到可以存图的目录：{}", base.error())));
    return *base / "截图" / scope_id_or_guest();
}

// The screenshot folder below the pictures base: "截图" and the scope's folder are ours, and neither they nor
// anything below them is followed through a link.
static Result<ConfinedPath> confined_shot_dir(Platform::PathResolver const& paths)
{
    auto folder = TRY(screenshot_dir(paths));
    auto root = folder.parent_path();
    auto below = ConfinedPath::in_root(root, folder.filename());
    if (!below)
        return fail(fmt::format("建不了目录 {}：{}", folder.string(), below.error().text));
    return std::move(*below);
}

Result<ConfinedPath> confined_shot_folder(Platform::PathResolver const& paths)
{
    auto below = TRY(confined_shot_dir(paths));
    if (auto created = confined_create_folders(below); !created)
        return fail(fmt::format("建不了目录 {}：{}", below.full().string(), created.error().text));
    return below;
}

static Result<std::filesystem::path> create_shot_dir(Platform::PathResolver const& paths)
{
    return TRY(confined_shot_folder(paths)).full();
}

static std::string path_text(std::filesystem::path const& path)
{
    return utf8_lossy(path.native());
}

Result<std::string> ensure_shot_dir(Platform::PathResolver const& paths)
{
    return path_text(TRY(create_shot_dir(paths)));
}

Result<std::string> decode_png_base64(std::string_view text)
{
    auto bytes = base64_decode_strict(text);
    if (!bytes)
        return fail(ui_error_string(
            "shot.save.base64", { bytes.error() }, fmt::format("这张图的编码不是合法的 base64：{}", bytes.error())));
    return std::move(*bytes);
}

std::string local_stamp()
{
    auto now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string free_numbered_name(std::filesystem::path const& folder, std::string const& stem, std::string_view extension)
{
    std::string name = fmt::format("{}.{}", stem, extension);
    std::error_code unreadable;
    for (int number = 2; std::filesystem::exists(std::filesystem::symlink_status(folder / name, unreadable)); ++number)
        name = fmt::format("{}-{}.{}", stem, number, extension);
    return name;
}

Result<std::optional<std::string>> shot_save(
    Platform::PathResolver const& paths, Platform::FileDialog* dialog, std::string_view png_base64, bool ask)
{
    auto bytes = TRY(decode_png_base64(png_base64));
    if (bytes.empty())
        return fail(ui_error_string("shot.save.empty", {}, "这张图是空的，没有东西可存。"));
    auto folder = TRY(create_shot_dir(paths));
    auto stem = "shot-" + local_stamp();
    if (!ask) {
        // Created exclusively under the first free number, so two saves in one second both keep their image.
        auto below = TRY(confined_shot_dir(paths));
        return std::optional<std::string>(TRY(confined_create_numbered_file(below, stem, "png", bytes)));
    }
    if (!dialog)
        return fail(ui_error_string("shot.save.dialog", { "no dialog" }, "打不开保存框：no dialog"));
    auto chosen = dialog->choose_save_path(
        { .prompt = "保存截图", .default_name = free_numbered_name(folder, stem, "png"), .default_folder = folder });
    if (!chosen)
        return fail(
            ui_error_string("shot.save.dialog", { chosen.error() }, fmt::format("打不开保存框：{}", chosen.error())));
    if (!*chosen || (*chosen)->empty())
        return std::optional<std::string>();
    auto target = **chosen;
    if (!target.has_extension())
        target += ".png";
    // The dialog asked before replacing a file; the new content goes in through a rename, never through a link.
    if (auto written = replace_file(target, bytes); !written)
        return fail(fmt::format("写不进 {}：{}", path_text(target), written.error()));
    return std::optional<std::string>(path_text(target));
}

Result<void> shot_copy(Platform::Clipboard& clipboard, std::string_view png_base64)
{
    auto bytes = TRY(decode_png_base64(png_base64));
    if (bytes.empty())
        return fail(ui_error_string("shot.copy.emptyImage", {}, "这张图是空的，没有东西可复制。"));
    if (!clipboard.set_png(bytes))
        return fail(ui_error_string("shot.copy.denied", {}, "系统拒绝了这次剪贴板写入。"));
    return {};
}

Result<void> shot_copy_text(Platform::Clipboard& clipboard, std::string_view text)
{
    if (text.empty())
        return fail(ui_error_string("shot.copy.emptyText", {}, "没有可复制的文字。"));
    if (!clipboard.set_text(text))
        return fail(ui_error_string("shot.copy.denied", {}, "系统拒绝了这次剪贴板写入。"));
    return {};
}

Result<void> shot_reveal(Platform::PathResolver const& paths, Platform::Opener& opener)
{
    auto folder = TRY(create_shot_dir(paths));
    if (auto opened = opener.open_path(folder); !opened)
        return fail(fmt::format("打不开访达：{}", opened.error()));
    return {};
}

Result<std::filesystem::path> last_record_path(App& app)
{
    auto recording = app.state<Recording>();
    if (!recording)
        return fail("录屏状态没有注册（内部错误）。");
    std::optional<std::filesystem::path> last;
    {
        std::lock_guard lock(recording->lock);
        last = recording->last_file;
    }
    if (!last)
        return fail("这个会话里还没有录过屏。");
    std::error_code error;
    (void)std::filesystem::status(*last, error);
    if (error)
        return fail(ui_error_string("shot.file.gone", {}, "那个文件已经不在了（可能被移走或删除了）。"));
    return *last;
}

} // namespace Quill
