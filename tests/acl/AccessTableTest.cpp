// The resolved access table and the manifests against a fixture written by hand from the permission catalogue.
#include "acl/AppContext.h"
#include "acl/Permissions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <set>

using namespace Quill;
using namespace Quill::Acl;

namespace {

// Read and parsed once, on first use, then shared by the tests as constant data. If reading or
// parsing throws, the static stays uninitialised, so the next caller tries again and fails with
// the same kind of message rather than seeing half a fixture.
Json const& fixture()
{
    static Json const value = [] {
        auto parsed = parse_json_strict(Testing::read_text(QUILL_SOURCE_DIR "/tests/acl/data/access-table.json"));
        if (!parsed)
            throw std::runtime_error(parsed.error());
        return *parsed;
    }();
    return value;
}

// Builds the table and the manifests once and joins them in one CommandAuthority that the tests
// share. It is constant, so no test can change what a later one sees. A build error is thrown and
// fails the calling test with its text.
CommandAuthority const& authority()
{
    static CommandAuthority const value = [] {
        auto table = build_access_table();
        if (!table)
            throw std::runtime_error(table.error());
        return CommandAuthority(build_manifests(), std::move(*table));
    }();
    return value;
}

// Keeps order and duplicates, so comparing the result with a fixture list checks the sequence as
// well as the contents.
std::vector<std::string> pattern_texts(std::vector<GlobPattern> const& patterns)
{
    std::vector<std::string> texts;
    for (auto const& pattern : patterns)
        texts.push_back(pattern.text());
    return texts;
}

// Turns a command name into the form used in permission identifiers: set_as_window_menu becomes
// set-as-window-menu. The text is taken by value, so the caller's command name keeps its
// underscores.
std::string dashed(std::string text)
{
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

} // namespace

TEST(AccessTable, EveryKeyWithItsEntriesInOrder)
{
    auto const& expected = fixture()["allowed"];
    // The fixture stores window lists once under a name, and each key refers to them by name. An
    // entry's patterns are therefore found in two steps: key to list name, then list name to
    // patterns.
    auto const& lists = fixture()["windowLists"];
    auto const& allowed = authority().table().allowed_commands;

    std::vector<std::string> expected_keys;
    for (auto const& [key, _] : expected.items())
        expected_keys.push_back(key);
    std::vector<std::string> actual_keys;
    for (auto const& [key, _] : allowed)
        actual_keys.push_back(key);
    // The fixture lists the keys in the catalogue's byte order, so this also checks the map's ordering.
    EXPECT_EQ(actual_keys, expected_keys);

    for (auto const& [key, list_names] : expected.items()) {
        SCOPED_TRACE(key);
        auto const* entries = authority().allowed(key);
        ASSERT_NE(entries, nullptr);
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(entries->size(), list_names.size());
        for (std::size_t i = 0; i < entries->size(); ++i) {
            auto const& entry = (*entries)[i];
            // With a local context and no URL pattern, webview pattern or scope, the window
            // patterns are the only thing left that tells one entry from another.
            EXPECT_EQ(entry.context, ExecutionContext::Local);
            EXPECT_TRUE(entry.remote_url_pattern.empty());
            EXPECT_TRUE(entry.webview_patterns.empty());
            EXPECT_FALSE(entry.scope_id.has_value());
            EXPECT_EQ(pattern_texts(entry.window_patterns),
                lists[list_names[i].get<std::string>()].get<std::vector<std::string>>())
                << "entry " << i;
        }
    }
}

// Counts the table at three levels. A key with two entries of three and one patterns adds 1 key, 2
// entries and 4 patterns. The totals are checked first and then the same counts per plugin, so
// entries that moved between plugins are noticed even when the sums still agree.
TEST(AccessTable, TotalsAndNothingDenied)
{
    auto const& totals = fixture()["totals"];
    auto const& table = authority().table();
    std::size_t entries = 0;
    std::size_t patterns = 0;
    for (auto const& [key, list] : table.allowed_commands) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        EXPECT_GE(list.size(), 1u);
        EXPECT_LE(list.size(), 5u);
        entries += list.size();
        for (auto const& entry : list)
            patterns += entry.window_patterns.size();
    }
    EXPECT_EQ(table.allowed_commands.size(), totals["keys"].get<std::size_t>());
    EXPECT_EQ(entries, totals["entries"].get<std::size_t>());
    EXPECT_EQ(patterns, totals["patterns"].get<std::size_t>());
    EXPECT_TRUE(table.denied_commands.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    EXPECT_FALSE(table.app_command_check);
    EXPECT_FALSE(authority().app_command_check());

    for (auto const& [plugin, counts] : fixture()["perPlugin"].items()) {
        SCOPED_TRACE(plugin);
        // The closing bar ends the plugin name, so the prefix "plugin:app|" cannot also match a
        // plugin whose name merely begins with app.
        auto prefix = "plugin:" + plugin + "|";
        std::size_t keys = 0, plugin_entries = 0, plugin_patterns = 0;
        for (auto const& [key, list] : table.allowed_commands) {
            if (!key.starts_with(prefix))
                continue;
            ++keys;
            plugin_entries += list.size();
            for (auto const& entry : list)
                plugin_patterns += entry.window_patterns.size();
        }
        EXPECT_EQ(keys, counts["keys"].get<std::size_t>());
        EXPECT_EQ(plugin_entries, counts["entries"].get<std::size_t>());
        EXPECT_EQ(plugin_patterns, counts["patterns"].get<std::size_t>());
    }
}

TEST(AccessTable, KeysEachWindowMayCall)
{
    auto const& table = authority().table();
    // Asks the access check about every key in the table for one window label and counts the
    // grants, so the result covers the matching rules and not just the stored patterns.
    auto count_for = [&](std::string const& label, bool is_local) {
        std::size_t count = 0;
        for (auto const& [key, _] : table.allowed_commands)
            count += check_builtin_access(table, label, is_local, key).has_value() ? 1 : 0;
        return count;
    };
    for (auto const& [label, expected] : fixture()["keysPerLabel"].items()) {
        EXPECT_EQ(count_for(label, true), expected.get<std::size_t>()) << label;
        // A page that is not our own interface gets nothing, whatever window shows it.
        EXPECT_EQ(count_for(label, false), 0u) << label;
    }
    // Near misses and unknown labels get no key at all. Matching minds case ("Main"), blanks on
    // either side and extra characters ("main1"), and a window labelled "*" is not treated as a
    // wildcard.
    for (std::string label :
        { "main1", "Main", "pet-chat2", "probe", "probe-c", "record", "", " main", "main ", "*", "other" })
        EXPECT_EQ(count_for(label, true), 0u) << label;
}

TEST(Manifests, CatalogueOfEveryPlugin)
{
    auto const& expected = fixture()["manifests"];
    auto const& manifests = authority().manifests();
    std::vector<std::string> keys;
    for (auto const& [key, _] : manifests)
        keys.push_back(key);
    // The list is in byte order, as the map yields it. The extra parentheses keep the commas
    // inside the braces from being read as separate macro arguments.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
            "core:resources", "core:tray", "core:webview", "core:window", "global-shortcut" }));
    EXPECT_EQ(manifests.size(), fixture()["totals"]["manifests"].get<std::size_t>());

    std::size_t total = 0;
    for (auto const& [key, written] : expected.items()) {
        SCOPED_TRACE(key);
        auto const* manifest = authority().manifest(key);
        ASSERT_NE(manifest, nullptr);
        // Guards the dereferences of default_set that follow.
        ASSERT_TRUE(manifest->default_set.has_value());
        EXPECT_EQ(manifest->default_set->identifier, "default");
        EXPECT_EQ(manifest->default_set->description, "");
        EXPECT_EQ(manifest->default_set->permissions, written["defaultSet"].get<std::vector<std::string>>());
        EXPECT_TRUE(manifest->permission_sets.empty());
        EXPECT_FALSE(manifest->global_scope_schema.has_value());
        EXPECT_EQ(manifest->permissions.size(), written["permissions"].get<std::size_t>());
        total += manifest->permissions.size();

        // The rule without exception: one allow and one deny permission per command, naming only that command.
        std::vector<std::string> expected_ids;
        auto commands = written["commands"].get<std::vector<std::string>>();
        // All allow identifiers come before all deny ones because the permissions are walked in
        // byte order. For commands a_b and c the expected list is allow-a-b, allow-c, deny-a-b,
        // deny-c.
        for (auto const* prefix : { "allow-", "deny-" }) {
            for (auto const& command : commands)
                expected_ids.push_back(prefix + dashed(command));
        }
        std::vector<std::string> ids;
        for (auto const& [id, permission] : manifest->permissions) {
            ids.push_back(id);
            EXPECT_EQ(permission.identifier, id);
            EXPECT_FALSE(permission.version.has_value());
            EXPECT_FALSE(permission.description.has_value());
            EXPECT_FALSE(permission.scope.allow.has_value());
            EXPECT_FALSE(permission.scope.deny.has_value());
            EXPECT_FALSE(permission.platforms.has_value());
        }
        EXPECT_EQ(ids, expected_ids);
        for (auto const& command : commands) {
            auto const& allow = manifest->permissions.at("allow-" + dashed(command));
            // Only the identifier is dashed; the command inside the permission keeps its
            // underscores, since that is the name a call uses.
            EXPECT_EQ(allow.commands.allow, std::vector<std::string> { command });
            EXPECT_TRUE(allow.commands.deny.empty());
            auto const& deny = manifest->permissions.at("deny-" + dashed(command));
            EXPECT_TRUE(deny.commands.allow.empty());
            EXPECT_EQ(deny.commands.deny, std::vector<std::string> { command });
        }
    }
    EXPECT_EQ(total, fixture()["totals"]["permissions"].get<std::size_t>());
}

TEST(Manifests, LookupsAndByteOrder)
{
    // Lookups are exact: the "core:" prefix is required, case counts, and a dash is not
    // interchangeable with an underscore.
    EXPECT_EQ(authority().manifest("app"), nullptr);
    EXPECT_EQ(authority().manifest("core:App"), nullptr);
    EXPECT_EQ(authority().manifest("global_shortcut"), nullptr);
    auto const* app = authority().manifest("core:app");
    ASSERT_NE(app, nullptr);
    // Two permissions per command, so 32 stands for 16 commands.
    EXPECT_EQ(app->permissions.size(), 32u);
    EXPECT_EQ(app->default_set->permissions.size(), 8u);
    // The default set lives in its own field and is not repeated among the named sets.
    EXPECT_FALSE(app->permission_sets.contains("default"));
    EXPECT_FALSE(app->permissions.contains("allow-app_hide"));

    auto const& window = authority().manifest("core:window")->permissions;
    // Counts from 1, so nth(80) steps 79 places from the beginning. The window plugin has 79
    // commands: places 1 to 79 are the allow half and 80 to 158 the deny half.
    auto nth = [&](std::size_t n) { return std::next(window.begin(), static_cast<std::ptrdiff_t>(n - 1))->first; };
    EXPECT_EQ(nth(1), "allow-activity-name");
    EXPECT_EQ(nth(79), "allow-unminimize");
    EXPECT_EQ(nth(80), "deny-activity-name");
    EXPECT_EQ(nth(158), "deny-unminimize");

    // A dash sorts before every letter; a prefix sorts first.
    auto position = [&](std::string const& id) { return std::distance(window.begin(), window.find(id)); };
    // Each pair differs at one telling byte. After "allow-set-min" the first has a dash and the
    // second an i, and the dash is smaller; after "deny-is-maximiz" it is a against e.
    std::pair<char const*, char const*> const before[] = {
        { "allow-set-min-size", "allow-set-minimizable" },
        { "allow-set-max-size", "allow-set-maximizable" },
        { "allow-set-focus", "allow-set-focusable" },
        { "allow-set-size", "allow-set-size-constraints" },
        { "allow-inner-size", "allow-internal-toggle-maximize" },
        { "allow-internal-toggle-maximize", "allow-is-always-on-top" },
        { "deny-set-title", "deny-set-title-bar-style" },
        { "deny-is-maximizable", "deny-is-maximized" },
        { "deny-set-simple-fullscreen", "deny-set-size" },
        { "deny-set-fullscreen", "deny-set-fullscreen-on-monitor" },
    };
    for (auto [first, second] : before)
        EXPECT_LT(position(first), position(second)) << first << " / " << second;

    auto const& keys = authority().table().allowed_commands;
    auto key_position = [&](std::string const& key) { return std::distance(keys.begin(), keys.find(key)); };
    EXPECT_LT(key_position("plugin:menu|remove"), key_position("plugin:menu|remove_at"));
    // Command names in the keys keep their underscores, and an underscore also sorts before
    // lowercase letters: after "set_as_window" the comparison is _ against s.
    EXPECT_LT(
        key_position("plugin:menu|set_as_window_menu"), key_position("plugin:menu|set_as_windows_menu_for_nsapp"));
    EXPECT_LT(key_position("plugin:path|resolve"), key_position("plugin:path|resolve_directory"));
    EXPECT_LT(key_position("plugin:window|is_maximizable"), key_position("plugin:window|is_maximized"));
    EXPECT_EQ(keys.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(keys.rbegin()->first, "plugin:window|unmaximize");
}

TEST(Manifests, UmbrellaSetNamesNineManifestsButNeverTheShortcutPlugin)
{
    auto const& members = authority().manifest("core")->default_set->permissions;
    ASSERT_EQ(members.size(), 9u);
    for (auto const& member : members) {
        // The suffix has to be certain before it is cut off below.
        ASSERT_TRUE(member.ends_with(":default")) << member;
        // ":default" is 8 characters long, so "core:app:default" becomes "core:app", which must be
        // the key of an existing manifest.
        EXPECT_NE(authority().manifest(member.substr(0, member.size() - 8)), nullptr) << member;
        EXPECT_FALSE(member.starts_with("global-shortcut")) << member;
    }
    for (auto const& [key, _] : authority().table().allowed_commands)
        EXPECT_FALSE(key.starts_with("plugin:global-shortcut|")) << key;
    // The global-shortcut default set grants nothing.
    EXPECT_TRUE(authority().manifest("global-shortcut")->default_set->permissions.empty());
    // No set anywhere names a deny permission.
    for (auto const& [key, manifest] : authority().manifests()) {
        for (auto const& member : manifest.default_set->permissions)
            EXPECT_FALSE(member.starts_with("deny-")) << key << " " << member;
    }
}
