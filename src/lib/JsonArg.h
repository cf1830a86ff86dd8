#pragma once

#include "common/Json.h"
#include "common/Result.h"

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace Quill {

// Strict conversion of one JSON argument to a C++ type. Records use their own from_json.
template<typename T>
struct JsonArg {
    static Result<T> read(Json const& value)
    {
        try {
            return value.get<T>();
        } catch (nlohmann::json::exception const& error) {
            // Quoted in an answer: kept short whatever the value embedded in it.
            return fail(error_excerpt(error.what()));
        }
    }
};
template<>
struct JsonArg<std::int64_t> {
    static Result<std::int64_t> read(Json const& value) { return json_to_int64(value); }
};
template<>
struct JsonArg<std::int32_t> {
    static Result<std::int32_t> read(Json const& value) { return json_to_int32(value); }
};
template<>
struct JsonArg<std::uint64_t> {
    static Result<std::uint64_t> read(Json const& value) { return json_to_uint64(value); }
};
template<>
struct JsonArg<std::uint32_t> {
    static Result<std::uint32_t> read(Json const& value) { return json_to_uint32(value); }
};
template<>
struct JsonArg<std::uint8_t> {
    static Result<std::uint8_t> read(Json const& value) { return json_to_uint8(value); }
};
template<>
struct JsonArg<double> {
    static Result<double> read(Json const& value) { return json_to_double(value); }
};
template<>
struct JsonArg<bool> {
    static Result<bool> read(Json const& value) { return json_to_bool(value); }
};
template<>
struct JsonArg<std::string> {
    static Result<std::string> read(Json const& value) { return json_to_string(value); }
};
template<>
struct JsonArg<Json> {
    static Result<Json> read(Json const& value) { return value; }
};
template<typename T>
struct JsonArg<std::vector<T>> {
    static Result<std::vector<T>> read(Json const& value)
    {
        if (!value.is_array())
            return fail(fmt::format("invalid type: {}, expected a sequence", json_type_name(value)));
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(JsonArg<T>::read(element)));
        return out;
    }
};

} // namespace Quill
