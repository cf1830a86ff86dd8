#pragma once

#include <expected>
#include <string>
#include <utility>

namespace Quill {

// Failures are values. Helpers that fail with a readable text answer Result<T>; stores and modules whose failures
// have a kind answer ErrorOr<T> (common/Error.h).
template<typename T>
using Result = std::expected<T, std::string>;

using Unexpected = std::unexpected<std::string>;

inline Unexpected fail(std::string text)
{
    return Unexpected(std::move(text));
}

namespace Detail {
template<typename T, typename E>
T take_value(std::expected<T, E>& result)
{
    return std::move(*result);
}
template<typename E>
void take_value(std::expected<void, E>&)
{
}
} // namespace Detail

} // namespace Quill

// Propagates the error of an std::expected, or yields its value. The error converts to the caller's error type:
// a Result<T>'s text flows into an ErrorOr<T> as a message; an Error never becomes text on its own.
// Take the value into a local before an aggregate's braces (or an initializer list) rather than inside them after a
// member that owns something: GCC skips the destructors of the members already built when the early return leaves
// from inside the braces, so their memory (or prepared statement) leaks. Among the arguments of a function or
// constructor call it is safe.
#define TRY(expression)                                                                                                \
    ({                                                                                                                 \
        auto _try_result = (expression);                                                                               \
        if (!_try_result) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(_try_result).error());                                                    \
        ::Quill::Detail::take_value(_try_result);                                                                      \
    })
