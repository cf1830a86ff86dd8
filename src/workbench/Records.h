#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Quill {

// The records of notes, plans and the assistant's memory as the interface sees them, with their row readers.
// The memory record lives here until the assistant has a module of its own; the workbench reads it.

struct NoteView {
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string body;
    bool pinned { false };
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
};

struct PlanView {
    std::int64_t id { 0 };
    std::string uid;
    std::string title;
    std::string note;
    std::optional<std::int64_t> due_at;
    std::int64_t progress { 0 };
    std::string status;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t rev { 0 };
    bool overdue { false };
    bool due_today { false };
    std::optional<std::int64_t> project_id;
    std::optional<std::string> project_name;
};

struct MemoryRecord {
    std::int64_t id { 0 };
    std::string body;
    std::string source;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
};

// Columns "id, uid, title, body, pinned, created_at, updated_at, rev".
DbResult<NoteView> note_row_from_sql(Statement const& row);
// The twelve columns of the plan queries; `now` decides the overdue and due-today flags.
DbResult<PlanView> plan_row_from_sql(Statement const& row, std::int64_t now);
// Columns "id, body, source, created_at, updated_at".
DbResult<MemoryRecord> memory_row_from_sql(Statement const& row);

void to_json(Json& json, NoteView const& note);
void to_json(Json& json, PlanView const& plan);

} // namespace Quill
