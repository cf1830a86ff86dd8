#pragma once

#include "storage/Database.h"
#include "storage/Revision.h"
#include "workbench/Records.h"

#include <optional>
#include <string>
#include <vector>

namespace Quill {

using NoteRow = NoteView;

DbResult<std::vector<NoteRow>> load_notes(Connection const& connection);
DbResult<std::optional<NoteRow>> first_note(Connection const& connection);
DbResult<SaveResult> save_note(Connection const& connection, std::optional<std::int64_t> id, std::optional<std::int64_t> rev,
    std::optional<std::string> const& title, std::string const& body);
DbResult<void> set_note_pinned(Connection const& connection, std::int64_t id, bool pinned);
DbResult<int> delete_note(Connection const& connection, std::int64_t id);

}
