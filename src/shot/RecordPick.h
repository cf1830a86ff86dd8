#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "lib/States.h"
#include "platform/DesktopWindows.h"
#include "platform/ScreenCapture.h"
#include "platform/Shell.h"
#include "shot/CaptureFile.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// ---- The region and window picker ----

inline constexpr char const* PICK_WINDOW_LABEL = "record-pick";
inline constexpr char const* PICK_REGION_TITLE = "选择录制区域";
inline constexpr char const* PICK_WINDOW_TITLE = "选择录制窗口";

enum class PickMode {
    Region,
    Window,
};

// The answer of a completed pick: `rect` as handed to the capture tool for the preview, `points` the rectangle in
// global points, `png` the preview as base64.
struct PickResult {
    std::string rect;
    std::string points;
    std::string png;
    Json to_json() const;
};

// The first monitor that holds the pointer (half-open), else the primary one (the first when none is marked),
// else nothing.
std::optional<Platform::MonitorInfo> choose_pick_monitor(
    std::vector<Platform::MonitorInfo> const& monitors, std::optional<Platform::PhysicalPosition> pointer);
// The chosen monitor as the shell reports it, or the failure text.
Result<Platform::MonitorInfo> shot_pick_monitor(App& app);

// Rounds halves away from zero; beyond the signed 64-bit range saturates, not a number becomes 0.
std::int64_t round_saturating(double value);
// Rounded (as above) and clamped to 0 … 4294967295.
std::uint32_t round_clamped_u32(double value);

// A rectangle in whole numbers, with its text "X,Y,W,H".
struct WholeRect {
    std::int64_t x { 0 };
    std::int64_t y { 0 };
    std::int64_t w { 0 };
    std::int64_t h { 0 };
    std::string text() const;
    bool operator==(WholeRect const&) const = default;
};
// The picked rectangle in global points: the monitor's origin in points added, every figure rounded.
WholeRect pick_points(PickRect const& picked, Platform::MonitorInfo const& monitor);
// The same rectangle in global device pixels.
WholeRect pick_pixels(PickRect const& picked, Platform::MonitorInfo const& monitor);
// Whether a probe `probe_width` pixels wide, captured from the points rectangle, is the preview: when it is as wide as
// the points times the scale (within 2 pixels), or when it is not as wide as the points themselves (within 2).
bool probe_is_preview(std::uint32_t probe_width, double width_points, double scale, std::int64_t points_width);

// The head of a PNG file: its size, read from the first 24 bytes.
struct PngSize {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool operator==(PngSize const&) const = default;
};
enum class PngHeaderError {
    // Fewer than 24 bytes.
    Short,
    // Bytes 1 to 3 are not "PNG".
    NotPng,
};
std::expected<PngSize, PngHeaderError> read_png_header(std::string_view bytes);

// A new private file "zvk-pick-<name>-<Unix milliseconds>.png", created exclusively (a name taken fails).
Result<CaptureFile> shot_pick_temp_png(std::string_view name);
// Captures the rectangle (whole numbers "X,Y,W,H" read as device pixels by the capture tool) into the file and
// answers the size of the PNG it wrote, or the failure text.
Result<PngSize> shot_region_preview(
    Platform::ScreenCapture& capture, WholeRect const& rectangle, std::filesystem::path const& file);

// The whole pick: null when it ended without a rectangle, else the `PickResult`; or the failure text.
Result<Json> shot_pick_native(App& app, PickMode mode);
// Hands the value to the waiting pick (if any) and closes the picker window (if any); the failure text when the
// slot is missing.
std::optional<std::string> shot_pick_send(App& app, std::optional<PickRect> value);
// Empties the slot when it still holds the sending end of that generation (0: whatever it holds).
void shot_pick_clear(App& app, std::uint64_t generation = 0);
// Gives the picker window the keyboard and traces what the toolkit says of it; on the main thread only.
void shot_pick_focus(App& app);

// ---- The window list ----

// One listed window: its visible part on the chosen monitor in points from the monitor's top-left corner.
struct PickWindow {
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    std::string title;
    std::string app;
    Json to_json() const;
    bool operator==(PickWindow const&) const = default;
    // The JSON text, for test failures.
    friend void PrintTo(PickWindow const& window, std::ostream* out) { *out << window.to_json().dump(); }
};
struct PickWindowList {
    std::vector<PickWindow> windows;
    // Windows of this process that were kept.
    std::size_t own { 0 };
};
// The windows one can record on the monitor: ordinary windows (layer 0), not see-through (alpha above 0.01), at
// least 40 points each way, clipped to the monitor, still at least 40 points each way; of our own windows neither
// the picker, the recording frame nor the recording bar, nor an untitled one covering the monitor.
PickWindowList filter_pick_windows(
    std::vector<Platform::DesktopWindow> const& windows, Platform::MonitorInfo const& monitor, std::int64_t own_pid);
// The list for the chosen monitor, traced; the failure text otherwise.
Result<std::vector<PickWindow>> shot_record_window_list(App& app);

// ---- Site window snapshots ----

// The site window's view as base64 PNG, or the failure text (coded where the interface reacts to it).
Result<std::string> sites_capture(
    App& app, std::string_view site_id, std::chrono::milliseconds wait = std::chrono::seconds(8));

void register_pick_commands(CommandRegistry& registry);
void register_pick_states(App& app);

} // namespace Quill
