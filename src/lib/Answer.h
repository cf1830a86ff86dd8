#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "common/Result.h"
#include "common/Unicode.h"

#include <fmt/format.h>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace Quill {

// One answer to one call: compact JSON when `ok`, otherwise the error string exactly as the interface receives it.
struct Answer {
    bool ok { false };
    std::string body;
};

// The longest error text an answer carries, in scalar values, whatever went into it: a refusal that quotes a whole
// argument (a path, an address, a name) would otherwise hand a huge argument back whole. Far above any message
// written for a person, the end of a server's error output included.
inline constexpr std::size_t ANSWER_ERROR_MAX_SCALARS = 16'384;

// An error text as the interface receives it: cut to ANSWER_ERROR_MAX_SCALARS, ending in "…" when cut.
inline std::string answer_error_text(std::string text)
{
    if (text.size() <= ANSWER_ERROR_MAX_SCALARS)
        return text;
    return truncate_with_ellipsis(text, ANSWER_ERROR_MAX_SCALARS);
}

// Accepts exactly one answer; may be called from any thread.
using AnswerChannel = std::function<void(Answer)>;

// The answer's error when a result cannot be written as JSON (`what`: the JSON writer's own words).
inline std::string answer_serialize_error(std::string_view what)
{
    return fmt::format("failed to serialize the answer: {}", what);
}

namespace Detail {

template<typename T>
struct IsExpected : std::false_type {
};
template<typename V, typename E>
struct IsExpected<std::expected<V, E>> : std::true_type {
};

// Writes a command's result as the answer: compact JSON in the record's field order, `null` for no value.
template<typename R>
Answer answer_from(R&& result)
{
    static_assert(IsExpected<std::remove_cvref_t<R>>::value, "a command returns Result<value> or ErrorOr<value>");
    using Value = typename std::remove_cvref_t<R>::value_type;
    if (!result) {
        // The one place where an error becomes the text the interface receives.
        if constexpr (std::is_same_v<typename std::remove_cvref_t<R>::error_type, Error>)
            return Answer { false, answer_error_text(result.error().to_string()) };
        else
            return Answer { false, answer_error_text(std::string(std::move(result).error())) };
    }
    try {
        if constexpr (std::is_void_v<Value>) {
            return Answer { true, "null" };
        } else if constexpr (std::is_same_v<Value, JsonText>) {
            return Answer { true, std::move(result->text) };
        } else {
            Json json = std::move(*result);
            return Answer { true, json.dump() };
        }
    } catch (nlohmann::json::exception const& error) {
        return Answer { false, answer_serialize_error(error.what()) };
    }
}

} // namespace Detail

} // namespace Quill
