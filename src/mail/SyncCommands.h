#pragma once

#include "lib/CommandRegistry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The last `lines` lines (1..200, 40 when absent) of a log text, read lossily: CRLF counts as a line end, a final
// line without one counts, and the lines are joined by single line feeds.
std::string log_tail_lines(std::string_view bytes, std::optional<std::uint64_t> lines);

// mail_sync, mail_sync_all, mail_folder_state, mail_sync_log_tail and the ignore, pending, halt and health
// commands. None requires a signed-in account.
void register_mail_sync_commands(CommandRegistry& registry);

} // namespace Quill
