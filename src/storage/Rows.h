#pragma once

#include "storage/Database.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace Quill {

using IdTextCount = std::tuple<std::int64_t, std::string, std::int64_t>;
using TextCountSum = std::tuple<std::string, std::int64_t, std::int64_t>;

// Steps a bound statement to its end, reading each row as (integer, text, integer). A column of another storage
// class (NULL included) or a failing step ends the whole collection with that error; nothing gathered is kept.
DbResult<std::vector<IdTextCount>> collect_id_text_count_rows(Statement& statement);
// The same for rows of (text, integer, integer), in the order the statement gives them.
DbResult<std::vector<TextCountSum>> collect_text_count_sum_rows(Statement& statement);

} // namespace Quill
