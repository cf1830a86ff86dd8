#pragma once

#include "common/Confined.h"
#include "common/Result.h"
#include "image/Image.h"
#include "lib/App.h"
#include "platform/Clipboard.h"
#include "platform/FileDialog.h"
#include "platform/Opener.h"
#include "platform/ScreenCapture.h"
#include "platform/Shell.h"
#include "platform/TextRecognizer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // What the recorder records sound from when asked: the sound server's default source. Tests put a silent
    // generated source here, as they have no sound server.
    std::vector<std::string> record_audio_input { "-f", "pulse", "-i", "default" };
    // The clock recordings are timed by (the one-second rule of a recorder that ends by itself), and the one the
    // capsule's title counts by.
    std::function<std::chrono::steady_clock::time_point()> record_clock { [] {
        return std::chrono::steady_clock::now();
    } };
    std::function<std::chrono::steady_clock::time_point()> capsule_clock { [] {
        return std::chrono::steady_clock::now();
    } };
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
// The screenshot folder, created where missing, as a confined path below its trusted parent: "截图" and the scope's
// folder are ours, and neither they nor anything below them is followed through a link.
Result<ConfinedPath> confined_shot_folder(Platform::PathResolver const& paths);
Result<std::string> decode_png_base64(std::string_view text);
// The path written, or nothing when the save dialog was cancelled.
Result<std::optional<std::string>> shot_save(
    Platform::PathResolver const& paths, Platform::FileDialog* dialog, std::string_view png_base64, bool ask);
Result<void> shot_copy(Platform::Clipboard& clipboard, std::string_view png_base64);
Result<void> shot_copy_text(Platform::Clipboard& clipboard, std::string_view text);
Result<void> shot_reveal(Platform::PathResolver const& paths, Platform::Opener& opener);
Result<std::filesystem::path> last_record_path(App& app);
// "%Y%m%d-%H%M%S" of the local time now.
std::string local_stamp();
// The first of "<stem>.<extension>", "<stem>-2.<extension>", … that names nothing in the folder (not even a dangling
// link).
std::string free_numbered_name(
    std::filesystem::path const& folder, std::string const& stem, std::string_view extension);

// ---- Screen recording ----

// x, y, w, h in points from the top-left of the main screen.
struct RectF {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    bool finite() const;
    bool operator==(RectF const&) const = default;
};

// Four comma-separated numbers, each trimmed of white space: the rectangle, or nothing for any other count or a
// piece that is no number. "nan" and "inf" are numbers here; callers that place windows check `finite`.
std::optional<RectF> parse_rect_text(std::string_view text);

struct RecordScope {
    enum class Kind {
        Full,
        Region,
        Window,
    };
    Kind kind { Kind::Full };
    // The region text of a Region scope.
    std::string region {};
    bool operator==(RecordScope const&) const = default;
};
// From the command's `mode` and `region`: "region" or "window" with a region text records that region; "window"
// without one asks for a window; anything else records the whole screen.
RecordScope record_scope(std::optional<std::string> const& mode, std::optional<std::string> const& region);
// "Full", "Window" or Region("…") for the trace.
std::string record_scope_text(RecordScope const& scope);
// The rectangle in points scaled to device pixels: fails (with the reason) unless the numbers are finite, the size
// is at least 2 × 2 pixels and every figure fits 32 bits.
Result<Platform::CaptureRegion> region_pixels(RectF const& rectangle, double scale);

// What the recorder is started with.
struct RecorderRequest {
    // The X display ("…" of DISPLAY).
    std::string display;
    Platform::CaptureRegion area;
    bool draw_mouse { true };
    // The input arguments of the sound source; empty: no sound.
    std::vector<std::string> audio_input {};
    std::filesystem::path file;
};
// The part of a rectangle in device pixels that lies on the screens (the box around every monitor); none when less
// than 2 × 2 pixels of it do.
std::optional<Platform::CaptureRegion> clip_to_screens(
    Platform::CaptureRegion const& area, std::vector<Platform::MonitorInfo> const& monitors);

// ffmpeg's argument vector: an x11grab of the area at 30 frames a second, the sound source, even-sized H.264 in
// yuv420p, errors only on standard error, nothing read from standard input. It writes over the output file, which
// the recording has reserved (created empty) for it.
std::vector<std::string> recorder_arguments(RecorderRequest const& request);

struct RecordOptions {
    bool audio { false };
    bool clicks { false };
    bool draw_mouse { true };
    std::optional<std::string> region {};
    std::optional<std::string> mode {};
    std::optional<std::string> avoid {};
};

// The recording command: the kept movie's path, nothing when there is nothing to keep or report, or the failure.
Result<std::optional<std::string>> shot_record_interactive(App& app, RecordOptions const& options);
// The blocking part: claims the recording, starts the recorder, waits and judges what it left. `file` is the movie
// reserved in the screenshot folder and `movie_fd` its open descriptor: the recorder writes through that, never the
// name.
Result<std::optional<std::string>> shot_record_run(
    App& app, std::filesystem::path const& file, RecordOptions const& options, int movie_fd = -1);
// Clears the claim; the previous stop request (false when the state is missing).
bool record_state_release(App& app);
void record_set_last(App& app, std::filesystem::path const& path);
Result<void> shot_open_last_record(App& app, Platform::Opener& opener);
Result<void> shot_reveal_last_record(App& app, Platform::Opener& opener);

// ---- Recording controls: the tray capsule, the floating bar, the area frame ----

inline constexpr char const* CAPSULE_ID = "shot:rec-capsule";
inline constexpr char const* CAPSULE_STOP_ID = "shot:rec-capsule-stop";
inline constexpr char const* CAPSULE_SHOW_ID = "shot:rec-capsule-show";
inline constexpr char const* RECORD_BAR_LABEL = "recording";
inline constexpr char const* RECORD_FRAME_LABEL = "record-frame";

// The ticker runs while this is set and its generation is the newest.
extern std::atomic<bool> CAPSULE_TICKING;
extern std::atomic<std::uint64_t> CAPSULE_GENERATION;

// The capsule's 18 × 18 red dot with a soft edge (RGBA).
Image capsule_icon();
// "录制中 mm:ss" (minutes not capped).
std::string capsule_title(std::chrono::seconds elapsed);
void capsule_show(App& app, std::optional<std::string> const& avoid);
void capsule_remove(App& app);
void capsule_ticker_start(App& app);
// Posts the title every 500 ms until retired; returns once its generation is no longer the newest or ticking ends.
void capsule_tick_loop(App& app, std::uint64_t generation);
void capsule_set_title(App& app, std::string const& title);
// A click on the capsule that a host reports (AppIndicator reports none).
void capsule_on_click(App& app);
void capsule_on_menu(App& app, std::string const& id);

struct BarPosition {
    double x { 0 };
    double y { 0 };
    // The placement's trace line.
    std::string trace;
};
// The floating bar's top-left corner in points: top centre of the work area of the monitor under the avoided
// rectangle (else under the pointer, else the primary), moved clear of the rectangle where it fits.
BarPosition place_record_bar(std::vector<Platform::MonitorInfo> const& monitors,
    std::optional<Platform::PhysicalPosition> cursor, std::optional<std::string> const& avoid);
BarPosition place_record_bar(App& app, std::optional<std::string> const& avoid);
void record_bar_open(App& app, BarPosition const& corner);
void record_bar_close(App& app);
void record_frame_open(App& app, RectF const& rectangle);
void record_frame_close(App& app);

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
