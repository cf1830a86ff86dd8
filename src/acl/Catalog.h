/*
 * Turns short grant lists into the full set of (plugin, command, window list) entries, and proves
 * the tables consistent while compiling. A reference is split at its last colon, its plugin looked
 * up, and its identifier matched to a command or expanded as a default set; each command found
 * goes to a callback. The compile-time checks run the same expansion functions with a counting
 * callback, so the totals at the end pin down the outcome. An edit to a command list, default set,
 * window list or grant therefore usually means changing those totals too.
 */
#pragma once

// The constant catalogue of the desktop host's built-in plugins: their commands, their default sets, the umbrella
// set, the window lists and the grants that say which windows get which permissions. Everything here is checked
// by the compiler (see the static_asserts at the end); the records of Permissions.h are built from it once.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace Quill::Acl::Catalog {

// Holds views only, so the arrays behind them must be constants that live as long as the program.
// Permissions are not listed: they follow from the command names.
struct Plugin {
    // Key of the plugin's manifest: "core:<word>" for the host's core plugins.
    std::string_view manifest_key;
    // The word of its access keys ("plugin:<word>|<command>"); empty when no access key may name the plugin.
    std::string_view access_word;
    // Command names in ascending byte order.
    std::span<std::string_view const> commands;
    // Members of the default set in the set's own order: permission identifiers of this plugin, or references
    // "<manifest key>:default" to the default set of another manifest.
    std::span<std::string_view const> default_set;
};

// The count in the type helps catch slips. One name too many does not compile; one too few leaves
// an empty last element, which plain_name refuses in the checks below.
inline constexpr std::array<std::string_view, 16> app_commands {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "exit",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
// Half of the sixteen app commands. The others, such as exit or app_hide, are in no grant below,
// so no window gets them from this table.
inline constexpr std::array<std::string_view, 8> app_default {
    "allow-version",
    "allow-name",
    "allow-shell-version",
    "allow-identifier",
    "allow-bundle-type",
    "allow-register-listener",
    "allow-remove-listener",
    "allow-supports-multiple-windows",
};

inline constexpr std::array<std::string_view, 4> event_commands { "emit", "emit_to", "listen", "unlisten" };
// Shows the spelling rule: the command "emit_to" is named here as "allow-emit-to", with dashes for
// underscores.
inline constexpr std::array<std::string_view, 4> event_default {
    "allow-listen",
    "allow-unlisten",
    "allow-emit",
    "allow-emit-to",
};

inline constexpr std::array<std::string_view, 5> image_commands { "from_bytes", "from_path", "new", "rgba", "size" };
inline constexpr std::array<std::string_view, 5> image_default {
    "allow-new",
    "allow-from-bytes",
    "allow-from-path",
    "allow-rgba",
    "allow-size",
};

inline constexpr std::array<std::string_view, 22> menu_commands {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
inline constexpr std::array<std::string_view, 22> menu_default {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

inline constexpr std::array<std::string_view, 8> path_commands {
    "basename",
    "dirname",
    "extname",
    "is_absolute",
    "join",
    "normalize",
    "resolve",
    "resolve_directory",
};
inline constexpr std::array<std::string_view, 8> path_default {
    "allow-resolve-directory",
    "allow-resolve",
    "allow-normalize",
    "allow-join",
    "allow-dirname",
    "allow-extname",
    "allow-basename",
    "allow-is-absolute",
};

inline constexpr std::array<std::string_view, 1> resources_commands { "close" };
inline constexpr std::array<std::string_view, 1> resources_default { "allow-close" };

inline constexpr std::array<std::string_view, 12> tray_commands {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
inline constexpr std::array<std::string_view, 12> tray_default {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

inline constexpr std::array<std::string_view, 18> webview_commands {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Only four of the eighteen commands. Creating a webview window is left out, which is why
// main_extra_grant names it for the main window.
inline constexpr std::array<std::string_view, 4> webview_default {
    "allow-get-all-webviews",
    "allow-webview-position",
    "allow-webview-size",
    "allow-internal-toggle-devtools",
};

inline constexpr std::array<std::string_view, 79> window_commands {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_fullscreen_on_monitor",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// Holds 28 of the 79 window commands. Others, such as close or start_dragging, reach a window only
// through a grant that names them, as main_extra_grant does.
inline constexpr std::array<std::string_view, 28> window_default {
    "allow-get-all-windows",
    "allow-scale-factor",
    "allow-inner-position",
    "allow-outer-position",
    "allow-inner-size",
    "allow-outer-size",
    "allow-is-fullscreen",
    "allow-is-minimized",
    "allow-is-maximized",
    "allow-is-focused",
    "allow-is-decorated",
    "allow-is-resizable",
    "allow-is-maximizable",
    "allow-is-minimizable",
    "allow-is-closable",
    "allow-is-visible",
    "allow-is-enabled",
    "allow-title",
    "allow-current-monitor",
    "allow-primary-monitor",
    "allow-monitor-from-point",
    "allow-available-monitors",
    "allow-cursor-position",
    "allow-theme",
    "allow-is-always-on-top",
    "allow-activity-name",
    "allow-scene-identifier",
    "allow-internal-toggle-maximize",
};

// The native core registers its shortcuts itself; no page may name this plugin, so it has no access word.
inline constexpr std::array<std::string_view, 5> global_shortcut_commands {
    "is_registered",
    "register",
    "register_all",
    "unregister",
    "unregister_all",
};

// The umbrella manifest owns no commands; its default set gathers the nine core default sets.
inline constexpr std::array<std::string_view, 9> core_default {
    "core:path:default",
    "core:event:default",
    "core:window:default",
    "core:webview:default",
    "core:app:default",
    "core:image:default",
    "core:resources:default",
    "core:menu:default",
    "core:tray:default",
};

// In the order the manifests are built, which is also their key order.
inline constexpr std::array<Plugin, 11> plugins { {
    { "core", "", {}, core_default },
    { "core:app", "app", app_commands, app_default },
    { "core:event", "event", event_commands, event_default },
    { "core:image", "image", image_commands, image_default },
    { "core:menu", "menu", menu_commands, menu_default },
    { "core:path", "path", path_commands, path_default },
    { "core:resources", "resources", resources_commands, resources_default },
    { "core:tray", "tray", tray_commands, tray_default },
    { "core:webview", "webview", webview_commands, webview_default },
    { "core:window", "window", window_commands, window_default },
    { "global-shortcut", "", global_shortcut_commands, {} },
} };

// Grants carry one of these instead of the labels themselves. A new value needs a case in
// labels_of and a place in the loop of Check::labels_plain, which lists the values by hand.
enum class WindowList {
    Main,
    Probe,
    Recording,
    Pet,
};

inline constexpr std::array<std::string_view, 1> main_labels { "main" };
inline constexpr std::array<std::string_view, 3> probe_labels { "probe-a", "probe-a2", "probe-b" };
inline constexpr std::array<std::string_view, 2> recording_labels { "record-frame", "record-pick" };
inline constexpr std::array<std::string_view, 2> pet_labels { "pet", "pet-chat" };

// The span points at the constant arrays above, so callers may keep it.
constexpr std::span<std::string_view const> labels_of(WindowList list)
{
    switch (list) {
    case WindowList::Main:
        return main_labels;
    case WindowList::Probe:
        return probe_labels;
    case WindowList::Recording:
        return recording_labels;
    case WindowList::Pet:
        return pet_labels;
    }
    // Reached only for a number that is no enumerator; it then names no window at all.
    return {};
}

// A granted permission or set: "<manifest key>:<identifier>", the identifier after the last colon.
struct Grant {
    WindowList windows;
    std::span<std::string_view const> permissions;
};

inline constexpr std::array<std::string_view, 1> core_default_grant { "core:default" };
// Four of these (shell version, listen, unlisten, is-maximized) are also in the default sets the
// main window already has. They give a second entry under the same access key; the other seven add
// new keys.
inline constexpr std::array<std::string_view, 11> main_extra_grant {
    "core:app:allow-shell-version",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:webview:allow-create-webview-window",
    "core:window:allow-close",
    "core:window:allow-is-maximized",
    "core:window:allow-maximize",
    "core:window:allow-minimize",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-unmaximize",
};
// These windows do not get core:default, so the four commands here are all this table gives them.
inline constexpr std::array<std::string_view, 4> pet_grant {
    "core:event:allow-emit",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:window:allow-start-dragging",
};
// The event default set already allows emit, so this adds an entry for the probe windows but no
// new key.
inline constexpr std::array<std::string_view, 1> probe_extra_grant { "core:event:allow-emit" };

// Entries under one access key stand in this order.
inline constexpr std::array<Grant, 6> grants { {
    { WindowList::Main, core_default_grant },
    { WindowList::Main, main_extra_grant },
    { WindowList::Pet, pet_grant },
    { WindowList::Probe, core_default_grant },
    { WindowList::Probe, probe_extra_grant },
    { WindowList::Recording, core_default_grant },
} };

// ---- Resolution, shared by the compile-time checks below and the run-time build of the access table ----

inline constexpr std::string_view allow_prefix = "allow-";
// allowed_command accepts only the allow prefix, so a deny identifier in a grant or a default set
// does not resolve and fails the checks.
inline constexpr std::string_view deny_prefix = "deny-";
inline constexpr std::string_view default_set_id = "default";

// The match is exact: "core" does not find "core:app". Null means the key is unknown, and the
// result points into the constant table, so it stays valid.
constexpr Plugin const* find_plugin(std::string_view manifest_key)
{
    for (auto const& plugin : plugins) {
        if (plugin.manifest_key == manifest_key)
            return &plugin;
    }
    return nullptr;
}

// The permission identifier spells the command with dashes for underscores.
constexpr bool identifier_names(std::string_view dashed, std::string_view command)
{
    // Underscore and dash are one character each, so differing lengths can never match; this also
    // keeps the loop inside both texts.
    if (dashed.size() != command.size())
        return false;
    for (std::size_t i = 0; i < dashed.size(); ++i) {
        // Converts the command's side only. "set_icon" matches "set-icon", while an identifier
        // spelled "set_icon" matches nothing.
        char expected = command[i] == '_' ? '-' : command[i];
        if (dashed[i] != expected)
            return false;
    }
    return true;
}

// The command an "allow-…" identifier of `plugin` allows, or empty.
constexpr std::string_view allowed_command(Plugin const& plugin, std::string_view identifier)
{
    if (!identifier.starts_with(allow_prefix))
        return {};
    auto dashed = identifier.substr(allow_prefix.size());
    // At most one command can match, because plain_name keeps dashes out of command names: no two
    // of them give the same dashed spelling.
    for (auto command : plugin.commands) {
        if (identifier_names(dashed, command))
            return command;
    }
    return {};
}

// Calls `on_command(plugin, command)` for every command that `reference` (a granted permission or set) allows,
// in set order. False when the reference, or anything a set names, does not resolve.
template<typename F>
constexpr bool for_each_allowed(std::string_view reference, F&& on_command, int depth = 0)
{
    // Bounds the recursion, so sets that name each other end in false instead of recursing without
    // end. Today "core:default" runs at depth 0 and its members, such as "core:path:default", at
    // depth 1.
    if (depth > 4)
        return false;
    // Manifest keys may hold a colon themselves, so the last one separates:
    // "core:window:allow-close" gives "core:window" and "allow-close". Splitting at the first
    // would look up "core" and fail.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    auto const* plugin = find_plugin(reference.substr(0, colon));
    if (!plugin)
        return false;
    auto identifier = reference.substr(colon + 1);
    if (identifier == default_set_id) {
        for (auto member : plugin->default_set) {
            // A colon marks a reference to another manifest's set; a plain member belongs to this
            // plugin.
            if (member.find(':') != std::string_view::npos) {
                // The nested call reports the plugin that owns the command, not the umbrella. That
                // is how "core:default" can be granted although "core" itself has no access word.
                if (!for_each_allowed(member, on_command, depth + 1))
                    return false;
                continue;
            }
            auto command = allowed_command(*plugin, member);
            // One unknown member fails the whole set, but the commands before it have already gone
            // to the callback. Callers must discard what they gathered when the answer is false.
            if (command.empty())
                return false;
            on_command(*plugin, command);
        }
        return true;
    }
    auto command = allowed_command(*plugin, identifier);
    if (command.empty())
        return false;
    on_command(*plugin, command);
    return true;
}

// Calls `on_entry(plugin, command, windows)` once per access entry, grant by grant. False when a grant does not
// resolve or names a plugin that has no access word.
template<typename F>
constexpr bool for_each_entry(F&& on_entry)
{
    for (auto const& grant : grants) {
        bool words_ok = true;
        auto forward = [&](Plugin const& plugin, std::string_view command) {
            // The callback cannot stop the expansion, so the fault is only noted here and turned
            // into false after the grant. Granting "global-shortcut:allow-register" would end this
            // way.
            if (plugin.access_word.empty())
                words_ok = false;
            // Repeats are passed on as they come: a command granted twice to the same windows
            // gives two entries, and merging them is the callback's business.
            on_entry(plugin, command, grant.windows);
        };
        for (auto reference : grant.permissions) {
            if (!for_each_allowed(reference, forward))
                return false;
        }
        if (!words_ok)
            return false;
    }
    return true;
}

// ---- Compile-time validation ----

namespace Check {

constexpr bool sorted_unique(std::span<std::string_view const> names)
{
    for (std::size_t i = 1; i < names.size(); ++i) {
        // Strictly less, so a duplicate fails as well as a wrong order. Lists of no or one name
        // pass.
        if (!(names[i - 1] < names[i]))
            return false;
    }
    return true;
}

// Allows lower-case ASCII letters, digits and the one separator. Command names pass an underscore,
// window labels a dash; glob signs such as * or ? are refused in both.
constexpr bool plain_name(std::string_view name, char separator)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == separator;
        if (!ok)
            return false;
    }
    return true;
}

constexpr bool plugins_well_formed()
{
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        auto const& plugin = plugins[i];
        // Strictly ascending keys also rule out two plugins with one key, of which find_plugin
        // would only ever return the first.
        if (i > 0 && !(plugins[i - 1].manifest_key < plugin.manifest_key))
            return false;
        if (!sorted_unique(plugin.commands))
            return false;
        for (auto command : plugin.commands) {
            if (!plain_name(command, '_'))
                return false;
        }
        for (std::size_t m = 0; m < plugin.default_set.size(); ++m) {
            auto member = plugin.default_set[m];
            // Default sets keep an order of their own, so duplicates cannot be found by comparing
            // neighbours; each member is compared with all before it.
            for (std::size_t n = 0; n < m; ++n) {
                if (plugin.default_set[n] == member)
                    return false;
            }
            if (member.find(':') != std::string_view::npos) {
                auto colon = member.rfind(':');
                // Across manifests only whole default sets may be named. "core:path:default"
                // passes, while "core:path:allow-join" inside a set would fail here.
                if (!find_plugin(member.substr(0, colon)) || member.substr(colon + 1) != default_set_id)
                    return false;
            } else if (allowed_command(plugin, member).empty()) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool labels_plain()
{
    for (auto list : { WindowList::Main, WindowList::Probe, WindowList::Recording, WindowList::Pet }) {
        for (auto label : labels_of(list)) {
            if (!plain_name(label, '-'))
                return false;
        }
    }
    return true;
}

// Each command counts twice, once for its allow and once for its deny permission: the 16 app
// commands make 32. The key must be in the table, as the lookup result is used without a check.
constexpr std::size_t permission_count(std::string_view manifest_key)
{
    return find_plugin(manifest_key)->commands.size() * 2;
}

constexpr std::size_t total_permissions()
{
    std::size_t total = 0;
    for (auto const& plugin : plugins)
        total += plugin.commands.size() * 2;
    return total;
}

// The tallies of one full expansion. Keys counts distinct commands, entries every grant of one,
// and patterns every entry once per window label.
struct TableCounts {
    bool resolved { false };
    std::size_t keys { 0 };
    std::size_t entries { 0 };
    std::size_t patterns { 0 };
};

constexpr TableCounts table_counts()
{
    struct Key {
        std::string_view word;
        std::string_view command;
    };
    // A fixed array with a linear search is enough at compile time. It has room for 256 keys, of
    // which the grants now use 99.
    std::array<Key, 256> seen {};
    TableCounts counts;
    bool overflow = false;
    counts.resolved = for_each_entry([&](Plugin const& plugin, std::string_view command, WindowList windows) {
        ++counts.entries;
        // Counted before the search for a known key, so a repeated command still adds its entry
        // and its labels. One entry for the probe windows adds three patterns.
        counts.patterns += labels_of(windows).size();
        for (std::size_t i = 0; i < counts.keys; ++i) {
            if (seen[i].word == plugin.access_word && seen[i].command == command)
                return;
        }
        // Without this stop the next key would be written past the end of the array.
        if (counts.keys == seen.size()) {
            overflow = true;
            return;
        }
        seen[counts.keys++] = { plugin.access_word, command };
    });
    // Reported as unresolved, so a full array fails the static_assert instead of passing with a
    // key count that is too low.
    if (overflow)
        counts.resolved = false;
    return counts;
}

} // namespace Check

static_assert(Check::plugins_well_formed(), "a command list is unsorted or a default set names something unknown");
static_assert(Check::labels_plain(), "window labels are plain names, never glob patterns");
// The umbrella has no commands of its own, only a default set, so it adds nothing to the total.
static_assert(Check::permission_count("core") == 0);
static_assert(Check::permission_count("core:app") == 32);
static_assert(Check::permission_count("core:event") == 8);
static_assert(Check::permission_count("core:image") == 10);
static_assert(Check::permission_count("core:menu") == 44);
static_assert(Check::permission_count("core:path") == 16);
static_assert(Check::permission_count("core:resources") == 2);
static_assert(Check::permission_count("core:tray") == 24);
static_assert(Check::permission_count("core:webview") == 36);
static_assert(Check::permission_count("core:window") == 158);
static_assert(Check::permission_count("global-shortcut") == 10);
// The sum of the eleven counts above, that is, 170 commands with two permissions each.
static_assert(Check::total_permissions() == 340);
static_assert(Check::table_counts().resolved, "a grant names a permission or set that does not exist");
// The nine core default sets give 92 distinct commands, and main_extra_grant adds seven more, such
// as close and start_dragging.
static_assert(Check::table_counts().keys == 99);
// Main has 92 + 11 = 103 entries, pet 4, probe 92 + 1 = 93 and recording 92, together 292.
static_assert(Check::table_counts().entries == 292);
// Entries times labels per list: main 103 × 1, pet 4 × 2, probe 93 × 3 and recording 92 × 2 give
// 103 + 8 + 279 + 184 = 574.
static_assert(Check::table_counts().patterns == 574);

} // namespace Quill::Acl::Catalog
