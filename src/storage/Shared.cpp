#include "storage/Shared.h"

#include <fmt/format.h>

namespace Quill {

std::optional<std::tm> local_date_from_ms(std::int64_t ms)
{
    // Floor division: -1 ms is one millisecond before the epoch, in second -1.
    std::int64_t seconds = ms / 1000;
    if (ms % 1000 < 0)
        --seconds;
    // Stay inside the years a calendar library can represent (about ±262,000 years).
    constexpr std::int64_t limit = 8'210'298'412'799LL;
    if (seconds > limit || seconds < -limit)
        return std::nullopt;
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local {};
    if (!localtime_r(&time, &local))
        return std::nullopt;
    return local;
}

std::string local_day_text(std::int64_t ms)
{
    auto date = local_date_from_ms(ms);
    if (!date)
        return "<invalid>";
    long year = static_cast<long>(date->tm_year) + 1900;
    if (year >= 0 && year <= 9999)
        return fmt::format("{:04}-{:02}-{:02}", year, date->tm_mon + 1, date->tm_mday);
    return fmt::format("{:+05}-{:02}-{:02}", year, date->tm_mon + 1, date->tm_mday);
}

bool same_local_day(std::optional<std::int64_t> first, std::int64_t second)
{
    if (!first)
        return false;
    // No local calendar day lasts two days, whatever the zone's transitions: instants that far apart never share
    // one, and lists of plans skip the time-zone lookup for them.
    constexpr std::int64_t two_days_ms = 2 * 86'400'000LL;
    if (*first > second + two_days_ms || *first < second - two_days_ms)
        return false;
    return local_day_text(*first) == local_day_text(second);
}

DbResult<NoteView> note_row_from_sql(Statement const& row)
{
    NoteView note;
    note.id = TRY(row.column_int64(0));
    note.uid = TRY(row.column_text(1));
    note.title = TRY(row.column_text(2));
    note.body = TRY(row.column_text(3));
    note.pinned = TRY(row.column_int64(4)) == 1;
    note.created_at = TRY(row.column_int64(5));
    note.updated_at = TRY(row.column_int64(6));
    note.rev = TRY(row.column_int64(7));
    return note;
}

DbResult<PlanView> plan_row_from_sql(Statement const& row, std::int64_t now)
{
    PlanView plan;
    plan.id = TRY(row.column_int64(0));
    plan.uid = TRY(row.column_text(1));
    plan.title = TRY(row.column_text(2));
    plan.note = TRY(row.column_text(3));
    plan.due_at = TRY(row.column_optional_int64(4));
    plan.progress = TRY(row.column_int64(5));
    plan.status = TRY(row.column_text(6));
    plan.created_at = TRY(row.column_int64(7));
    plan.updated_at = TRY(row.column_int64(8));
    plan.rev = TRY(row.column_int64(9));
    plan.project_id = TRY(row.column_optional_int64(10));
    plan.project_name = TRY(row.column_optional_text(11));
    plan.overdue = plan.status != "done" && plan.due_at && *plan.due_at < now;
    plan.due_today = same_local_day(plan.due_at, now);
    return plan;
}

DbResult<MemoryRecord> memory_row_from_sql(Statement const& row)
{
    MemoryRecord memory;
    memory.id = TRY(row.column_int64(0));
    memory.body = TRY(row.column_text(1));
    memory.source = TRY(row.column_text(2));
    memory.created_at = TRY(row.column_int64(3));
    memory.updated_at = TRY(row.column_int64(4));
    return memory;
}

void to_json(Json& json, NoteView const& note)
{
    json = Json::object();
    json["id"] = note.id;
    json["uid"] = note.uid;
    json["title"] = note.title;
    json["body"] = note.body;
    json["pinned"] = note.pinned;
    json["createdAt"] = note.created_at;
    json["updatedAt"] = note.updated_at;
    json["rev"] = note.rev;
}

void to_json(Json& json, PlanView const& plan)
{
    json = Json::object();
    json["id"] = plan.id;
    json["uid"] = plan.uid;
    json["title"] = plan.title;
    json["note"] = plan.note;
    json["dueAt"] = plan.due_at;
    json["progress"] = plan.progress;
    json["status"] = plan.status;
    json["createdAt"] = plan.created_at;
    json["updatedAt"] = plan.updated_at;
    json["rev"] = plan.rev;
    json["overdue"] = plan.overdue;
    json["dueToday"] = plan.due_today;
    json["projectId"] = plan.project_id;
    json["projectName"] = plan.project_name;
}

}
