#pragma once

#include "common/BuildBudget.h"
#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// An empty optional is written as null, and null reads back as empty.
namespace nlohmann {
template<typename T>
struct adl_serializer<std::optional<T>> {
    template<typename BasicJson>
    static void to_json(BasicJson& json, std::optional<T> const& value)
    {
        if (value)
            json = *value;
        else
            json = nullptr;
    }
    template<typename BasicJson>
    static void from_json(BasicJson const& json, std::optional<T>& value)
    {
        if (json.is_null())
            value.reset();
        else
            value = json.template get<T>();
    }
};
} // namespace nlohmann

namespace Quill {

// Records crossing the command boundary keep their keys in declared order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects any outside text may have. Real answers stay within a few dozen levels;
// without a bound a peer's deeply nested value exhausts the stack when the ordered object copies its members.
inline constexpr int JSON_MAX_DEPTH = 256;

// Blanks between tokens passed on to the library's reader, which keeps every character since the last string or
// number for its error texts: a run of blanks longer than this is cut to this many.
inline constexpr std::size_t JSON_KEPT_BLANKS = 16;

// What the reader charges as it builds: each value one item, each array or object two more (its own storage), each
// object member two more (its key's place), and every string's and key's bytes as text. An item stands for about
// sixteen bytes of the built value, so a budget in items bounds the memory a text can make the reader take, however
// small the text: a text of nothing but `[],` would otherwise build some twenty times its size.
inline constexpr std::uint64_t JSON_ITEMS_PER_VALUE = 1;
inline constexpr std::uint64_t JSON_ITEMS_PER_CONTAINER = 2;
inline constexpr std::uint64_t JSON_ITEMS_PER_MEMBER = 2;
// The room every read has whatever the text's size.
inline constexpr std::uint64_t JSON_BUILD_FLOOR = 65'536;

// The default budget of a text of `text_size` bytes: one item for every two bytes and a byte of text for every byte,
// each plus JSON_BUILD_FLOOR. Everything a text of plain values (`[1,2,3]`, strings, objects with names) holds fits;
// empty containers packed tight do not.
BuildLimits json_default_build_limits(std::size_t text_size);
// The same with at most `max_items` items: for a large answer whose worth lies in a few long strings.
BuildLimits json_build_limits(std::size_t text_size, std::uint64_t max_items);

struct JsonReadOptions {
    // A member repeated inside one object is refused, naming the key. When false the last one wins, as most
    // readers do (for peers whose answers are read as they meant them). Default: refused.
    bool refuse_duplicate_keys { true };
    // What the value read may hold (see JSON_ITEMS_PER_VALUE); a text that needs more is refused as soon as it
    // does, naming the limit. A reader of a large answer whose worth lies in a few long strings sets a lower item
    // count. Default (empty): json_default_build_limits of the text's size.
    std::optional<BuildLimits> build {};
    // A budget several reads share (the messages of one answer), charged in place of `build`: many small texts
    // each within their own budget could otherwise build together many times what one text of their size may.
    // Once spent, every later read with it is refused. Default (null): a budget of this read's own.
    BuildBudget* shared_budget { nullptr };
};

// The one reader of outside JSON text. Refuses nesting deeper than JSON_MAX_DEPTH, a value past its build budget and
// any trailing text. Error texts give the kind of fault and its position, never the text read, so a secret store's
// content cannot leak through them. Positions count a run of more than JSON_KEPT_BLANKS blanks between tokens as that
// many: the reader does not keep the rest of such a run.
Result<Json> parse_json_strict(std::string_view text, JsonReadOptions options = {});

// Compact and pretty (two-space) writers; invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_compact(Json const& value);
std::string json_pretty(Json const& value);

// An answer written as compact JSON text already: a command answering one is answered with these bytes as they
// are. For large answers written straight from database rows, without building a Json value first.
struct JsonText {
    std::string text;
};

// Writers of JSON text byte for byte as Json::dump() writes the same value (no ASCII escaping, "\u001f" in lower
// case, "1.0" for a whole double, null for NaN and the infinities).
// A string: fails on invalid UTF-8, appending nothing, with the text of the exception dump() throws for it.
Result<void> append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::int64_t value);
void append_json_number(std::string& out, double value);

// Error texts quote outside text and values by at most this many scalar values, so that a huge argument is not
// copied whole into its refusal.
inline constexpr std::size_t ERROR_EXCERPT_SCALARS = 200;

// The first ERROR_EXCERPT_SCALARS scalar values of outside text, cut on a character boundary and ending in "…" when
// cut.
std::string error_excerpt(std::string_view text);

// json_compact(value) quoted as error_excerpt does, without writing out a huge string first.
std::string json_excerpt(Json const& value);

// Name of a JSON value's type as it appears in error texts ("string", "integer", "float", ...).
char const* json_type_name(Json const& value);

// Strict scalar readers: an integer never comes from a float (1.0 is not an integer), an unsigned never from a
// negative number. The error text says what was found and what was expected.
Result<std::int64_t> json_to_int64(Json const& value);
Result<std::uint64_t> json_to_uint64(Json const& value);
Result<std::int32_t> json_to_int32(Json const& value);
Result<std::uint32_t> json_to_uint32(Json const& value);
// One element of a byte array: an integer 0 to 255 (300, -1, 2.5 and "a" are refused, never wrapped or cut).
Result<std::uint8_t> json_to_uint8(Json const& value);
Result<double> json_to_double(Json const& value);
Result<bool> json_to_bool(Json const& value);
Result<std::string> json_to_string(Json const& value);

} // namespace Quill
