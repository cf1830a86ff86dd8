#pragma once

#include "common/Json.h"
#include "storage/DbError.h"

#include <cstdint>
#include <string_view>

namespace Quill {

// The answer of the save commands: the saved row and its new revision.
struct SaveResult {
    std::int64_t id { 0 };
    std::int64_t rev { 0 };
};

void to_json(Json& json, SaveResult const& result);

// The refusal of a whole-content save that carries a stale revision: `given` is the caller's, `stored` the row's.
DbError rev_conflict_error(std::string_view entity, std::int64_t given, std::int64_t stored, std::int64_t id);

} // namespace Quill
