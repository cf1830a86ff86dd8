#pragma once

#include "common/Result.h"
#include "platform/Shell.h"

#include <optional>
#include <string>
#include <string_view>

namespace Quill::Embed {

// A rectangle in logical pixels (device-independent), in doubles until a window is placed.
struct LogicalRect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
};

// The two rows an overlay can take over its host: the bag animation in the lower third, the progress bar in the
// middle third.
enum class OverlayRow {
    Bag,
    Progress,
};

// Where an overlay lies over its host's content area: the offsets from the host's top-left corner, the size, and
// the resulting screen rectangle.
struct OverlayPlacement {
    double left_offset { 0 };
    double top_offset { 0 };
    double width { 0 };
    double height { 0 };
    LogicalRect screen;
};

// The machine epsilon of doubles: a smaller scale factor is taken as this value, so no division blows up.
inline constexpr double SCALE_EPSILON = 2.220446049250313e-16;

// The host's content area in logical pixels: its inner position (from the window state), inner size and scale
// factor, each physical value divided by the scale. Errors carry "读不到窗口位置：", "读不到窗口尺寸：" or
// "读不到缩放比：" and the shell's text.
Result<LogicalRect> window_logical_rect(Platform::ShellHost const& shell, std::string_view label);

// Centred horizontally with a 24-pixel margin each side, centred vertically in the row's band, capped in size.
OverlayPlacement overlay_placement(LogicalRect host, OverlayRow row);

// The window to draw an overlay on: the focused one, else "main", else the largest visible one that is not a bag
// animation (progress bars count); of equal areas the later one. Main thread.
std::optional<std::string> pick_overlay_host(Platform::ShellHost const& shell);

// The label prefixes of the two overlay kinds.
inline constexpr std::string_view BAG_LABEL_PREFIX = "embed-fx-";
inline constexpr std::string_view PROGRESS_LABEL_PREFIX = "embed-fxp-";

} // namespace Quill::Embed
