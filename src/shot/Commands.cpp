#include "shot/Commands.h"

#include "common/Crypto.h"
#include "common/Error.h"
#include "image/Image.h"
#include "lib/AppSetup.h"
#include "lib/Capture.h"
#include "lib/Runtime.h"
#include "lib/States.h"
#include "shot/RecordPick.h"
#include "shot/Shot.h"

#include <fmt/format.h>

namespace Quill {

static void register_capture_commands(CommandRegistry& registry)
{
    registry.add_async("shot_capture_interactive", {}, [](App& app) { return shot_capture_interactive(app); });
    registry.add_sync("shot_restore_embeds", {}, [](App& app) -> Result<void> {
        shot_restore_embeds(app);
        return {};
    });
    registry.add_sync("shot_session_begin", {}, []() -> Result<void> {
        set_annotation_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(120));
        return {};
    });
    registry.add_sync("shot_session_end", {}, []() -> Result<void> {
        set_annotation_deadline(std::nullopt);
        return {};
    });
}

static void register_settings_commands(CommandRegistry& registry)
{
    registry.add_sync("shot_settings_get", {}, [](App& app) -> Result<Json> {
        auto settings = load_shot_settings(app.paths());
        auto folder = TRY(ensure_shot_dir(app.paths()));
        Json answer = Json::object();
        answer["enabled"] = settings.enabled;
        answer["hotkey"] = settings.hotkey;
        answer["hideSelf"] = settings.hide_self;
        answer["dir"] = folder;
        return answer;
    });
    registry.add_async("shot_settings_save", { "enabled", "hotkey", "hideSelf" },
        [](bool enabled, std::optional<std::string> hotkey, std::optional<bool> hide_self, App& app) {
            return shot_settings_save(app, enabled, std::move(hotkey), hide_self);
        });
}

static void register_output_commands(CommandRegistry& registry)
{
    registry.add_async("shot_save", { "pngBase64", "ask" },
        [](std::string png_base64, std::optional<bool> ask, App& app) -> Result<std::optional<std::string>> {
            auto dialog = app.state<Platform::FileDialog>();
            auto saved = Runtime::shared().block_on(
                [&] { return shot_save(app.paths(), dialog.get(), png_base64, ask.value_or(false)); });
            if (!saved)
                return fail(ui_error_string(
                    "shot.save.failed", { saved.error() }, fmt::format("保存截图失败：{}", saved.error())));
            return std::move(*saved);
        });
    registry.add_sync("shot_copy", { "pngBase64", "clipboard" },
        [](std::string png_base64, State<Platform::Clipboard> clipboard) { return shot_copy(*clipboard, png_base64); });
    registry.add_sync("shot_copy_text", { "text", "clipboard" },
        [](std::string text, State<Platform::Clipboard> clipboard) { return shot_copy_text(*clipboard, text); });
    registry.add_sync("shot_reveal", { "opener" },
        [](State<Platform::Opener> opener, App& app) { return shot_reveal(app.paths(), *opener); });
    registry.add_sync("shot_dir", {}, [](App& app) { return ensure_shot_dir(app.paths()); });
}

// On X11 every client may read the screen: nothing to ask, no settings pane, nothing to reset.
static void register_permission_commands(CommandRegistry& registry)
{
    registry.add_sync("shot_permission", {}, []() -> Result<bool> { return true; });
    registry.add_sync("shot_request_permission", {}, []() -> Result<bool> { return true; });
    registry.add_sync("shot_open_permission_settings", {}, []() -> Result<void> { return {}; });
    registry.add_sync("shot_reset_permission", {}, []() -> Result<void> { return {}; });
}

static void register_ocr_commands(CommandRegistry& registry)
{
    registry.add_async("shot_ocr", { "pngBase64", "recognizer" },
        [](std::string png_base64, State<Platform::TextRecognizer> recognizer) -> Result<JsonText> {
            auto bytes = base64_decode_strict(png_base64);
            if (!bytes)
                return fail(fmt::format("这张图的编码不是合法的 base64：{}", bytes.error()));
            auto lines = Runtime::shared().block_on([&] { return shot_ocr_image(*recognizer, *bytes); });
            if (!lines)
                return fail(fmt::format("识别任务没能完成：{}", lines.error()));
            auto const& recognized = *lines;
            if (!recognized)
                return fail(recognized.error());
            return JsonText { ocr_lines_json(*recognized) };
        });
}

static void register_recording_commands(CommandRegistry& registry)
{
    registry.add_async("shot_record_interactive", { "audio", "clicks", "drawMouse", "region", "mode", "avoid" },
        [](bool audio, std::optional<bool> clicks, std::optional<bool> draw_mouse, std::optional<std::string> region,
            std::optional<std::string> mode, std::optional<std::string> avoid, App& app) {
            return shot_record_interactive(app,
                { .audio = audio,
                    .clicks = clicks.value_or(false),
                    .draw_mouse = draw_mouse.value_or(true),
                    .region = std::move(region),
                    .mode = std::move(mode),
                    .avoid = std::move(avoid) });
        });
    registry.add_sync("shot_record_cancel", {}, [](App& app) { return record_stop(app); });
    registry.add_sync("shot_record_ready", {}, []() -> Result<bool> { return true; });
    registry.add_sync("shot_open_last_record", { "opener" },
        [](State<Platform::Opener> opener, App& app) { return shot_open_last_record(app, *opener); });
    registry.add_sync("shot_reveal_last_record", { "opener" },
        [](State<Platform::Opener> opener, App& app) { return shot_reveal_last_record(app, *opener); });
}

void register_shot_commands(CommandRegistry& registry)
{
    register_recording_commands(registry);
    register_capture_commands(registry);
    register_settings_commands(registry);
    register_output_commands(registry);
    register_permission_commands(registry);
    register_ocr_commands(registry);
    register_pick_commands(registry);
}

void register_shot_states(App& app)
{
    app.manage(std::make_shared<ShotState>());
    register_pick_states(app);
    app.manage<Platform::ScreenCapture>(std::make_shared<Platform::MaimCapture>());
    app.manage<Platform::TextRecognizer>(std::make_shared<Platform::TesseractRecognizer>());
    if (auto recording = app.state<Recording>()) {
        std::lock_guard lock(recording->lock);
        recording->stop_from_tray = [&app] { return record_stop_and_announce(app); };
    }
    set_image_text_reader(
        [recognizer = app.state<Platform::TextRecognizer>()](std::string_view png) -> Result<std::vector<std::string>> {
            auto lines = TRY(shot_ocr_image(*recognizer, png));
            std::vector<std::string> texts;
            for (auto& line : lines)
                texts.push_back(std::move(line.text));
            return texts;
        });
}

Feature shot_feature()
{
    return Feature {
        .name = "shot",
        .register_commands = register_shot_commands,
        .register_states = register_shot_states,
        .start_normal_mode
        = [](App& app) { spawn_or_abort("shot-hotkey", [&app] { bind_shot_hotkey_at_start(app); }); },
        .shortcut_pressed = on_shortcut_pressed,
        // A recording still running when the application quits is told to finish its movie.
        .on_exit = [](App& app) { (void)record_stop_from_tray(app); },
    };
}

} // namespace Quill
