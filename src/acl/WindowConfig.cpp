/*
 * Builds window definitions, either the fixed one of the main window or one read from JSON.
 * window_config_from_json starts with a default WindowConfig and passes each field to a Reader,
 * which looks the key up in both spellings, runs a converter on the value and writes the field
 * only on success. The small read functions are those converters; they report what is wrong with a
 * value, and Reader puts the key in front. The first error ends the read, so no half-filled window
 * is returned.
 */
#include "acl/WindowConfig.h"

#include <fmt/format.h>

namespace Quill::Acl {

// The size is written out here and in the header. With fewer entries than the size, the remaining
// pointers would be null without a compile error. The JSON reader does not consult this list, so a
// new key also needs a field in WindowConfig and a line in window_config_from_json.
std::array<char const*, 63> const window_config_keys {
    "label",
    "create",
    "url",
    "userAgent",
    "dragDropEnabled",
    "center",
    "x",
    "y",
    "width",
    "height",
    "minWidth",
    "minHeight",
    "maxWidth",
    "maxHeight",
    "preventOverflow",
    "resizable",
    "maximizable",
    "minimizable",
    "closable",
    "title",
    "fullscreen",
    "focus",
    "focusable",
    "transparent",
    "maximized",
    "visible",
    "decorations",
    "alwaysOnBottom",
    "alwaysOnTop",
    "visibleOnAllWorkspaces",
    "contentProtected",
    "skipTaskbar",
    "windowClassname",
    "noRedirectionBitmap",
    "theme",
    "titleBarStyle",
    "trafficLightPosition",
    "hiddenTitle",
    "acceptFirstMouse",
    "tabbingIdentifier",
    "additionalBrowserArgs",
    "shadow",
    "windowEffects",
    "incognito",
    "parent",
    "proxyUrl",
    "zoomHotkeysEnabled",
    "browserExtensionsEnabled",
    "useHttpsScheme",
    "devtools",
    "backgroundColor",
    "backgroundThrottling",
    "javascriptDisabled",
    "allowLinkPreview",
    "disableInputAccessoryView",
    "dataDirectory",
    "dataStoreIdentifier",
    "scrollBarStyle",
    "limitNavigationsToAppBoundDomains",
    "activityName",
    "createdByActivityName",
    "requestedBySceneIdentifier",
    "generalAutofillEnabled",
};

WindowConfig main_window_config()
{
    // Fields not set below keep the defaults of WindowConfig: the window is resizable and
    // decorated, and has no maximum size or fixed position.
    WindowConfig window;
    window.label = "main";
    window.url = WindowUrl { WindowUrl::Kind::App, "index.html" };
    // The interface handles dropped files itself.
    window.drag_drop_enabled = false;
    window.width = 1280;
    window.height = 860;
    window.min_width = 1024;
    window.min_height = 700;
    window.title = "velmorune工作台";
    window.transparent = true;
    // Shown by the application once the interface reports its first frame.
    window.visible = false;
    window.title_bar_style = TitleBarStyle::Overlay;
    window.traffic_light_position = LogicalPosition { 20, 20 };
    window.hidden_title = true;
    window.accept_first_mouse = true;
    return window;
}

TitleBarStyle title_bar_style_from_text(std::string_view text)
{
    // Only ASCII letters are folded and nothing is trimmed: "OverLay" matches, "overlay " with a
    // trailing space falls through to Visible.
    std::string lowered;
    for (char c : text)
        lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lowered == "overlay")
        return TitleBarStyle::Overlay;
    if (lowered == "transparent")
        return TitleBarStyle::Transparent;
    return TitleBarStyle::Visible;
}

namespace {

// Puts a dash before every capital and lowers it: "minWidth" becomes "min-width", and "title"
// stays as it is. A run of capitals would get a dash for each letter.
std::string dashed_key(std::string_view camel)
{
    std::string text;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            text.push_back('-');
            text.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            text.push_back(c);
        }
    }
    return text;
}

// Looks up and converts the members of one JSON object. It keeps a reference, so the object must
// outlive the Reader, and the pointers returned by find lead into that object.
class Reader {
public:
    explicit Reader(Json const& object)
        : m_object(object)
    {
    }

    // The value under `key` in either spelling; nullptr when absent or null.
    Result<Json const*> find(std::string_view key) const
    {
        auto camel = m_object.find(std::string(key));
        auto dashed_name = dashed_key(key);
        // A key without capitals has one spelling only. Looking it up again would find the same
        // member and report "title" as given twice.
        auto dashed = dashed_name == key ? m_object.end() : m_object.find(dashed_name);
        // Comes before the null test, so two spellings are refused even when one of them holds
        // null.
        if (camel != m_object.end() && dashed != m_object.end())
            return fail(
                fmt::format("window definition: `{}` is given twice (as `{}` and `{}`)", key, key, dashed_name));
        auto found = camel != m_object.end() ? camel : dashed;
        // Null counts as absent, so a definition can send null for any key to get the default.
        if (found == m_object.end() || found->is_null())
            return nullptr;
        return &*found;
    }

    // Converts the value under key into slot. An absent or null key succeeds and leaves slot as it
    // was. convert takes the JSON value and returns a Result of T; its error is wrapped with the
    // key, while an error from find already names the key and passes through.
    template<typename T, typename Convert>
    Result<void> optional(std::string_view key, std::optional<T>& slot, Convert convert) const
    {
        auto found = TRY(find(key));
        if (!found)
            return {};
        auto value = convert(*found);
        if (!value)
            return fail(fmt::format("window definition: `{}`: {}", key, value.error()));
        slot = std::move(*value);
        return {};
    }

    // Serves fields that always hold a value, not keys that must be present: without "width" the
    // call succeeds and slot keeps its 800. The local optional tells whether a value was read.
    template<typename T, typename Convert>
    Result<void> required(std::string_view key, T& slot, Convert convert) const
    {
        std::optional<T> value;
        TRY(optional(key, value, convert));
        if (value)
            slot = std::move(*value);
        return {};
    }

    Result<void> flag(std::string_view key, bool& slot) const { return required(key, slot, json_to_bool); }
    Result<void> number(std::string_view key, double& slot) const { return required(key, slot, json_to_double); }
    Result<void> text(std::string_view key, std::string& slot) const { return required(key, slot, json_to_string); }
    Result<void> optional_flag(std::string_view key, std::optional<bool>& slot) const
    {
        return optional(key, slot, json_to_bool);
    }
    Result<void> optional_number(std::string_view key, std::optional<double>& slot) const
    {
        return optional(key, slot, json_to_double);
    }
    Result<void> optional_text(std::string_view key, std::optional<std::string>& slot) const
    {
        return optional(key, slot, json_to_string);
    }

private:
    Json const& m_object;
};

// Reads a number from a nested object such as a position. These inner keys do not go through
// Reader, so they have one spelling, and a missing one is an error, not a default.
Result<double> member_number(Json const& object, char const* key)
{
    if (!object.is_object() || !object.contains(key))
        return fail(fmt::format("expected an object with `{}`", key));
    return json_to_double(object.at(key));
}

Result<std::uint8_t> byte_of(Json const& value)
{
    auto number = TRY(json_to_uint32(value));
    // Checked before the cast, which would otherwise turn 256 into 0.
    if (number > 255)
        return fail(fmt::format("{} is not a byte", number));
    return static_cast<std::uint8_t>(number);
}

// Text that parse_url refuses is taken as an interface path, not as an error: "index.html" has no
// colon and becomes App. Of the addresses that parse, http and https become External and the rest,
// ws and wss included, become Custom. The text is stored as given, not in its parsed form.
Result<WindowUrl> read_url(Json const& value)
{
    auto text = TRY(json_to_string(value));
    auto parsed = parse_url(text);
    if (!parsed)
        return WindowUrl { WindowUrl::Kind::App, text };
    bool web = parsed->scheme == "http" || parsed->scheme == "https";
    return WindowUrl { web ? WindowUrl::Kind::External : WindowUrl::Kind::Custom, text };
}

// A boolean selects the flag form of the variant; anything else must be an object with both
// "width" and "height".
Result<PreventOverflow> read_prevent_overflow(Json const& value)
{
    if (value.is_boolean())
        return PreventOverflow(value.get<bool>());
    return PreventOverflow(LogicalSize { TRY(member_number(value, "width")), TRY(member_number(value, "height")) });
}

// Unlike the title bar style, the theme is matched by exact case and unknown text is an error, so
// "Dark" is refused.
Result<Theme> read_theme(Json const& value)
{
    auto text = TRY(json_to_string(value));
    if (text == "light")
        return Theme::Light;
    if (text == "dark")
        return Theme::Dark;
    return fail(fmt::format("unknown theme `{}`, expected `light` or `dark`", text));
}

// Fails only when the value is not a string; unknown text becomes Visible.
Result<TitleBarStyle> read_title_bar_style(Json const& value)
{
    return title_bar_style_from_text(TRY(json_to_string(value)));
}

Result<LogicalPosition> read_position(Json const& value)
{
    return LogicalPosition { TRY(member_number(value, "x")), TRY(member_number(value, "y")) };
}

// Passes the JSON through unchanged, for fields whose content is not checked here. Null does not
// arrive, because Reader::find treats it as absent.
Result<Json> read_any(Json const& value)
{
    return value;
}

// Here a refusal by parse_url is an error, unlike in read_url, since a proxy has no interface path
// to fall back on.
Result<Url> read_address(Json const& value)
{
    return parse_url(TRY(json_to_string(value)));
}

Result<Color> read_color(Json const& value)
{
    // Alpha has to be given: [0, 0, 0] is refused and does not take the default of 255.
    if (!value.is_array() || value.size() != 4)
        return fail("expected [red, green, blue, alpha]");
    return Color { TRY(byte_of(value[0])), TRY(byte_of(value[1])), TRY(byte_of(value[2])), TRY(byte_of(value[3])) };
}

Result<std::array<std::uint8_t, 16>> read_identifier(Json const& value)
{
    // The exact length is checked first, so the loop below can index all 16 elements.
    if (!value.is_array() || value.size() != 16)
        return fail("expected 16 bytes");
    std::array<std::uint8_t, 16> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = TRY(byte_of(value[i]));
    return bytes;
}

} // namespace

Result<WindowConfig> window_config_from_json(Json const& value)
{
    // Reader looks up members by key, so any other kind of JSON value is turned away before one is
    // made.
    if (!value.is_object())
        return fail(fmt::format("window definition: expected an object, found {}", json_type_name(value)));
    Reader in(value);
    WindowConfig window;
    // One line for each entry of window_config_keys, in the same order. The fields do not depend
    // on each other; the order only decides which error is reported when several values are wrong.
    TRY(in.text("label", window.label));
    TRY(in.flag("create", window.create));
    TRY(in.required("url", window.url, read_url));
    TRY(in.optional_text("userAgent", window.user_agent));
    TRY(in.flag("dragDropEnabled", window.drag_drop_enabled));
    TRY(in.flag("center", window.center));
    TRY(in.optional_number("x", window.x));
    TRY(in.optional_number("y", window.y));
    TRY(in.number("width", window.width));
    TRY(in.number("height", window.height));
    TRY(in.optional_number("minWidth", window.min_width));
    TRY(in.optional_number("minHeight", window.min_height));
    TRY(in.optional_number("maxWidth", window.max_width));
    TRY(in.optional_number("maxHeight", window.max_height));
    // The outer optional keeps "not given" apart from an explicit false.
    TRY(in.optional("preventOverflow", window.prevent_overflow, read_prevent_overflow));
    TRY(in.flag("resizable", window.resizable));
    TRY(in.flag("maximizable", window.maximizable));
    TRY(in.flag("minimizable", window.minimizable));
    TRY(in.flag("closable", window.closable));
    TRY(in.text("title", window.title));
    TRY(in.flag("fullscreen", window.fullscreen));
    TRY(in.flag("focus", window.focus));
    TRY(in.flag("focusable", window.focusable));
    TRY(in.flag("transparent", window.transparent));
    TRY(in.flag("maximized", window.maximized));
    TRY(in.flag("visible", window.visible));
    TRY(in.flag("decorations", window.decorations));
    TRY(in.flag("alwaysOnBottom", window.always_on_bottom));
    TRY(in.flag("alwaysOnTop", window.always_on_top));
    TRY(in.flag("visibleOnAllWorkspaces", window.visible_on_all_workspaces));
    TRY(in.flag("contentProtected", window.content_protected));
    TRY(in.flag("skipTaskbar", window.skip_taskbar));
    TRY(in.optional_text("windowClassname", window.window_classname));
    TRY(in.flag("noRedirectionBitmap", window.no_redirection_bitmap));
    TRY(in.optional("theme", window.theme, read_theme));
    // The field is a plain enum with a default, so it goes through required, while theme above may
    // stay unset.
    TRY(in.required("titleBarStyle", window.title_bar_style, read_title_bar_style));
    TRY(in.optional("trafficLightPosition", window.traffic_light_position, read_position));
    TRY(in.flag("hiddenTitle", window.hidden_title));
    TRY(in.flag("acceptFirstMouse", window.accept_first_mouse));
    TRY(in.optional_text("tabbingIdentifier", window.tabbing_identifier));
    TRY(in.optional_text("additionalBrowserArgs", window.additional_browser_args));
    TRY(in.flag("shadow", window.shadow));
    TRY(in.optional("windowEffects", window.window_effects, read_any));
    TRY(in.flag("incognito", window.incognito));
    TRY(in.optional_text("parent", window.parent));
    TRY(in.optional("proxyUrl", window.proxy_url, read_address));
    TRY(in.flag("zoomHotkeysEnabled", window.zoom_hotkeys_enabled));
    TRY(in.flag("browserExtensionsEnabled", window.browser_extensions_enabled));
    TRY(in.flag("useHttpsScheme", window.use_https_scheme));
    // Three outcomes are kept: true, false and not given.
    TRY(in.optional_flag("devtools", window.devtools));
    TRY(in.optional("backgroundColor", window.background_color, read_color));
    TRY(in.optional("backgroundThrottling", window.background_throttling, read_any));
    TRY(in.flag("javascriptDisabled", window.javascript_disabled));
    TRY(in.flag("allowLinkPreview", window.allow_link_preview));
    TRY(in.flag("disableInputAccessoryView", window.disable_input_accessory_view));
    TRY(in.optional_text("dataDirectory", window.data_directory));
    TRY(in.optional("dataStoreIdentifier", window.data_store_identifier, read_identifier));
    // Any string is accepted; the style name is not checked here.
    TRY(in.text("scrollBarStyle", window.scroll_bar_style));
    TRY(in.flag("limitNavigationsToAppBoundDomains", window.limit_navigations_to_app_bound_domains));
    TRY(in.optional_text("activityName", window.activity_name));
    TRY(in.optional_text("createdByActivityName", window.created_by_activity_name));
    TRY(in.optional_text("requestedBySceneIdentifier", window.requested_by_scene_identifier));
    TRY(in.flag("generalAutofillEnabled", window.general_autofill_enabled));
    return window;
}

} // namespace Quill::Acl
