#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "launcher/Icons.h"
#include "lib/App.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// One launcher tile. `kind` is "app", "file" or "url"; other kinds are kept but cannot be opened.
struct Shortcut {
    std::string id;
    std::string kind;
    std::string label;
    std::string target;
    std::optional<std::string> icon;
    std::optional<std::string> group;
    std::int64_t order { 0 };
    bool operator==(Shortcut const&) const = default;
};

// The whole of launcher.json. A new store is version 1, no tiles, not seeded.
struct ShortcutStore {
    std::uint32_t version { 1 };
    std::vector<Shortcut> shortcuts;
    // Set once the default dock applications were offered to this store.
    bool seeded { false };
    bool operator==(ShortcutStore const&) const = default;
};

// Strict reading: required keys, null for an optional key means absent, unknown keys dropped, an integer never
// from a float. Duplicate keys are refused by the JSON reader before this.
Result<ShortcutStore> shortcut_store_from_json(Json const& value);
// Keys in file order: version, shortcuts (id, kind, label, target, icon, group, order), seeded.
Json shortcut_store_to_json(ShortcutStore const& store);

// launcher.json in the active scope's config folder.
Result<std::filesystem::path> launcher_json_path(Platform::PathResolver const& paths);

// A missing or blank file is a new store; "读取失败：…" or "配置损坏（{path}）：{message}" otherwise.
Result<ShortcutStore> launcher_store_load(Platform::PathResolver const& paths);
// Pretty JSON into launcher.json.tmp, then a rename over launcher.json.
Result<void> launcher_store_write(Platform::PathResolver const& paths, ShortcutStore const& store);

// One default application of the dock: its name and its desktop entry.
struct DockApplication {
    std::string label;
    std::string target;
};

// The desktop's default file manager, web browser and mail client, in this order; a missing one is left out.
std::vector<DockApplication> desktop_dock_defaults();

struct DockSeedOptions {
    // Default: desktop_dock_defaults().
    std::function<std::vector<DockApplication>()> defaults { desktop_dock_defaults };
    // Default: empty, the real renderer (launcher_icon_render).
    IconRenderer render {};
};

// Offers the default dock applications to the active scope's store once ("seeded"); never fails, a store that
// cannot be written gives one "[dock]" line.
void seed_dock_defaults(App& app, DockSeedOptions const& options = {});

} // namespace Quill
