#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The interface's own diagnostic lines: "<ms> <line>\n" appended to velmorune-cmd.log in the user's private
// runtime folder. Best effort: every failure is swallowed.
inline constexpr std::uint64_t DIAG_LOG_LIMIT = 4 * 1024 * 1024;
// One entry stays on one line and within this many bytes (after escaping), cut on a character boundary and marked
// with DIAG_ENTRY_CUT_MARKER.
inline constexpr std::size_t DIAG_ENTRY_LIMIT = 16 * 1024;
inline constexpr std::string_view DIAG_ENTRY_CUT_MARKER = "…[cut]";

// The entry as written, so that no text can forge a line of its own: control characters (C0, DEL, C1, the line and
// paragraph separators) escaped as \n, \r, \t or a backslash, "u" and four hex digits; ill-formed UTF-8 as U+FFFD;
// at most DIAG_ENTRY_LIMIT bytes before the marker.
std::string diag_log_entry(std::string_view line);

std::optional<std::filesystem::path> diag_log_path();
void diag_log_append(std::string_view line);

void register_diag_commands(CommandRegistry& registry);

// The diagnostic log as a feature of the application.
Feature diag_feature();

} // namespace Quill
