/*
 * Condenses the ai_run_log table into one JSON object for display. The success and failure counts
 * and the runs per task share one time window, while the last call and last error look at the
 * whole log.
 */
#include "ai/Usage.h"

namespace Quill {

DbResult<Json> ai_usage_summary(Connection const& connection, std::int64_t now)
{
    auto since = now - AI_USAGE_WINDOW_MS;
    // SUM over no rows is NULL in SQL, so coalesce turns an empty window into two zeros.
    auto counts = TRY(connection.query_row(
        "SELECT coalesce(sum(CASE WHEN ok = 1 THEN 1 ELSE 0 END), 0), coalesce(sum(CASE WHEN ok = 0 THEN 1 ELSE 0 "
        "END), 0) "
        "FROM ai_run_log WHERE created_at >= ?1",
        [](Statement& row) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
            return std::pair { TRY(row.column_int64(0)), TRY(row.column_int64(1)) };
        },
        since));

    // The last call and the last error are extras: a failure there shows as null rather than failing the summary.
    Json last_at = nullptr;
    // MAX over an empty table still yields one row holding NULL, hence the second check on the
    // optional inside the result.
    auto newest = connection.query_row(
        "SELECT MAX(created_at) FROM ai_run_log", [](Statement& row) { return row.column_optional_int64(0); });
    if (newest && *newest)
        last_at = **newest;
    // An error shows only while no success is as recent: a failure at 100 followed by a success at
    // 200 gives null, and a further failure at 300 appears.
    Json last_error = nullptr;
    auto error = connection.query_optional(
        "SELECT error FROM ai_run_log WHERE ok = 0 AND error IS NOT NULL "
        "AND created_at > (SELECT coalesce(MAX(created_at), 0) FROM ai_run_log WHERE ok = 1) "
        "ORDER BY created_at DESC, id DESC LIMIT 1",
        [](Statement& row) { return row.column_text(0); });
    if (error && *error)
        last_error = **error;

    // Failed runs count here as well, and equal counts are ordered by task id to keep the list
    // stable.
    auto statement = TRY(connection.prepare("SELECT task, count(*) AS runs FROM ai_run_log WHERE created_at >= ?1 "
                                            "GROUP BY task ORDER BY runs DESC, task ASC"));
    TRY(statement.bind(1, since));
    Json by_task = Json::array();
    while (TRY(statement.step())) {
        auto task = TRY(statement.column_text(0));
        auto runs = TRY(statement.column_int64(1));
        by_task.push_back(Json::array({ std::move(task), runs }));
    }

    Json out = Json::object();
    out["ok30d"] = counts.first;
    out["failed30d"] = counts.second;
    out["lastAt"] = std::move(last_at);
    out["lastError"] = std::move(last_error);
    out["byTask"] = std::move(by_task);
    return out;
}

} // namespace Quill
