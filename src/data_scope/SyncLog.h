#pragma once

#include "platform/Paths.h"

#include <cstdint>
#include <string_view>

namespace Quill {

inline constexpr char const* SYNC_LOG_FILE_NAME = "mail-sync.log";
// A log past this size is first cut to its last SYNC_LOG_KEEP_BYTES.
inline constexpr std::uintmax_t SYNC_LOG_CUT_BYTES = 204'800;
inline constexpr std::uintmax_t SYNC_LOG_KEEP_BYTES = 102'400;

// Writes "[mail-sync] " and the line to standard error, then appends "[<unix seconds>] <line>" to mail-sync.log in
// the application data folder. Never fails its caller: every failure is dropped. One process-wide lock serialises
// the cut and the appends, so two threads never cut the log under each other.
void mail_sync_log_append(Platform::PathResolver const& paths, std::string_view line);

} // namespace Quill
