// The main window definition and the reader of definitions sent by the interface.
#include "acl/WindowConfig.h"
#include "acl/AppContext.h"

#include <gtest/gtest.h>
#include <set>

using namespace Quill;
using namespace Quill::Acl;

// `expected` starts from the defaults and changes only the listed fields. Comparing whole objects
// then catches both a wrong value and an extra field that departs from its default.
TEST(MainWindow, DiffersFromTheDefaultsExactlyWhereMarked)
{
    WindowConfig expected;
    expected.drag_drop_enabled = false;
    expected.width = 1280;
    expected.height = 860;
    expected.min_width = 1024;
    expected.min_height = 700;
    expected.title = "velmorune工作台";
    expected.transparent = true;
    expected.visible = false;
    expected.title_bar_style = TitleBarStyle::Overlay;
    expected.traffic_light_position = LogicalPosition { 20, 20 };
    expected.hidden_title = true;
    expected.accept_first_mouse = true;
    EXPECT_EQ(main_window_config(), expected);

    // These fields are spelled out although most of them are left out of the list above: a changed
    // default in WindowConfig could move both sides of that comparison alike and go unnoticed
    // there.
    auto window = main_window_config();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, (WindowUrl { WindowUrl::Kind::App, "index.html" }));
    EXPECT_FALSE(window.center);
    EXPECT_FALSE(window.x.has_value());
    EXPECT_FALSE(window.y.has_value());
    EXPECT_TRUE(window.decorations);
    EXPECT_TRUE(window.shadow);
    EXPECT_TRUE(window.resizable);
    EXPECT_FALSE(window.parent.has_value());
    EXPECT_FALSE(window.tabbing_identifier.has_value());
    EXPECT_FALSE(window.devtools.has_value());
    EXPECT_TRUE(window.create);

    // The context is built over a source whose `get` finds no bytes under any name, which is
    // enough because only the window list is looked at. The lambda is called on the spot and
    // returns an object of its local type `None`.
    auto context = build_app_context([] {
        struct None {
            std::optional<std::span<std::uint8_t const>> get(std::string_view) const { return std::nullopt; }
        };
        return None {};
    }());
    ASSERT_TRUE(context);
    ASSERT_EQ(context->config.app.windows.size(), 1u);
    EXPECT_EQ(context->config.app.windows[0], expected);
}

TEST(WindowDefaults, TheDefaultColumn)
{
    WindowConfig window;
    EXPECT_EQ(window.label, "main");
    EXPECT_TRUE(window.create);
    EXPECT_EQ(window.url, (WindowUrl { WindowUrl::Kind::App, "index.html" }));
    EXPECT_TRUE(window.drag_drop_enabled);
    EXPECT_EQ(window.width, 800);
    EXPECT_EQ(window.height, 600);
    // The grouped checks here and below pass or fail as a whole: one wrong field turns the
    // condition, and the report doesn't say which.
    EXPECT_FALSE(window.min_width || window.min_height || window.max_width || window.max_height);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.focus && window.focusable && window.visible && window.decorations && window.shadow);
    EXPECT_FALSE(window.fullscreen || window.transparent || window.maximized || window.always_on_bottom
        || window.always_on_top || window.visible_on_all_workspaces || window.content_protected || window.skip_taskbar
        || window.no_redirection_bitmap || window.hidden_title || window.accept_first_mouse || window.incognito
        || window.zoom_hotkeys_enabled || window.browser_extensions_enabled || window.use_https_scheme
        || window.javascript_disabled || window.disable_input_accessory_view
        || window.limit_navigations_to_app_bound_domains);
    EXPECT_TRUE(window.allow_link_preview);
    EXPECT_TRUE(window.general_autofill_enabled);
    EXPECT_EQ(window.title_bar_style, TitleBarStyle::Visible);
    EXPECT_EQ(window.scroll_bar_style, "default");

    // A set drops repeats, so a key listed twice leaves the count below the number of entries. A
    // new key has to be counted here as well.
    std::set<std::string> keys(window_config_keys.begin(), window_config_keys.end());
    EXPECT_EQ(keys.size(), 63u);
}

TEST(WindowReader, EmptyDefinitionTakesEveryDefault)
{
    auto window = window_config_from_json(Json::object());
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(*window, WindowConfig {});
    // Null stands for "not given".
    window = window_config_from_json(Json { { "width", nullptr }, { "visible", nullptr }, { "minWidth", nullptr } });
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(*window, WindowConfig {});
}

// The camel-case and the dashed spelling of a key lead to the same field: `minWidth` and
// `min-width` both set min_width to 1024. Keys left out take their defaults, so the results equal
// main_window_config() only if the texts name every field in which the main window departs from
// them. `Overlay` and `OVERLAY` also show that the style ignores case.
TEST(WindowReader, ReadsTheMainWindowInBothSpellings)
{
    auto camel
        = parse_json_strict(R"({"label":"main","url":"index.html","dragDropEnabled":false,"width":1280,"height":860,
        "minWidth":1024,"minHeight":700,"title":"velmorune工作台","transparent":true,"visible":false,
        "titleBarStyle":"Overlay","trafficLightPosition":{"x":20,"y":20},"hiddenTitle":true,"acceptFirstMouse":true})");
    auto dashed
        = parse_json_strict(R"({"label":"main","url":"index.html","drag-drop-enabled":false,"width":1280,"height":860,
        "min-width":1024,"min-height":700,"title":"velmorune工作台","transparent":true,"visible":false,
        "title-bar-style":"OVERLAY","traffic-light-position":{"x":20,"y":20},"hidden-title":true,"accept-first-mouse":true})");
    ASSERT_TRUE(camel && dashed);
    auto from_camel = window_config_from_json(*camel);
    auto from_dashed = window_config_from_json(*dashed);
    ASSERT_TRUE(from_camel) << from_camel.error();
    ASSERT_TRUE(from_dashed) << from_dashed.error();
    EXPECT_EQ(*from_camel, main_window_config());
    EXPECT_EQ(*from_dashed, main_window_config());
}

// The style ignores case but isn't trimmed, and unknown text falls back to Visible instead of
// failing: `overlay ` with its trailing space gives Visible. Not every key is so lenient; an
// unknown theme is refused. Each text goes through the function alone and through the reader,
// which must agree.
TEST(WindowReader, TitleBarStyleText)
{
    std::pair<char const*, TitleBarStyle> const cases[] = {
        { "overlay", TitleBarStyle::Overlay },
        { "OvErLaY", TitleBarStyle::Overlay },
        { "transparent", TitleBarStyle::Transparent },
        { "Transparent", TitleBarStyle::Transparent },
        { "visible", TitleBarStyle::Visible },
        { "", TitleBarStyle::Visible },
        { "overlay ", TitleBarStyle::Visible },
        { "hidden", TitleBarStyle::Visible },
    };
    for (auto [text, style] : cases) {
        EXPECT_EQ(title_bar_style_from_text(text), style) << text;
        auto window = window_config_from_json(Json { { "titleBarStyle", text } });
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title_bar_style, style) << text;
    }
}

TEST(WindowReader, ValuesOfEveryShape)
{
    // The values cover the less usual shapes: a fraction and a negative number as position, a
    // nested size, lists of bytes and a URL that must itself parse. `unknownKey` must be ignored,
    // not refused.
    auto json = parse_json_strict(R"({"label":"probe-a","url":"https://example.com/a","x":10.5,"y":-3,"center":true,
        "preventOverflow":{"width":8,"height":4},"theme":"dark","backgroundColor":[1,2,3,4],
        "dataStoreIdentifier":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255],"proxyUrl":"http://127.0.0.1:8080",
        "devtools":false,"windowEffects":{"effects":["blur"]},"backgroundThrottling":"suspend","parent":"main",
        "unknownKey":123})");
    ASSERT_TRUE(json);
    auto window = window_config_from_json(*json);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->label, "probe-a");
    EXPECT_EQ(window->url, (WindowUrl { WindowUrl::Kind::External, "https://example.com/a" }));
    EXPECT_EQ(window->x, 10.5);
    EXPECT_EQ(window->y, -3);
    EXPECT_TRUE(window->center);
    // The same key takes two shapes: an object becomes a LogicalSize here, and `true` becomes a
    // flag further down.
    EXPECT_EQ(window->prevent_overflow, (std::optional<PreventOverflow>(LogicalSize { 8, 4 })));
    EXPECT_EQ(window->theme, Theme::Dark);
    EXPECT_EQ(window->background_color, (Color { 1, 2, 3, 4 }));
    ASSERT_TRUE(window->data_store_identifier);
    EXPECT_EQ((*window->data_store_identifier)[15], 255);
    ASSERT_TRUE(window->proxy_url);
    EXPECT_EQ(window->proxy_url->port, 8080);
    EXPECT_EQ(window->devtools, false);
    // Effects and throttling are kept as the JSON they came in, not turned into types of their
    // own.
    EXPECT_EQ(window->window_effects, (Json { { "effects", { "blur" } } }));
    EXPECT_EQ(window->background_throttling, Json("suspend"));
    EXPECT_EQ(window->parent, "main");

    // The kind of URL follows from its scheme: the https one above is External, the `quill` one
    // here is Custom, and `pages/pet.html`, which has no scheme, is App.
    auto flag = window_config_from_json(Json { { "preventOverflow", true }, { "url", "quill://localhost/x" } });
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->prevent_overflow, (std::optional<PreventOverflow>(true)));
    EXPECT_EQ(flag->url.kind, WindowUrl::Kind::Custom);
    auto app = window_config_from_json(Json { { "url", "pages/pet.html" } });
    ASSERT_TRUE(app);
    EXPECT_EQ(app->url, (WindowUrl { WindowUrl::Kind::App, "pages/pet.html" }));
}

TEST(WindowReader, RefusesWrongTypesAndDoubleSpellings)
{
    struct Case {
        char const* json;
        char const* error_part;
    };
    // Values are not converted: the text `800` is no width and 1 is no flag. Two spellings of one
    // key are refused even when their values agree, as in the titleBarStyle row, so neither
    // spelling takes precedence. 256 is just past the largest byte.
    Case const cases[] = {
        { R"([])", "expected an object" },
        { R"({"width":"800"})", "`width`" },
        { R"({"visible":1})", "`visible`" },
        { R"({"label":5})", "`label`" },
        { R"({"minWidth":1,"min-width":2})", "given twice" },
        { R"({"titleBarStyle":"overlay","title-bar-style":"overlay"})", "given twice" },
        { R"({"theme":"blue"})", "unknown theme" },
        { R"({"backgroundColor":[1,2,3]})", "`backgroundColor`" },
        { R"({"backgroundColor":[1,2,3,256]})", "not a byte" },
        { R"({"backgroundColor":[1,2,3,-1]})", "`backgroundColor`" },
        { R"({"dataStoreIdentifier":[1,2,3]})", "16 bytes" },
        { R"({"trafficLightPosition":{"x":1}})", "`y`" },
        { R"({"preventOverflow":"yes"})", "`preventOverflow`" },
        { R"({"proxyUrl":"not a url"})", "`proxyUrl`" },
        { R"({"titleBarStyle":true})", "`titleBarStyle`" },
        { R"({"devtools":"true"})", "`devtools`" },
    };
    for (auto const& c : cases) {
        // The text itself must be valid JSON, so that the refusal comes from the reader and not
        // from the parser.
        auto json = parse_json_strict(c.json);
        ASSERT_TRUE(json) << c.json;
        auto window = window_config_from_json(*json);
        ASSERT_FALSE(window) << c.json;
        // Only a fragment is looked for, often the key's name, which leaves the rest of the
        // wording free to change.
        EXPECT_NE(window.error().find(c.error_part), std::string::npos) << c.json << " → " << window.error();
    }
}
