#pragma once

#include "storage/Database.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The per-account key/value settings. Neither function marks data dirty for the cloud sync: callers that write a
// synced key do that themselves.
DbResult<std::optional<std::string>> pref_get_value(Connection const& connection, std::string_view key);
// Longest key (after trimming) and value a setting may have, in bytes; longer ones are refused.
inline constexpr std::size_t PREF_KEY_LIMIT = 1024;
inline constexpr std::size_t PREF_VALUE_LIMIT = 4 * 1024 * 1024;

DbResult<void> pref_set_value(Connection const& connection, std::string_view key, std::string_view value);

} // namespace Quill
