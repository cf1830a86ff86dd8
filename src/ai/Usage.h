#pragma once

#include "common/Json.h"
#include "storage/Database.h"

#include <cstdint>

namespace Quill {

// The AI call summary of the last 30 days before `now`, read from the call log.
DbResult<Json> ai_usage_summary(Connection const& connection, std::int64_t now);

inline constexpr std::int64_t AI_USAGE_WINDOW_MS = 2'592'000'000;

} // namespace Quill
