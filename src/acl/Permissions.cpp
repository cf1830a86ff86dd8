/*
 * Turns the catalog into permission manifests and a table of grants, then decides calls of
 * built-in operations from that table. The table maps a full command name to entries, and an entry
 * admits a call when one of its window patterns matches the calling window's label. A call passes
 * the table first and the fixed policy second, and either can refuse it. The manifests describe
 * the permissions but are not consulted when a call is decided.
 */
#include "acl/Permissions.h"

#include "acl/Catalog.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill::Acl {

namespace {

std::string dashed(std::string_view command)
{
    std::string text(command);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The identifier is dashed while the command list keeps the name as given: `create_webview_window`
// ends the identifier as `create-webview-window`. Any prefix other than the allow prefix yields a
// deny permission.
Permission make_permission(std::string_view prefix, std::string_view command)
{
    Permission permission;
    permission.identifier = std::string(prefix) + dashed(command);
    if (prefix == Catalog::allow_prefix)
        permission.commands.allow.emplace_back(command);
    else
        permission.commands.deny.emplace_back(command);
    return permission;
}

bool entry_admits(AccessEntry const& entry, std::string_view window_label, bool is_local)
{
    // Remote entries would need the page's address matched against their pattern; this program grants none, so
    // they admit nothing rather than being matched loosely.
    if (entry.context != ExecutionContext::Local || !is_local)
        return false;
    // An entry without window patterns admits no window, since any_of over an empty list is false.
    return std::ranges::any_of(
        entry.window_patterns, [&](auto const& pattern) { return pattern.matches(window_label); });
}

bool any_admits(
    TextMap<std::vector<AccessEntry>> const& map, std::string_view key, std::string_view window_label, bool is_local)
{
    // The map's transparent comparison lets the string_view be searched without building a string.
    // A key that is absent gives the same answer as one whose entries all decline.
    auto found = map.find(key);
    if (found == map.end())
        return false;
    return std::ranges::any_of(
        found->second, [&](auto const& entry) { return entry_admits(entry, window_label, is_local); });
}

} // namespace

std::string not_allowed_text(std::string_view invoked_name)
{
    return fmt::format("Command {} not allowed by ACL", invoked_name);
}

bool is_plugin_command(std::string_view invoked_name)
{
    return invoked_name.starts_with("plugin:");
}

Result<void> check_builtin_access(
    AccessTable const& table, std::string_view window_label, bool is_local, std::string_view invoked_name)
{
    if (!is_plugin_command(invoked_name) && !table.app_command_check)
        return {};
    // Denials are looked up before grants, so a window matched by both is refused. A denial for
    // one window leaves the others to the grants below.
    if (any_admits(table.denied_commands, invoked_name, window_label, is_local))
        return fail(not_allowed_text(invoked_name));
    if (any_admits(table.allowed_commands, invoked_name, window_label, is_local))
        return {};
    // No match means refusal, with the same text as an explicit denial, so the caller cannot tell
    // the two apart.
    return fail(not_allowed_text(invoked_name));
}

CommandAuthority::CommandAuthority(TextMap<PermissionManifest> manifests, AccessTable table)
    : m_manifests(std::move(manifests))
    , m_table(std::move(table))
{
}

// The pointer refers into this object's own map, so it must not outlive the authority or an
// assignment to it. Null means the key is absent.
PermissionManifest const* CommandAuthority::manifest(std::string_view key) const
{
    auto found = m_manifests.find(key);
    return found == m_manifests.end() ? nullptr : &found->second;
}

// The key is the full name as invoked, in the form `plugin:webview|create_webview_window`. The
// result tells whether entries exist, not whether a given window is admitted; check() decides
// that.
std::vector<AccessEntry> const* CommandAuthority::allowed(std::string_view access_key) const
{
    auto found = m_table.allowed_commands.find(access_key);
    return found == m_table.allowed_commands.end() ? nullptr : &found->second;
}

std::vector<AccessEntry> const* CommandAuthority::denied(std::string_view access_key) const
{
    auto found = m_table.denied_commands.find(access_key);
    return found == m_table.denied_commands.end() ? nullptr : &found->second;
}

TextMap<PermissionManifest> build_manifests()
{
    TextMap<PermissionManifest> manifests;
    for (auto const& plugin : Catalog::plugins) {
        PermissionManifest manifest;
        PermissionSet set;
        set.identifier = std::string(Catalog::default_set_id);
        for (auto member : plugin.default_set)
            set.permissions.emplace_back(member);
        manifest.default_set = std::move(set);
        for (auto prefix : { Catalog::allow_prefix, Catalog::deny_prefix }) {
            for (auto command : plugin.commands) {
                auto permission = make_permission(prefix, command);
                // Copied before the move below, which takes the permission's own identifier along
                // with it.
                auto key = permission.identifier;
                manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
            }
        }
        manifests.insert_or_assign(std::string(plugin.manifest_key), std::move(manifest));
    }
    return manifests;
}

Result<AccessTable> build_access_table()
{
    AccessTable table;
    // The callback returns nothing, so it records a failure here. Once this is set, further calls
    // return at once and the first error is the one reported.
    std::optional<std::string> error;
    bool resolved = Catalog::for_each_entry(
        [&](Catalog::Plugin const& plugin, std::string_view command, Catalog::WindowList windows) {
            if (error)
                return;
            // The context keeps its default, Local, which entry_admits requires.
            AccessEntry entry;
            for (auto label : Catalog::labels_of(windows)) {
                auto pattern = GlobPattern::compile(label);
                if (!pattern) {
                    error = pattern.error();
                    return;
                }
                entry.window_patterns.push_back(std::move(*pattern));
            }
            // This must have the same form as an invoked plugin name, because the check looks that
            // name up unchanged. A command granted more than once gathers several entries under
            // one key, and any of them may admit the call.
            auto key = fmt::format("plugin:{}|{}", plugin.access_word, command);
            table.allowed_commands[key].push_back(std::move(entry));
        });
    // Tested before `resolved` so that a pattern error is reported with its own text.
    if (error)
        return fail(std::move(*error));
    if (!resolved)
        return fail("the grants name a permission that no manifest holds");
    return table;
}

Result<void> check_builtin_policy(std::string_view invoked_name)
{
    // Compared by exact name, whichever window calls, so a grant in the table does not lift this
    // refusal.
    if (invoked_name == "plugin:webview|create_webview_window")
        return fail(fmt::format("{} is not available: pages cannot open windows", invoked_name));
    if (invoked_name == "plugin:webview|internal_toggle_devtools" && !is_development_build())
        return fail(
            fmt::format("{} is not available: developer tools exist only in a development build", invoked_name));
    return {};
}

Result<void> check_builtin_call(
    CommandAuthority const& authority, std::string_view window_label, bool is_local, std::string_view invoked_name)
{
    // The table goes first, so a window without a grant gets the ACL text and sees the policy's
    // explanation only for commands it was granted.
    TRY(authority.check(window_label, is_local, invoked_name));
    if (is_plugin_command(invoked_name))
        TRY(check_builtin_policy(invoked_name));
    return {};
}

bool is_development_build()
{
#ifdef QUILL_DEVELOPMENT
    // Fixed when this source is compiled, so the answer cannot change while the program runs.
    return true;
#else
    return false;
#endif
}

} // namespace Quill::Acl
