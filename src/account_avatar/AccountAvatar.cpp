#include "account_avatar/AccountAvatar.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "image/Image.h"
#include "lib/Runtime.h"
#include "platform/FileDialog.h"

#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

static constexpr std::uint32_t AVATAR_SIDE = 240;

std::string avatar_file_name(std::string_view user_id)
{
    std::string stem;
    if (user_id.empty())
        stem = "anon";
    for (std::size_t offset = 0; offset < user_id.size();) {
        char32_t c = next_scalar(user_id, offset);
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        stem += kept ? static_cast<char>(c) : '_';
    }
    return fmt::format("{}__{:016x}.png", stem, fnv1a_64(user_id));
}

Result<fs::path> avatars_dir(App& app, std::string_view user_id)
{
    auto folder = TRY(account_data_dir(app.paths())) / "avatars";
    // Below the data root, never through a link.
    auto own = data_root_path(app.paths(), folder);
    if (!own)
        return fail(fmt::format("建头像目录失败：{}", own.error()));
    if (auto created = confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
        return fail(fmt::format("建头像目录失败：{}", created.error().text));
    return folder / avatar_file_name(user_id);
}

static std::string path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

// Runs in the blocking pool: the dialog waits for the user, and decoding and scaling take a while.
static Result<Json> pick_and_store(std::shared_ptr<Platform::FileDialog> dialog, fs::path const& target)
{
    if (!dialog)
        return fail("打不开系统选择框：没有可用的系统文件选择框");
    auto chosen = dialog->choose_file(Platform::OpenFileOptions { "选择头像图片", true });
    if (!chosen)
        return fail(fmt::format("打不开系统选择框：{}", chosen.error()));
    if (!*chosen || (*chosen)->empty())
        return Json(nullptr);
    auto image = decode_image_file(**chosen);
    if (!image)
        return fail(fmt::format("这张图片打不开：{}", image.error()));
    if (image->width == 0 || image->height == 0)
        return fail("这张图片是空的");
    auto square = scale_lanczos3(crop_centre_square(*image), AVATAR_SIDE, AVATAR_SIDE);
    auto png = encode_png(square);
    if (!png)
        return fail(fmt::format("保存头像失败：{}", png.error()));
    // Through a temporary file and a rename: a failed save leaves the previous avatar whole. The avatars folder is
    // ours; neither it nor the file is followed through a link.
    auto file = ConfinedPath::in_root(target.parent_path(), target.filename());
    if (!file)
        return fail(fmt::format("保存头像失败：{}", file.error().text));
    if (auto written = confined_replace_file(*file, *png, {}, { .mode = 0600, .sync = true }); !written)
        return fail(fmt::format("保存头像失败：{}", written.error().text));
    return Json(path_text(target));
}

Result<Json> account_avatar_pick(App& app, std::string const& user_id)
{
    auto target = TRY(avatars_dir(app, user_id));
    auto dialog = app.state<Platform::FileDialog>();
    auto outcome = Runtime::shared().block_on([dialog, target] { return pick_and_store(dialog, target); });
    if (!outcome)
        return fail(fmt::format("选图失败：{}", outcome.error()));
    return std::move(*outcome);
}

Result<Json> account_avatar_path(App& app, std::string const& user_id)
{
    auto path = TRY(avatars_dir(app, user_id));
    std::error_code error;
    if (fs::is_regular_file(path, error))
        return Json(path_text(path));
    return Json(nullptr);
}

Result<void> account_avatar_clear(App& app, std::string const& user_id)
{
    auto path = TRY(avatars_dir(app, user_id));
    auto file = ConfinedPath::in_root(path.parent_path(), path.filename());
    if (!file)
        return fail(fmt::format("删除头像失败：{}", error_excerpt(file.error().text)));
    if (auto removed = confined_remove_file(*file); !removed)
        return fail(fmt::format("删除头像失败：{}", error_excerpt(removed.error().text)));
    return {};
}

void register_account_avatar_commands(CommandRegistry& registry)
{
    registry.add_async("account_avatar_pick", { "userId" },
        [](App& app, std::string user_id) { return account_avatar_pick(app, user_id); });
    registry.add_sync("account_avatar_path", { "userId" },
        [](App& app, std::string user_id) { return account_avatar_path(app, user_id); });
    registry.add_sync("account_avatar_clear", { "userId" },
        [](App& app, std::string user_id) { return account_avatar_clear(app, user_id); });
}

Feature account_avatar_feature()
{
    return { .name = "account_avatar", .register_commands = register_account_avatar_commands };
}

} // namespace Quill
