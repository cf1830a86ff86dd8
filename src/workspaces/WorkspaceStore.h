#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quill {

struct Workspace {
    std::string id;
    std::string name;
    std::int64_t order { 0 };
    std::string active_panel { "overview" };
    double sidebar_width { 200.0 };
    bool operator==(Workspace const&) const = default;
};

// The whole of workspaces.json and of both commands' answers.
struct WorkspaceStore {
    std::uint32_t version { 1 };
    std::vector<Workspace> workspaces;
    std::string active_id;
    bool operator==(WorkspaceStore const&) const = default;
};

// One workspace "default" named "默认", active.
WorkspaceStore default_workspace_store();

// Strict reading: version, workspaces, activeId, id and name required; other keys ignored; an integer never from a
// float, a version never negative. Duplicate keys are refused by the JSON reader before this.
Result<WorkspaceStore> workspace_store_from_json(Json const& value);
// Keys in file order: version, workspaces (id, name, order, activePanel, sidebarWidth), activeId.
Json workspace_store_to_json(WorkspaceStore const& store);

// Repairs or drops bad workspaces, renumbers the order, clamps the sidebar width and makes sure of at least one
// workspace and an active id that names one; version becomes 1.
WorkspaceStore workspace_store_normalize(WorkspaceStore store);

// "active={id} [{name}({width}px), …]" for the log lines.
std::string workspace_store_summary(WorkspaceStore const& store);

// workspaces.json in the active scope's config folder.
Result<std::filesystem::path> workspaces_json_path(Platform::PathResolver const& paths);

// The normalised store of the file; the default store for a missing, blank or damaged file (a damaged one gives a
// "[workspace]" line and stays as it is); "读取失败：…" for an unreadable one.
Result<WorkspaceStore> workspaces_store_read(Platform::PathResolver const& paths);
// Normalises, writes and answers the store.
Result<WorkspaceStore> workspaces_store_save(Platform::PathResolver const& paths, WorkspaceStore const& store);

} // namespace Quill
