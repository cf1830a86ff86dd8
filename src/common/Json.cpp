#include "common/Json.h"

#include "common/Unicode.h"

#include <fmt/format.h>
#include <limits>
#include <set>
#include <vector>

namespace Quill {

// nlohmann quotes the token it stopped at ("; last read: '…'"), which may be a piece of a secret: keep the kind of
// fault and its position only.
static std::string describe_parse_error(std::string_view what)
{
    auto quoted = what.find("; last read: '");
    if (quoted == std::string_view::npos)
        return std::string(what);
    return std::string(what.substr(0, quoted));
}

Result<Json> parse_json_strict(std::string_view text, JsonReadOptions options)
{
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool too_deep = false;
    auto callback = [&](int depth, nlohmann::detail::parse_event_t event, Json& parsed) -> bool {
        using Event = nlohmann::detail::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // `depth` counts the containers around this one. Whatever lies deeper is dropped, never built.
            if (depth >= JSON_MAX_DEPTH) {
                too_deep = true;
                return false;
            }
            if (event == Event::object_start && options.refuse_duplicate_keys)
                open_objects.emplace_back();
            break;
        case Event::object_end:
            if (options.refuse_duplicate_keys && depth < JSON_MAX_DEPTH && !open_objects.empty())
                open_objects.pop_back();
            break;
        case Event::key:
            if (options.refuse_duplicate_keys && depth <= JSON_MAX_DEPTH && !open_objects.empty()
                && !open_objects.back().insert(parsed.get<std::string>()).second) {
                if (duplicate.empty())
                    duplicate = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        return true;
    };
    Json value;
    try {
        // A text shorter than the depth bound cannot nest that deep; without duplicate checks it needs no watching,
        // and the plain parser is several times faster on the many small values stores read back.
        if (!options.refuse_duplicate_keys && text.size() < static_cast<std::size_t>(JSON_MAX_DEPTH))
            value = Json::parse(text.begin(), text.end(), nullptr, true, false);
        else
            value = Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (nlohmann::json::exception const& error) {
        return fail(describe_parse_error(error.what()));
    }
    if (too_deep)
        return fail(fmt::format("JSON nested deeper than {} levels", JSON_MAX_DEPTH));
    if (!duplicate.empty())
        return fail(fmt::format("duplicate key `{}`", error_excerpt(duplicate)));
    return value;
}

std::string json_compact(Json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_pretty(Json const& value)
{
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_excerpt(std::string_view text)
{
    return truncate_with_ellipsis(text, ERROR_EXCERPT_SCALARS);
}

std::string json_excerpt(Json const& value)
{
    if (!value.is_string())
        return error_excerpt(json_compact(value));
    // One scalar more than is quoted: whatever follows the cut still shows as "…".
    auto const& text = value.get_ref<std::string const&>();
    auto cut = byte_offset_of_scalar(text, ERROR_EXCERPT_SCALARS + 1);
    return error_excerpt(json_compact(Json(text.substr(0, cut))));
}

char const* json_type_name(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer";
    case Json::value_t::number_float:
        return "float";
    case Json::value_t::string:
        return "string";
    case Json::value_t::array:
        return "array";
    case Json::value_t::object:
        return "object";
    default:
        return "value";
    }
}

static std::string describe(Json const& value)
{
    if (value.is_primitive())
        return fmt::format("{} `{}`", json_type_name(value), json_excerpt(value));
    return json_type_name(value);
}

static Unexpected wrong_type(Json const& value, std::string_view expected)
{
    return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

template<typename T>
static Result<T> to_signed(Json const& value, std::string_view name)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        return static_cast<T>(number);
    }
    return wrong_type(value, name);
}

template<typename T>
static Result<T> to_unsigned(Json const& value, std::string_view name)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > std::numeric_limits<T>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        return static_cast<T>(number);
    }
    if (value.is_number_integer())
        return fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), name));
    return wrong_type(value, name);
}

Result<std::int64_t> json_to_int64(Json const& value)
{
    return to_signed<std::int64_t>(value, "i64");
}
Result<std::int32_t> json_to_int32(Json const& value)
{
    return to_signed<std::int32_t>(value, "i32");
}
Result<std::uint64_t> json_to_uint64(Json const& value)
{
    return to_unsigned<std::uint64_t>(value, "u64");
}
Result<std::uint32_t> json_to_uint32(Json const& value)
{
    return to_unsigned<std::uint32_t>(value, "u32");
}

Result<double> json_to_double(Json const& value)
{
    if (value.is_number())
        return value.get<double>();
    return wrong_type(value, "f64");
}

Result<bool> json_to_bool(Json const& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    return wrong_type(value, "a boolean");
}

Result<std::string> json_to_string(Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return wrong_type(value, "a string");
}

} // namespace Quill
