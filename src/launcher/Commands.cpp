/*
 * Binds the launcher's store, scan, icon and open functions to named commands, and bundles them
 * with their state and dock seeding as one feature. The handlers hold almost no logic: arguments
 * are converted, passed on, and the result or error goes back to the caller. Loading and saving
 * both go through the active paths of the App, so they work on the same file.
 */
#include "launcher/Commands.h"

#include "launcher/Apps.h"
#include "launcher/Icons.h"
#include "platform/Opener.h"
#include "sites/OpenInBrowser.h"

namespace Quill {

// Lets shortcuts_save take a ShortcutStore directly: a malformed argument fails in the strict
// reader, so nothing is written over the stored file.
template<>
struct JsonArg<ShortcutStore> {
    static Result<ShortcutStore> read(Json const& value) { return shortcut_store_from_json(value); }
};

void register_launcher_commands(CommandRegistry& registry)
{
    registry.add_sync("shortcuts_load", {},
        [](App& app) -> Result<Json> { return shortcut_store_to_json(TRY(launcher_store_load(app.paths()))); });
    registry.add_sync("shortcuts_save", { "store" },
        [](ShortcutStore store, App& app) { return launcher_store_write(app.paths(), store); });
    // Reads every desktop entry another program installed, however many: off the main thread.
    registry.add_async(
        "launcher_scan_apps", {}, []() -> Result<std::vector<AppEntry>> { return launcher_scan_apps(); });
    // A rendering waits for its child up to the deadline: never on the main thread.
    registry.add_async(
        "launcher_extract_icon", { "path" }, [](std::string path, App& app) -> Result<std::optional<std::string>> {
            auto cache = app.paths().app_cache_dir();
            // Without a cache folder the answer is no icon, not an error.
            if (!cache)
                return std::nullopt;
            return launcher_icon_extract(path, *cache / "icons");
        });
    registry.add_sync("launcher_open", { "kind", "target", "opener" },
        [](std::string kind, std::string target, State<Platform::Opener> opener) {
            return sites_open_url_in_browser(*opener, kind, target);
        });
}

Feature launcher_feature(DockSeedOptions options)
{
    // The seeding callback copies the options because it runs after this function has returned.
    return {
        .name = "launcher",
        .register_commands = register_launcher_commands,
        .register_states = [](App& app) { app.manage<Platform::Opener>(std::make_shared<Platform::GioOpener>()); },
        .seed_defaults = [options](App& app) { seed_dock_defaults(app, options); },
    };
}

} // namespace Quill
