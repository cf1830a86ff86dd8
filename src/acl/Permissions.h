#pragma once

#include "acl/Glob.h"
#include "common/Json.h"
#include "common/Result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Acl {

// Every map here is ordered by its text keys in ascending byte order and can be searched with a string_view.
template<typename T>
using TextMap = std::map<std::string, T, std::less<>>;

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Identifiers of this manifest's permissions, or "<manifest key>:<set>" for a set of another manifest.
    std::vector<std::string> permissions;
    bool operator==(PermissionSet const&) const = default;
};

struct Permission {
    struct Commands {
        std::vector<std::string> allow;
        std::vector<std::string> deny;
        bool operator==(Commands const&) const = default;
    };
    struct Scope {
        std::optional<std::vector<Json>> allow;
        std::optional<std::vector<Json>> deny;
        bool operator==(Scope const&) const = default;
    };

    std::string identifier;
    std::optional<std::uint64_t> version;
    std::optional<std::string> description;
    Commands commands;
    Scope scope;
    std::optional<std::vector<std::string>> platforms;
    bool operator==(Permission const&) const = default;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    TextMap<Permission> permissions;
    TextMap<PermissionSet> permission_sets;
    std::optional<Json> global_scope_schema;
    bool operator==(PermissionManifest const&) const = default;
};

enum class ExecutionContext {
    // Our own interface pages.
    Local,
    // Pages whose address matches `AccessEntry::remote_url_pattern`.
    Remote,
};

struct AccessEntry {
    ExecutionContext context { ExecutionContext::Local };
    std::string remote_url_pattern;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
    bool operator==(AccessEntry const&) const = default;
};

struct ResolvedScope {
    std::vector<Json> allow;
    std::vector<Json> deny;
    bool operator==(ResolvedScope const&) const = default;
};

struct AccessTable {
    TextMap<std::vector<AccessEntry>> allowed_commands;
    TextMap<std::vector<AccessEntry>> denied_commands;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    TextMap<ResolvedScope> global_scopes;
    // Whether the application's own commands (names without "plugin:") must also find an allowed entry.
    bool app_command_check { false };
    bool operator==(AccessTable const&) const = default;
};

// The error text of a refused built-in call.
std::string not_allowed_text(std::string_view invoked_name);

bool is_plugin_command(std::string_view invoked_name);

// Decides one call of a built-in operation from the window labelled `window_label`. `is_local` must be true only
// for a view that shows our own interface scheme and carried its token; the host sets it, never the page.
// A name without "plugin:" is one of the application's own commands: it passes unless the table's app-command
// check is on. A plugin name is looked up exactly as invoked, so a malformed one ("plugin:window") finds nothing.
Result<void> check_builtin_access(
    AccessTable const& table, std::string_view window_label, bool is_local, std::string_view invoked_name);

class CommandAuthority {
public:
    CommandAuthority() = default;
    CommandAuthority(TextMap<PermissionManifest> manifests, AccessTable table);

    PermissionManifest const* manifest(std::string_view key) const;
    std::vector<AccessEntry> const* allowed(std::string_view access_key) const;
    std::vector<AccessEntry> const* denied(std::string_view access_key) const;

    TextMap<PermissionManifest> const& manifests() const { return m_manifests; }
    AccessTable const& table() const { return m_table; }
    bool app_command_check() const { return m_table.app_command_check; }

    Result<void> check(std::string_view window_label, bool is_local, std::string_view invoked_name) const
    {
        return check_builtin_access(m_table, window_label, is_local, invoked_name);
    }

    bool operator==(CommandAuthority const&) const = default;

private:
    TextMap<PermissionManifest> m_manifests;
    // The command scopes and global scopes live here too; no cache is kept since this program has no scopes.
    AccessTable m_table;
};

// The eleven manifests of the host's plugins, keyed "core", "core:app" … "global-shortcut".
TextMap<PermissionManifest> build_manifests();

// The resolved grants: 99 keys of allowed commands, nothing denied, no scopes. Fails only when a window label
// does not compile as a glob pattern.
Result<AccessTable> build_access_table();

// Built-in operations that pass the table but that this program answers with an error all the same:
// `plugin:webview|create_webview_window` always (no page needs to open windows with an address, label, proxy or
// data folder of its choosing), `plugin:webview|internal_toggle_devtools` outside a development build.
Result<void> check_builtin_policy(std::string_view invoked_name);

// ACL first, then the policy above: what the host runs before any built-in operation.
Result<void> check_builtin_call(
    CommandAuthority const& authority, std::string_view window_label, bool is_local, std::string_view invoked_name);

// True only in a build configured with QUILL_DEVELOPMENT: developer tools and the development server address exist
// only there.
bool is_development_build();

} // namespace Quill::Acl
