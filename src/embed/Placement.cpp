#include "embed/Placement.h"

#include <algorithm>

namespace Quill::Embed {

Result<LogicalRect> window_logical_rect(Platform::ShellHost const& shell, std::string_view label)
{
    auto state = shell.window_state(label);
    if (!state)
        return fail("读不到窗口位置：" + state.error());
    auto size = shell.size(label);
    if (!size)
        return fail("读不到窗口尺寸：" + size.error());
    auto scale = shell.scale_factor(label);
    if (!scale)
        return fail("读不到缩放比：" + scale.error());
    double factor = *scale < SCALE_EPSILON ? SCALE_EPSILON : *scale;
    return LogicalRect {
        state->inner_position.x / factor,
        state->inner_position.y / factor,
        size->width / factor,
        size->height / factor,
    };
}

OverlayPlacement overlay_placement(LogicalRect host, OverlayRow row)
{
    double width_cap = row == OverlayRow::Bag ? 520 : 460;
    double height_cap = row == OverlayRow::Bag ? 260 : 112;
    double full_width = std::max(host.width, 1.0);
    double full_height = std::max(host.height, 1.0);
    double top_edge = row == OverlayRow::Bag ? full_height * 2 / 3 : full_height / 3;
    double bottom_edge = row == OverlayRow::Bag ? std::min(full_height - 20, full_height)
                                                : std::min(full_height - 20, full_height * 2 / 3);

    OverlayPlacement placement;
    placement.width = std::min({ std::max(full_width - 48, 1.0), width_cap, full_width });
    placement.left_offset = std::max((full_width - placement.width) / 2, 0.0);
    double band = std::max(std::max(top_edge + 1, bottom_edge) - top_edge, 1.0);
    placement.height = std::min(band, height_cap);
    placement.top_offset = std::max(top_edge + (band - placement.height) / 2, 0.0);
    placement.screen
        = { host.x + placement.left_offset, host.y + placement.top_offset, placement.width, placement.height };
    return placement;
}

std::optional<std::string> pick_overlay_host(Platform::ShellHost const& shell)
{
    auto labels = shell.window_labels();
    for (auto const& label : labels) {
        if (auto state = shell.window_state(label); state && state->focused)
            return label;
    }
    if (shell.has_window("main"))
        return std::string("main");
    std::optional<std::string> largest;
    double largest_area = -1;
    for (auto const& label : labels) {
        // "embed-fxp-" does not begin with "embed-fx-": progress bars stay candidates.
        if (label.starts_with(BAG_LABEL_PREFIX))
            continue;
        auto visible = shell.is_visible(label);
        if (!visible || !*visible)
            continue;
        double area = 0;
        if (auto size = shell.size(label))
            area = static_cast<double>(size->width) * static_cast<double>(size->height);
        if (area >= largest_area) {
            largest_area = area;
            largest = label;
        }
    }
    return largest;
}

} // namespace Quill::Embed
