#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "platform/Clipboard.h"
#include "platform/FileDialog.h"
#include "platform/Opener.h"
#include "platform/ScreenCapture.h"
#include "platform/Shell.h"
#include "platform/TextRecognizer.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// ---- Hot key text ----

// "CmdOrControl+Shift+A" → the shortcut: "+"-joined tokens in any case, modifiers (Shift; Alt or Option; Ctrl or
// Control; Cmd, Command or Super; CmdOrCtrl and its spellings, which are Control here) and exactly one key: A–Z,
// 0–9, F1–F24, named keys, keypad keys and punctuation, as X key names. The error says what is wrong.
Result<Platform::Shortcut> parse_accelerator(std::string_view text);
// Escape without modifiers.
Platform::Shortcut escape_shortcut();

// ---- Settings (shot.json in the account configuration folder) ----

struct ShotSettings {
    bool enabled { true };
    std::optional<std::string> hotkey { "CmdOrControl+Shift+A" };
    bool hide_self { false };
    bool operator==(ShotSettings const&) const = default;
};

// The strict reading of the file's text: one object; `enabled` boolean and required; `hotkey` a string or null
// (missing: none); `hideSelf` boolean (missing: false); other keys ignored; repeated keys and trailing text refused.
Result<ShotSettings> parse_shot_settings(std::string_view text);
// Pretty JSON, two-space indentation, keys `enabled`, `hotkey`, `hideSelf` in this order.
std::string serialize_shot_settings(ShotSettings const& settings);
Result<std::filesystem::path> shot_settings_path(Platform::PathResolver const& paths);
// The stored settings, or the defaults (with a "[shot]" line on standard error for a lookup failure or a corrupt
// file). Never fails.
ShotSettings load_shot_settings(Platform::PathResolver const& paths);
// Writes shot.json through shot.json.tmp and a rename.
Result<void> store_shot_settings(Platform::PathResolver const& paths, ShotSettings const& settings);

// Registers a global shortcut whose presses go to the shell's shortcut handling (on the main thread).
Result<void> register_global_shortcut(App& app, Platform::Shortcut const& shortcut);
// Makes the application's global shortcuts match the settings: all unregistered, Esc again while a recording runs,
// then the hot key when enabled.
Result<void> apply_shot_hotkey(App& app, ShotSettings const& settings);
Result<void> shot_settings_save(
    App& app, bool enabled, std::optional<std::string> hotkey, std::optional<bool> hide_self);
void bind_shot_hotkey_at_start(App& app);

// ---- Recording stop ----

Result<void> record_stop(App& app);
// What the shell's record_stop_from_tray runs (the tray item, the exit and Esc): nothing unless a recording is
// active; else record_stop, traced, and `shot://record-stop` once the signal went out. True when it went out.
bool record_stop_and_announce(App& app);
void record_esc_bind(App& app);
void record_esc_unbind(App& app);

// ---- Interactive screenshot ----

// The screenshot feature's own process-wide state.
struct ShotState {
    std::mutex lock;
    // Embedded views of the main window hidden after captures, in the order they were hidden.
    std::vector<std::string> hidden_embed_labels;
    // How long the main window gets to disappear before the capture tool starts.
    std::chrono::milliseconds hide_pause { 240 };
};

struct HiddenMainWindow {
    bool hid { false };
};

// Runs the capture tool interactively: the base64 PNG, nothing when no image was taken (cancelled, failed, another
// capture running), or the failure text.
Result<std::optional<std::string>> shot_capture_run(App& app);
// A fixed region of the screen, the same way: the base64 PNG, nothing when the tool failed, or the failure text.
Result<std::optional<std::string>> capture_region_base64(
    Platform::ScreenCapture& capture, Platform::CaptureRegion const& region);
HiddenMainWindow hide_main_for_capture(App& app);
void restore_main_window(App& app, HiddenMainWindow hidden);
void set_embeds_visible(App& app, std::vector<std::string> const& labels, bool visible);
void on_shortcut_pressed(App& app, Platform::Shortcut shortcut);
Result<std::optional<std::string>> shot_capture_interactive(App& app);
void shot_restore_embeds(App& app);

// ---- Saving, copying, revealing ----

Result<std::filesystem::path> screenshot_dir(Platform::PathResolver const& paths);
Result<std::string> ensure_shot_dir(Platform::PathResolver const& paths);
Result<std::string> decode_png_base64(std::string_view text);
// The path written, or nothing when the save dialog was cancelled.
Result<std::optional<std::string>> shot_save(
    Platform::PathResolver const& paths, Platform::FileDialog* dialog, std::string_view png_base64, bool ask);
Result<void> shot_copy(Platform::Clipboard& clipboard, std::string_view png_base64);
Result<void> shot_copy_text(Platform::Clipboard& clipboard, std::string_view text);
Result<void> shot_reveal(Platform::PathResolver const& paths, Platform::Opener& opener);
Result<std::filesystem::path> last_record_path(App& app);

// ---- Text recognition ----

// One recognised line: its text, confidence and box (fractions of the image, origin at the lower-left corner).
using OcrLine = Platform::RecognizedLine;

// Reading order: rows from the top, left to right within a row. The same-row test is not transitive, so this is a
// stable insertion sort that only ever moves a line before one it compares smaller than.
void sort_reading_order(std::vector<OcrLine>& lines);
Result<std::vector<OcrLine>> shot_ocr_image(Platform::TextRecognizer& recognizer, std::string_view image_bytes);
// `[{"text":…,"confidence":…,"x":…,"y":…,"w":…,"h":…},…]`, numbers in their shortest 32-bit form, null when not
// finite.
std::string ocr_lines_json(std::vector<OcrLine> const& lines);

} // namespace Quill
