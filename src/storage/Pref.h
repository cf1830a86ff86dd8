#pragma once

#include "storage/Database.h"

#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The per-account key/value settings. Neither function marks data dirty for the cloud sync: callers that write a
// synced key do that themselves.
DbResult<std::optional<std::string>> pref_get_value(Connection const& connection, std::string_view key);
DbResult<void> pref_set_value(Connection const& connection, std::string_view key, std::string_view value);

}
