/*
 * Converts the launcher's tiles between JSON and structs, loads and writes them as one file, and
 * fills a store with default applications once. Reading and writing share one path function and
 * one pair of converters, so a field must be added to both directions or it is lost at the next
 * save. Seeding loads the store, appends tiles, renders their icons in parallel threads, joins
 * those, and only then writes the result back.
 */
#include "launcher/ShortcutStore.h"

#include "launcher/Icons.h"
#include "workspaces/JsonStore.h"

#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <vector>

namespace Quill {

namespace {

Result<Shortcut> shortcut_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "Shortcut"));
    Shortcut shortcut;
    shortcut.id = TRY(fields.required("id", json_to_string));
    shortcut.kind = TRY(fields.required("kind", json_to_string));
    shortcut.label = TRY(fields.required("label", json_to_string));
    shortcut.target = TRY(fields.required("target", json_to_string));
    shortcut.icon = TRY(fields.optional("icon", json_to_string));
    shortcut.group = TRY(fields.optional("group", json_to_string));
    // An absent order becomes 0, while one of the wrong type still fails the whole tile, and with
    // it the store.
    shortcut.order = TRY(fields.optional("order", json_to_int64)).value_or(0);
    return shortcut;
}

} // namespace

Result<ShortcutStore> shortcut_store_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "ShortcutStore"));
    ShortcutStore store;
    store.version = TRY(fields.required("version", json_to_uint32));
    store.shortcuts = TRY(fields.list("shortcuts", shortcut_from_json));
    store.seeded = TRY(fields.optional("seeded", json_to_bool)).value_or(false);
    return store;
}

Json shortcut_store_to_json(ShortcutStore const& store)
{
    Json shortcuts = Json::array();
    for (auto const& shortcut : store.shortcuts) {
        Json entry = Json::object();
        entry["id"] = shortcut.id;
        entry["kind"] = shortcut.kind;
        entry["label"] = shortcut.label;
        entry["target"] = shortcut.target;
        entry["icon"] = shortcut.icon;
        entry["group"] = shortcut.group;
        entry["order"] = shortcut.order;
        shortcuts.push_back(std::move(entry));
    }
    Json root = Json::object();
    root["version"] = store.version;
    root["shortcuts"] = std::move(shortcuts);
    root["seeded"] = store.seeded;
    return root;
}

Result<std::filesystem::path> launcher_json_path(Platform::PathResolver const& paths)
{
    return json_store_path(paths, "launcher.json");
}

Result<ShortcutStore> launcher_store_load(Platform::PathResolver const& paths)
{
    auto store = TRY(read_json_store(TRY(launcher_json_path(paths)), shortcut_store_from_json));
    // Only an absent store is replaced by a new one; a read or parse error has already returned,
    // so callers can tell the two apart.
    return store.value_or(ShortcutStore {});
}

Result<void> launcher_store_write(Platform::PathResolver const& paths, ShortcutStore const& store)
{
    return write_json_store(TRY(launcher_json_path(paths)), shortcut_store_to_json(store));
}

void seed_dock_defaults(App& app, DockSeedOptions const& options)
{
    auto store = launcher_store_load(app.paths());
    // A store that failed to load is left alone: writing defaults here would replace the user's
    // file.
    if (!store || store->seeded)
        return;
    // Set even when no tile gets added below, so that once written, later starts skip seeding and
    // removed defaults stay removed.
    store->seeded = true;
    // Tiles from this index on are the ones added here; older tiles without an icon are not
    // rendered.
    std::size_t first_new = store->shortcuts.size();
    bool has_app = false;
    for (auto const& shortcut : store->shortcuts)
        has_app = has_app || shortcut.kind == "app";
    if (!has_app && options.defaults) {
        for (auto const& application : options.defaults()) {
            std::error_code error;
            // A target that cannot be checked is skipped like a missing one.
            if (!std::filesystem::exists(application.target, error) || error)
                continue;
            // Taken after the skip, so missing applications leave no gap: with two tiles stored,
            // the first default added gets "dock-default-2" and order 2, the next 3.
            auto n = static_cast<std::int64_t>(store->shortcuts.size());
            store->shortcuts.push_back(Shortcut {
                .id = fmt::format("dock-default-{}", n),
                .kind = "app",
                .label = application.label,
                .target = application.target,
                .icon = std::nullopt,
                .group = std::nullopt,
                .order = n,
            });
        }
    }
    if (auto cache = app.paths().app_cache_dir()) {
        // This runs on the main thread before any window, and a rendering may wait for its child up to the deadline:
        // the new tiles' icons are made side by side, so the start waits for one deadline, not one per tile.
        auto const icons = *cache / "icons";
        std::vector<std::thread> renderings;
        for (auto index = first_new; index < store->shortcuts.size(); ++index) {
            auto& shortcut = store->shortcuts[index];
            if (shortcut.icon)
                continue;
            // Each thread holds a reference into the vector and writes only its own tile's icon,
            // so no lock is needed, but the vector must not grow until all are joined.
            auto render = [&shortcut, &icons, &options] {
                shortcut.icon = launcher_icon_extract(shortcut.target, icons, options.render);
            };
            try {
                renderings.emplace_back(render);
            } catch (std::system_error const&) {
                // No thread to be had: this one is made here.
                render();
            }
        }
        // The joins must come before the write below, which reads the icons, and before the locals
        // the threads refer to go away.
        for (auto& rendering : renderings)
            rendering.join();
    }
    if (auto written = launcher_store_write(app.paths(), *store); !written)
        std::fprintf(stderr, "[dock] 默认常用 App 没能写进 launcher.json：%s\n", written.error().c_str());
}

} // namespace Quill
