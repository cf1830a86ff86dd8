#pragma once

#include "storage/Database.h"
#include "storage/Revision.h"
#include "workbench/Records.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quill {

struct PlanState {
    std::string uid;
    std::string status;
    std::int64_t progress { 0 };
    std::optional<std::int64_t> completed_at;
    std::int64_t rev { 0 };
};

// A progress given as any number: clamped in floating point (NaN is 0), rounded half away from zero.
std::int64_t plan_progress_value(double progress);
std::pair<std::string, std::int64_t> normalize_plan_status(std::string_view status, std::int64_t progress);
std::optional<std::int64_t> plan_completed_at(std::optional<PlanState> const& previous, std::string_view status, std::int64_t now);
DbResult<PlanState> plan_load_state(Connection const& connection, std::int64_t id);
DbResult<void> insert_plan_event(Connection const& connection, std::optional<PlanState> const& previous, std::string const& uid,
    std::string const& status, std::int64_t progress, std::int64_t now);

DbResult<SaveResult> save_plan(Connection const& connection, std::optional<std::int64_t> id, std::optional<std::int64_t> rev,
    std::string const& title, std::string const& note, std::optional<std::int64_t> due_at, double progress, std::string const& status);
DbResult<void> set_plan_progress(Connection const& connection, std::int64_t id, double progress);
DbResult<int> set_plan_project(Connection const& connection, std::int64_t id, std::optional<std::int64_t> project_id);
DbResult<void> delete_plan(Connection const& connection, std::int64_t id);
DbResult<std::vector<PlanView>> load_plans(Connection const& connection);
DbResult<std::vector<PlanView>> load_project_plans(Connection const& connection, std::int64_t project_id);
DbResult<PlanView> plan_query_one(Connection const& connection, std::int64_t id);

}
