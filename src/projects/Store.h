#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// Projects group plans and documents. Each has a folder below the documents root ("Projects/<slug>") laid out in
// seven numbered lifecycle zones; the slug and folder are fixed at creation and never follow a rename. Plans and
// documents point at a project by a plain `project_id`, so deleting a project (a soft delete) detaches nothing.

struct Project {
    std::int64_t id { 0 };
    std::string uid;
    std::string name;
    std::string slug;
    std::string summary;
    std::string status;
    std::string folder;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
    std::int64_t open_plans { 0 };
    std::int64_t done_plans { 0 };
    std::int64_t docs { 0 };
    std::int64_t overdue_plans { 0 };
    std::optional<std::int64_t> next_due_at;
};

void to_json(Json& json, Project const& project);

// The select list of a Project over `project p`, counts of live plans and documents included; ?2 is the current
// time (for the overdue count).
extern char const* const PROJECT_COLUMNS;
DbResult<Project> project_from_row(Statement& row);

// The live project `id`, or "项目已不存在（id={}）".
DbResult<Project> get_project(Connection const& connection, std::int64_t id);

// The live projects: active, then paused (with `include_closed` done and archived after them), each group newest
// change first.
DbResult<std::vector<Project>> list_projects(Connection const& connection, bool include_closed);

// The folder name for a project name: forbidden and control characters become "-", runs of blanks one blank, at
// most about 40 characters, no leading or trailing blanks or hyphens, no leading dots; "项目" when nothing is left.
// Never empty, never holds "/", never starts with ".".
std::string project_slug(std::string_view name);

// True when a live project holds the slug.
DbResult<bool> slug_taken(Connection const& connection, std::string_view slug);

// "paused", "done" and "archived" (after trimming, exact case) stay; everything else is "active".
std::string normalize_project_status(std::string_view status);

struct Zone {
    char const* id;
    char const* label;
};

inline constexpr std::array<Zone, 7> ZONES = { {
    { "01-立项", "01 · Initiation" },
    { "02-规划", "02 · Planning" },
    { "03-执行", "03 · Execution" },
    { "04-交付", "04 · Delivery" },
    { "05-验收", "05 · Acceptance" },
    { "06-结算复盘", "06 · Review & books" },
    { "99-归档", "99 · Archive" },
} };
inline constexpr char const* DEFAULT_ZONE = "03-执行";

// Zone names of the first folder layout and the zones they became (two of them merge into one).
inline constexpr std::array<std::pair<char const*, char const*>, 5> LEGACY_ZONES = { {
    { "01-概览", "01-立项" },
    { "02-计划", "02-规划" },
    { "03-文档", "03-执行" },
    { "04-素材", "03-执行" },
    { "05-产出", "04-交付" },
} };

// Any folder text as a zone id: old names and English labels map onto their zones, anything else is the default.
std::string normalize_zone(std::string_view folder);

// Creates the folder and every missing zone folder; answers the zone ids it created, in zone order.
DbResult<std::vector<std::string>> ensure_zone_dirs(std::filesystem::path const& folder);

// Writes the body into `folder` as "<base>.md", or "<base>-2.md" … "<base>-99.md" when a name holds something else;
// a name already holding exactly the body is answered without writing. Each name is created exclusively, so two
// writers never overwrite each other. Base: the cleaned display title.
DbResult<std::filesystem::path> write_unique_markdown(
    std::filesystem::path const& folder, std::string_view title, std::string_view body);

} // namespace Quill
