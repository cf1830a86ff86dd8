#include "workspaces/WorkspaceStore.h"

#include "common/Text.h"
#include "common/Unicode.h"
#include "workspaces/JsonStore.h"

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <unordered_set>

namespace Quill {

namespace {

constexpr char const* DEFAULT_PANEL = "overview";
constexpr double DEFAULT_SIDEBAR_WIDTH = 200.0;
constexpr double MIN_SIDEBAR_WIDTH = 180.0;
constexpr double MAX_SIDEBAR_WIDTH = 420.0;
constexpr std::size_t MAX_ID_CHARACTERS = 64;
constexpr std::size_t MAX_NAME_CHARACTERS = 40;
constexpr std::size_t MAX_PANEL_CHARACTERS = 32;

Workspace default_workspace()
{
    return Workspace { .id = "default", .name = "默认" };
}

Result<Workspace> workspace_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "Workspace"));
    Workspace workspace;
    workspace.id = TRY(fields.required("id", json_to_string));
    workspace.name = TRY(fields.required("name", json_to_string));
    workspace.order = TRY(fields.optional("order", json_to_int64)).value_or(0);
    workspace.active_panel = TRY(fields.optional("activePanel", json_to_string)).value_or(DEFAULT_PANEL);
    workspace.sidebar_width = TRY(fields.optional("sidebarWidth", json_to_double)).value_or(DEFAULT_SIDEBAR_WIDTH);
    return workspace;
}

bool valid_id(std::string_view id)
{
    if (id.empty() || id.size() > MAX_ID_CHARACTERS)
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool valid_panel(std::string_view panel)
{
    if (panel.empty() || panel.size() > MAX_PANEL_CHARACTERS)
        return false;
    for (char c : panel) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

double normalized_width(double width)
{
    if (!std::isfinite(width))
        return DEFAULT_SIDEBAR_WIDTH;
    // std::round rounds halves away from zero.
    return std::round(std::clamp(width, MIN_SIDEBAR_WIDTH, MAX_SIDEBAR_WIDTH));
}

} // namespace

WorkspaceStore default_workspace_store()
{
    return WorkspaceStore { .version = 1, .workspaces = { default_workspace() }, .active_id = "default" };
}

Result<WorkspaceStore> workspace_store_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "WorkspaceStore"));
    WorkspaceStore store;
    store.version = TRY(fields.required("version", json_to_uint32));
    store.workspaces = TRY(fields.list("workspaces", workspace_from_json));
    store.active_id = TRY(fields.required("activeId", json_to_string));
    return store;
}

Json workspace_store_to_json(WorkspaceStore const& store)
{
    Json list = Json::array();
    for (auto const& workspace : store.workspaces) {
        Json entry = Json::object();
        entry["id"] = workspace.id;
        entry["name"] = workspace.name;
        entry["order"] = workspace.order;
        entry["activePanel"] = workspace.active_panel;
        entry["sidebarWidth"] = workspace.sidebar_width;
        list.push_back(std::move(entry));
    }
    Json root = Json::object();
    root["version"] = store.version;
    root["workspaces"] = std::move(list);
    root["activeId"] = store.active_id;
    return root;
}

WorkspaceStore workspace_store_normalize(WorkspaceStore store)
{
    std::vector<Workspace> kept;
    std::unordered_set<std::string> seen;
    for (auto& workspace : store.workspaces) {
        // Valid ids are ASCII, so the byte count is the character count.
        std::string id(trim_white_space(workspace.id));
        if (!valid_id(id) || seen.contains(id))
            continue;
        seen.insert(id);
        workspace.id = std::move(id);
        // Trimmed again after the cut, so that a saved name reads back unchanged (a cut may end on a blank).
        workspace.name
            = std::string(trim_white_space(first_scalars(trim_white_space(workspace.name), MAX_NAME_CHARACTERS)));
        if (workspace.name.empty())
            workspace.name = fmt::format("工作空间 {}", kept.size() + 1);
        auto panel = trim_white_space(workspace.active_panel);
        workspace.active_panel = valid_panel(panel) ? std::string(panel) : std::string(DEFAULT_PANEL);
        workspace.sidebar_width = normalized_width(workspace.sidebar_width);
        kept.push_back(std::move(workspace));
    }
    if (kept.empty())
        kept.push_back(default_workspace());
    for (std::size_t index = 0; index < kept.size(); ++index)
        kept[index].order = static_cast<std::int64_t>(index);
    bool active_kept = false;
    for (auto const& workspace : kept)
        active_kept = active_kept || workspace.id == store.active_id;
    if (!active_kept)
        store.active_id = kept.front().id;
    store.workspaces = std::move(kept);
    store.version = 1;
    return store;
}

std::string workspace_store_summary(WorkspaceStore const& store)
{
    std::string items;
    for (auto const& workspace : store.workspaces) {
        if (!items.empty())
            items += ", ";
        items += fmt::format("{}({}px)", workspace.name, static_cast<long long>(std::round(workspace.sidebar_width)));
    }
    return fmt::format("active={} [{}]", store.active_id, items);
}

Result<std::filesystem::path> workspaces_json_path(Platform::PathResolver const& paths)
{
    return json_store_path(paths, "workspaces.json");
}

Result<WorkspaceStore> workspaces_store_read(Platform::PathResolver const& paths)
{
    auto path = TRY(workspaces_json_path(paths));
    auto store = json_store_record(TRY(read_store_file(path)), workspace_store_from_json);
    if (!store) {
        std::fprintf(stderr, "[workspace] 配置损坏（%s）：%s，回落到默认空间\n", path.c_str(), store.error().c_str());
        return default_workspace_store();
    }
    if (!*store)
        return default_workspace_store();
    auto normalized = workspace_store_normalize(std::move(**store));
    std::fprintf(stderr, "[workspace] 读取 %s：%s\n", path.c_str(), workspace_store_summary(normalized).c_str());
    return normalized;
}

Result<WorkspaceStore> workspaces_store_save(Platform::PathResolver const& paths, WorkspaceStore const& store)
{
    auto path = TRY(workspaces_json_path(paths));
    auto normalized = workspace_store_normalize(store);
    TRY(write_json_store(path, workspace_store_to_json(normalized)));
    std::fprintf(stderr, "[workspace] 写入 %s：%s\n", path.c_str(), workspace_store_summary(normalized).c_str());
    return normalized;
}

} // namespace Quill
