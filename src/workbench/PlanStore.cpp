#include "workbench/PlanStore.h"

#include "common/System.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace Quill {

static constexpr char const* PLAN_SELECT
    = "SELECT p.id, p.uid, p.title, p.note, p.due_at, p.progress, p.status, p.created_at, p.updated_at, p.rev, p.project_id, pr.name "
      "FROM plan p LEFT JOIN project pr ON pr.id = p.project_id AND pr.deleted_at IS NULL ";

std::int64_t plan_progress_value(double progress)
{
    if (std::isnan(progress))
        return 0;
    // Clamp before converting: casting an out-of-range double to an integer is undefined.
    progress = std::clamp(progress, -1.0, 101.0);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(progress)), 0, 100);
}

std::pair<std::string, std::int64_t> normalize_plan_status(std::string_view status, std::int64_t progress)
{
    auto normalized = ascii_lower(trim_white_space(status));
    if (normalized == "done" || progress >= 100)
        return { "done", 100 };
    return { "open", progress };
}

std::optional<std::int64_t> plan_completed_at(std::optional<PlanState> const& previous, std::string_view status, std::int64_t now)
{
    if (status != "done")
        return std::nullopt;
    if (previous && previous->status == "done" && previous->completed_at)
        return previous->completed_at;
    return now;
}

DbResult<PlanState> plan_load_state(Connection const& connection, std::int64_t id)
{
    auto state = TRY(connection.query_optional("SELECT uid, status, progress, completed_at, rev FROM plan WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) -> DbResult<PlanState> {
            PlanState state;
            state.uid = TRY(row.column_text(0));
            state.status = TRY(row.column_text(1));
            state.progress = TRY(row.column_int64(2));
            state.completed_at = TRY(row.column_optional_int64(3));
            state.rev = TRY(row.column_int64(4));
            return state;
        },
        id));
    if (!state)
        return std::unexpected(DbError::message(fmt::format("计划已不存在（id={}）", id)));
    return std::move(*state);
}

DbResult<void> insert_plan_event(Connection const& connection, std::optional<PlanState> const& previous, std::string const& uid,
    std::string const& status, std::int64_t progress, std::int64_t now)
{
    std::string previous_status = previous ? previous->status : "open";
    if (status == previous_status)
        return {};
    std::optional<std::string> from_status;
    std::optional<std::int64_t> from_progress;
    if (previous) {
        from_status = previous->status;
        from_progress = previous->progress;
    }
    TRY(connection.execute("INSERT INTO plan_event (plan_uid, at, from_status, to_status, from_progress, to_progress) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        uid, now, from_status, status, from_progress, progress));
    return {};
}

DbResult<SaveResult> save_plan(Connection const& connection, std::optional<std::int64_t> id, std::optional<std::int64_t> rev,
    std::string const& title, std::string const& note, std::optional<std::int64_t> due_at, double progress, std::string const& status)
{
    std::string trimmed(trim_white_space(title));
    if (trimmed.empty())
        return std::unexpected(DbError::message("计划标题不能为空"));
    auto [new_status, new_progress] = normalize_plan_status(status, plan_progress_value(progress));
    auto now = now_ms();
    auto transaction = TRY(Transaction::begin(connection));
    if (id) {
        if (!rev)
            return std::unexpected(DbError::message(fmt::format("保存已有计划必须带版本号（id={}）：不带就无法判断这条是否已被别处改过", *id)));
        auto state = TRY(plan_load_state(connection, *id));
        if (state.rev != *rev)
            return std::unexpected(rev_conflict_error("计划", *rev, state.rev, *id));
        auto completed_at = plan_completed_at(state, new_status, now);
        auto changed = TRY(connection.execute("UPDATE plan SET title = ?2, note = ?3, due_at = ?4, progress = ?5, status = ?6, updated_at = ?7, "
                                              "completed_at = ?8, rev = rev + 1 WHERE id = ?1 AND rev = ?9 AND deleted_at IS NULL",
            *id, trimmed, note, due_at, new_progress, new_status, now, completed_at, *rev));
        if (changed == 0)
            return std::unexpected(DbError::message(fmt::format("要保存的计划已不存在（id={}）", *id)));
        TRY(insert_plan_event(connection, state, state.uid, new_status, new_progress, now));
        TRY(transaction.commit());
        return SaveResult { *id, *rev + 1 };
    }
    if (rev)
        return std::unexpected(DbError::message("新建计划不该带版本号：这通常是把 id 和 rev 弄反了"));
    auto uid = "plan:" + uuid_v4();
    auto completed_at = new_status == "done" ? std::optional<std::int64_t>(now) : std::nullopt;
    TRY(connection.execute("INSERT INTO plan (uid, title, note, due_at, progress, status, created_at, updated_at, completed_at, rev) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, 1)",
        uid, trimmed, note, due_at, new_progress, new_status, now, completed_at));
    auto new_id = connection.last_insert_rowid();
    TRY(insert_plan_event(connection, std::nullopt, uid, new_status, new_progress, now));
    TRY(transaction.commit());
    return SaveResult { new_id, 1 };
}

DbResult<void> set_plan_progress(Connection const& connection, std::int64_t id, double progress)
{
    auto [new_status, new_progress] = normalize_plan_status("open", plan_progress_value(progress));
    auto now = now_ms();
    auto transaction = TRY(Transaction::begin(connection));
    auto state = TRY(plan_load_state(connection, id));
    auto completed_at = plan_completed_at(state, new_status, now);
    auto changed = TRY(connection.execute("UPDATE plan SET progress = ?2, status = ?3, updated_at = ?4, completed_at = ?5, rev = rev + 1 "
                                          "WHERE id = ?1 AND deleted_at IS NULL",
        id, new_progress, new_status, now, completed_at));
    if (changed == 0)
        return std::unexpected(DbError::message(fmt::format("要更新的计划已不存在（id={}）", id)));
    TRY(insert_plan_event(connection, state, state.uid, new_status, new_progress, now));
    return transaction.commit();
}

DbResult<int> set_plan_project(Connection const& connection, std::int64_t id, std::optional<std::int64_t> project_id)
{
    auto changed = TRY(connection.execute("UPDATE plan SET project_id = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL", id, project_id, now_ms()));
    if (changed == 0)
        return std::unexpected(DbError::message(fmt::format("要调整归属的计划已不存在（id={}）", id)));
    return changed;
}

DbResult<void> delete_plan(Connection const& connection, std::int64_t id)
{
    auto now = now_ms();
    TRY(connection.execute("UPDATE plan SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", id, now));
    return {};
}

template<typename... Args>
static DbResult<std::vector<PlanView>> load_plan_list(Connection const& connection, std::string_view condition, Args const&... args)
{
    auto statement = TRY(connection.prepare(std::string(PLAN_SELECT) + std::string(condition)));
    TRY(statement.bind_all(args...));
    auto now = now_ms();
    std::vector<PlanView> plans;
    while (TRY(statement.step()))
        plans.push_back(TRY(plan_row_from_sql(statement, now)));
    auto key = [](PlanView const& plan) {
        return std::tuple(plan.status == "done" ? 1 : 0, plan.due_at.value_or(std::numeric_limits<std::int64_t>::max()), plan.created_at, plan.id);
    };
    std::stable_sort(plans.begin(), plans.end(), [&](PlanView const& a, PlanView const& b) { return key(a) < key(b); });
    return plans;
}

DbResult<std::vector<PlanView>> load_plans(Connection const& connection) { return load_plan_list(connection, "WHERE p.deleted_at IS NULL"); }

DbResult<std::vector<PlanView>> load_project_plans(Connection const& connection, std::int64_t project_id)
{
    return load_plan_list(connection, "WHERE p.deleted_at IS NULL AND p.project_id = ?1", project_id);
}

DbResult<PlanView> plan_query_one(Connection const& connection, std::int64_t id)
{
    auto now = now_ms();
    auto plan = TRY(connection.query_optional(std::string(PLAN_SELECT) + "WHERE p.id = ?1 AND p.deleted_at IS NULL",
        [now](Statement& row) { return plan_row_from_sql(row, now); }, id));
    if (!plan)
        return std::unexpected(DbError::message(fmt::format("计划已不存在（id={}）", id)));
    return std::move(*plan);
}

}
