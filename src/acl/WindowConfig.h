#pragma once

#include "acl/Url.h"
#include "common/Json.h"
#include "common/Result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace Quill::Acl {

// Where a window's view starts: a file of the embedded interface, a web address, or an address of another scheme.
struct WindowUrl {
    enum class Kind {
        App,
        External,
        Custom,
    };
    Kind kind { Kind::App };
    // The interface path for App ("index.html"); the whole address otherwise.
    std::string value { "index.html" };
    bool operator==(WindowUrl const&) const = default;
};

struct LogicalSize {
    double width { 0 };
    double height { 0 };
    bool operator==(LogicalSize const&) const = default;
};

struct LogicalPosition {
    double x { 0 };
    double y { 0 };
    bool operator==(LogicalPosition const&) const = default;
};

// Either "keep the window inside the screen" as a flag, or the margin to keep.
using PreventOverflow = std::variant<bool, LogicalSize>;

enum class Theme {
    Light,
    Dark,
};

enum class TitleBarStyle {
    Visible,
    Transparent,
    Overlay,
};

struct Color {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };
    std::uint8_t alpha { 255 };
    bool operator==(Color const&) const = default;
};

// One window definition. Field order, keys and defaults are those the window-creation commands read; a value
// left out of a definition takes the default written here.
struct WindowConfig {
    std::string label { "main" };
    bool create { true };
    WindowUrl url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled { true };
    bool center { false };
    std::optional<double> x;
    std::optional<double> y;
    double width { 800 };
    double height { 600 };
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<PreventOverflow> prevent_overflow;
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    std::string title { default_title };
    bool fullscreen { false };
    bool focus { true };
    bool focusable { true };
    bool transparent { false };
    bool maximized { false };
    bool visible { true };
    bool decorations { true };
    bool always_on_bottom { false };
    bool always_on_top { false };
    bool visible_on_all_workspaces { false };
    bool content_protected { false };
    bool skip_taskbar { false };
    std::optional<std::string> window_classname;
    bool no_redirection_bitmap { false };
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style { TitleBarStyle::Visible };
    std::optional<LogicalPosition> traffic_light_position;
    bool hidden_title { false };
    bool accept_first_mouse { false };
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow { true };
    // The window-effects record and the throttling policy are the host's; they are carried as given.
    std::optional<Json> window_effects;
    bool incognito { false };
    std::optional<std::string> parent;
    std::optional<Url> proxy_url;
    bool zoom_hotkeys_enabled { false };
    bool browser_extensions_enabled { false };
    bool use_https_scheme { false };
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    std::optional<Json> background_throttling;
    bool javascript_disabled { false };
    bool allow_link_preview { true };
    bool disable_input_accessory_view { false };
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    std::string scroll_bar_style { "default" };
    bool limit_navigations_to_app_bound_domains { false };
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled { true };

    static constexpr char const* default_title = "Window";

    bool operator==(WindowConfig const&) const = default;
};

// The keys of a definition, in field order (63).
extern std::array<char const*, 63> const window_config_keys;

// The main window: 1280 × 860 (never smaller than 1024 × 700), transparent, hidden until the interface has
// drawn its first frame, with an overlaid title bar whose buttons sit at (20, 20).
WindowConfig main_window_config();

// Reads a definition sent by the interface. Each key is accepted in camelCase or dashed ("min-width"); giving
// both spellings of one key is refused, as is a value of the wrong type. Unknown keys are ignored.
Result<WindowConfig> window_config_from_json(Json const& value);

// The interface's text for a style: "overlay" and "transparent" in any letter case, anything else is visible.
TitleBarStyle title_bar_style_from_text(std::string_view text);

} // namespace Quill::Acl
