#pragma once

#include "common/Json.h"

#include <string_view>

namespace Quill {

// The member `key` of an object; null when the value is no object or has no such member.
Json const* json_member(Json const& object, std::string_view key);
Json* json_member(Json& object, std::string_view key);

} // namespace Quill
