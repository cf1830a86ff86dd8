#include "shot/Shot.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "lib/Capture.h"
#include "lib/OnMain.h"
#include "lib/States.h"

#include <fmt/format.h>
#include <iostream>

namespace Quill {

// shot.json is a few dozen bytes; anything far larger is no settings file of ours.
static constexpr std::uint64_t SETTINGS_FILE_LIMIT = 64 * 1024;

Result<ShotSettings> parse_shot_settings(std::string_view text)
{
    auto json = TRY(parse_json_strict(text));
    if (!json.is_object())
        return fail(fmt::format("not a JSON object but {}", json_type_name(json)));
    ShotSettings settings;
    auto enabled = json.find("enabled");
    if (enabled == json.end())
        return fail("`enabled` is missing");
    if (!enabled->is_boolean())
        return fail(fmt::format("`enabled` is {}, not a boolean", json_type_name(*enabled)));
    settings.enabled = enabled->get<bool>();
    settings.hotkey.reset();
    if (auto hotkey = json.find("hotkey"); hotkey != json.end() && !hotkey->is_null()) {
        if (!hotkey->is_string())
            return fail(fmt::format("`hotkey` is {}, not a string", json_type_name(*hotkey)));
        settings.hotkey = hotkey->get<std::string>();
    }
    settings.hide_self = false;
    if (auto hide = json.find("hideSelf"); hide != json.end()) {
        if (!hide->is_boolean())
            return fail(fmt::format("`hideSelf` is {}, not a boolean", json_type_name(*hide)));
        settings.hide_self = hide->get<bool>();
    }
    return settings;
}

std::string serialize_shot_settings(ShotSettings const& settings)
{
    Json json = Json::object();
    json["enabled"] = settings.enabled;
    json["hotkey"] = settings.hotkey;
    json["hideSelf"] = settings.hide_self;
    return json_pretty(json);
}

Result<std::filesystem::path> shot_settings_path(Platform::PathResolver const& paths)
{
    return TRY(account_config_dir(paths)) / "shot.json";
}

ShotSettings load_shot_settings(Platform::PathResolver const& paths)
{
    auto path = shot_settings_path(paths);
    if (!path) {
        std::cerr << fmt::format("[shot] 定位设置文件失败，使用默认设置：{}\n", path.error());
        return {};
    }
    auto text = confined_read_own_file(*path, SETTINGS_FILE_LIMIT);
    if (!text) {
        // A file too large to be ours is as corrupt as a broken one; a missing or unreadable one means defaults.
        if (std::filesystem::is_regular_file(*path))
            std::cerr << fmt::format(
                "[shot] 设置文件损坏（{}），使用默认设置：{}\n", path->string(), text.error().text);
        return {};
    }
    if (trim_white_space(*text).empty())
        return {};
    auto settings = parse_shot_settings(*text);
    if (!settings) {
        std::cerr << fmt::format("[shot] 设置文件损坏（{}），使用默认设置：{}\n", path->string(), settings.error());
        return {};
    }
    return *settings;
}

Result<void> store_shot_settings(Platform::PathResolver const& paths, ShotSettings const& settings)
{
    auto path = TRY(shot_settings_path(paths));
    auto text = serialize_shot_settings(settings);
    // What the next load would refuse as corrupt is refused here, by the same limit: never written.
    if (text.size() > SETTINGS_FILE_LIMIT)
        return fail(fmt::format("写入失败：文件超过 {}", size_limit_phrase(SETTINGS_FILE_LIMIT)));
    // Before any account exists the scope's folder is the configuration folder itself, which may not exist yet. It
    // and the file in it are reached without following a link; the new text replaces the old through a rename.
    auto file = ConfinedPath::in_root(path.parent_path(), path.filename());
    if (!file)
        return fail(fmt::format("写入失败：{}", file.error().text));
    if (auto made = confined_create_folders(*file->parent(), { .folder_mode = 0700, .exact_folder_mode = true }); !made)
        return fail(fmt::format("写入失败：{}", made.error().text));
    if (auto written = confined_replace_file(*file, text); !written)
        return fail(fmt::format("保存失败：{}", written.error().text));
    return {};
}

static void on_registered_press(App& app, Platform::Shortcut shortcut)
{
    if (auto presses = app.state<ShortcutPresses>(); presses && presses->on_press)
        presses->on_press(std::move(shortcut));
}

Result<void> register_global_shortcut(App& app, Platform::Shortcut const& shortcut)
{
    return on_main(app, [&]() -> Result<void> {
        return app.shell()->register_shortcut(
            shortcut, [&app](Platform::Shortcut pressed) { on_registered_press(app, std::move(pressed)); });
    });
}

Result<void> apply_shot_hotkey(App& app, ShotSettings const& settings)
{
    auto unbound = on_main(app, [&]() -> Result<void> { return app.shell()->unregister_all_shortcuts(); });
    if (!unbound)
        return fail(fmt::format("解绑旧的截图快捷键失败：{}", unbound.error()));
    if (auto recording = app.state<Recording>()) {
        bool active = false;
        {
            std::lock_guard lock(recording->lock);
            active = recording->active;
        }
        if (active)
            record_esc_bind(app);
    }
    if (!settings.enabled || !settings.hotkey)
        return {};
    auto text = std::string(trim_white_space(*settings.hotkey));
    if (text.empty())
        return {};
    auto shortcut = parse_accelerator(text);
    if (!shortcut)
        return fail(fmt::format("快捷键「{}」看不懂：{}", text, shortcut.error()));
    auto registered = register_global_shortcut(app, *shortcut);
    if (!registered)
        return fail(
            fmt::format("注册快捷键「{}」失败——可能已被别的应用占用，换一个组合再试（{}）", text, registered.error()));
    return {};
}

Result<void> shot_settings_save(
    App& app, bool enabled, std::optional<std::string> hotkey, std::optional<bool> hide_self)
{
    ShotSettings settings;
    settings.enabled = enabled;
    settings.hotkey.reset();
    if (hotkey) {
        auto trimmed = trim_white_space(*hotkey);
        if (!trimmed.empty())
            settings.hotkey = std::string(trimmed);
    }
    settings.hide_self = hide_self ? *hide_self : load_shot_settings(app.paths()).hide_self;
    if (auto applied = apply_shot_hotkey(app, settings); !applied) {
        (void)apply_shot_hotkey(app, load_shot_settings(app.paths()));
        return applied;
    }
    TRY(store_shot_settings(app.paths(), settings));
    if (settings.enabled)
        TRY(ensure_shot_dir(app.paths()));
    return {};
}

void bind_shot_hotkey_at_start(App& app)
{
    if (auto bound = apply_shot_hotkey(app, load_shot_settings(app.paths())); !bound)
        std::cerr << fmt::format("[shot] 全局截图快捷键没绑上：{}\n", bound.error());
}

} // namespace Quill
