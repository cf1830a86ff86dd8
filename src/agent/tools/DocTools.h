#pragma once

#include "docs/Store.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The old body, then the section after exactly one empty line (none added where the body already ends with one);
// the section alone when the body is empty.
std::string join_doc_section(std::string_view old_body, std::string_view section);

// Brings the document's Markdown copy on disk in step with its row and registers the copy among the recent files
// with the source "agent". Answers "\n磁盘副本：{path}", or the empty text when no copy was written. Never fails:
// a copy or registration that fails leaves an "[agent]" line on standard error and the saved row as it is.
std::string mirror_note(Connection const& connection, std::optional<DocumentRecord> const& previous, std::int64_t id);

} // namespace Quill
