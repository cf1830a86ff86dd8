#pragma once

#include <expected>
#include <string>
#include <utility>

namespace Quill {

// Failures are values. Most command-facing code reports a readable text; stores use DbError (storage/DbError.h).
template<typename T>
using Result = std::expected<T, std::string>;

using Unexpected = std::unexpected<std::string>;

inline Unexpected fail(std::string text) { return Unexpected(std::move(text)); }

namespace Detail {
template<typename T, typename E>
T take_value(std::expected<T, E>& result) { return std::move(*result); }
template<typename E>
void take_value(std::expected<void, E>&) { }
}

}

// Propagates the error of an std::expected, or yields its value. The error converts to the caller's error type,
// so a DbError can flow into a Result<T> (see DbError's conversion to text).
#define TRY(expression)                                                                                              \
    ({                                                                                                               \
        auto _try_result = (expression);                                                                             \
        if (!_try_result) [[unlikely]]                                                                               \
            return std::unexpected(std::move(_try_result).error());                                                  \
        ::Quill::Detail::take_value(_try_result);                                                                    \
    })
