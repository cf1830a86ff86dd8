#include "workbench/Records.h"

#include "storage/Shared.h"

namespace Quill {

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

} // namespace Quill
