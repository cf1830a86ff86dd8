#pragma once

#include "storage/Database.h"

#include <cstdint>

namespace Quill {

// `left` − `right` in 64-bit two's complement: the difference of two extreme sums wraps instead of being undefined.
inline std::int64_t wrapping_difference(std::int64_t left, std::int64_t right)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(left) - static_cast<std::uint64_t>(right));
}

// The one integer a bound aggregate statement gives; the statement is reset for its next binding.
inline DbResult<std::int64_t> single_integer(Statement& query)
{
    if (!TRY(query.step()))
        return std::unexpected(access_error("Query returned no rows"));
    auto value = TRY(query.column_int64(0));
    TRY(query.reset());
    return value;
}

} // namespace Quill
