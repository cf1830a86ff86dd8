#include "workspaces/JsonStore.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"

#include <system_error>

namespace Quill {

namespace fs = std::filesystem;

Result<fs::path> json_store_path(Platform::PathResolver const& paths, std::string_view name)
{
    auto folder = TRY(account_config_dir(paths));
    // Ours below the configuration home: made without following a link on the way.
    auto own = ConfinedPath::in_root(TRY(resolve_app_config_dir(paths)), folder);
    if (!own)
        return fail(fmt::format("创建账号配置目录失败：{}", own.error().text));
    if (auto created = confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
        return fail(fmt::format("创建账号配置目录失败：{}", created.error().text));
    return folder / name;
}

Result<StoreFileText> read_store_file(fs::path const& path)
{
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::exists(status))
        return StoreFileText {};
    if (fs::is_regular_file(status)) {
        auto size = fs::file_size(path, error);
        if (!error && size > JSON_STORE_MAX_BYTES)
            return StoreFileText { StoreFileText::Kind::Damaged,
                fmt::format("文件超过 {}", size_limit_phrase(JSON_STORE_MAX_BYTES)) };
    }
    auto text = confined_read_own_file(path, JSON_STORE_MAX_BYTES);
    if (!text)
        return fail(fmt::format("读取失败：{}", text.error().text));
    if (!is_valid_utf8(*text))
        return fail("读取失败：stream did not contain valid UTF-8");
    // A JSON text never begins with a byte-order mark: such a file was not written by us.
    if (text->starts_with("\xEF\xBB\xBF"))
        return StoreFileText { StoreFileText::Kind::Damaged, "文件以字节序标记（BOM）开头，不是 JSON" };
    if (trim_white_space(*text).empty())
        return StoreFileText { StoreFileText::Kind::Blank, {} };
    return StoreFileText { StoreFileText::Kind::Text, std::move(*text) };
}

std::string json_store_text(Json const& value)
{
    return json_pretty(value);
}

Result<void> write_json_store(fs::path const& path, Json const& value)
{
    auto temporary = path.filename();
    temporary += ".tmp";
    // The store's folder is ours: neither it nor the names in it are followed through a link.
    auto target = ConfinedPath::in_root(path.parent_path(), path.filename());
    auto staged = ConfinedPath::in_root(path.parent_path(), temporary);
    if (!target || !staged)
        return fail(fmt::format("写入失败：{}", (target ? staged : target).error().text));
    // What the next load would refuse (read_store_file's limit) is refused here instead of written over the
    // person's store: a store too large to read back falls back to defaults, which the next save then writes.
    auto text = json_store_text(value);
    if (text.size() > JSON_STORE_MAX_BYTES)
        return fail(fmt::format("写入失败：文件超过 {}", size_limit_phrase(JSON_STORE_MAX_BYTES)));
    if (auto written = confined_replace_file(*staged, text); !written)
        return fail(fmt::format("写入失败：{}", written.error().text));
    if (auto renamed = confined_rename(*staged, *target, true); !renamed)
        return fail(fmt::format("保存失败：{}", renamed.error().text));
    return {};
}

Result<RecordFields> RecordFields::of(Json const& value, char const* record)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct {}", json_type_name(value), record));
    return RecordFields(value);
}

} // namespace Quill
