#include "common/Json.h"
#include "common/JsonMember.h"

#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace Quill {

// nlohmann quotes the token it stopped at ("; last read: '…'"), and a number too large to hold whole ("number
// overflow parsing '…'", a million digits as readily as ten); either may be a piece of a secret: keep the kind of
// fault and its position only.
static std::string describe_parse_error(std::string_view what)
{
    for (std::string_view quote : { "; last read: '", " parsing '" }) {
        if (auto quoted = what.find(quote); quoted != std::string_view::npos)
            return std::string(what.substr(0, quoted));
    }
    return std::string(what);
}

namespace {

// Builds the value from the reader's events. Members are appended to an object's storage as they come and checked
// for repeats once the object closes, by sorting their positions: the ordered object's own insert searches its
// members one by one, which made a peer's object of many thousands of keys cost quadratic time to read.
class StrictBuilder {
public:
    StrictBuilder(JsonReadOptions options, BuildLimits limits)
        : m_options(options)
        , m_own_budget(limits)
        , m_budget(options.shared_budget ? *options.shared_budget : m_own_budget)
    {
    }

    bool null() { return charge(JSON_ITEMS_PER_VALUE) && add(Json(nullptr)); }
    bool boolean(bool value) { return charge(JSON_ITEMS_PER_VALUE) && add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return charge(JSON_ITEMS_PER_VALUE) && add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return charge(JSON_ITEMS_PER_VALUE) && add(Json(value)); }
    bool number_float(Json::number_float_t value, Json::string_t const&)
    {
        return charge(JSON_ITEMS_PER_VALUE) && add(Json(value));
    }
    bool string(Json::string_t& value)
    {
        return charge(JSON_ITEMS_PER_VALUE, value.size()) && add(Json(std::move(value)));
    }
    bool binary(Json::binary_t& value)
    {
        return charge(JSON_ITEMS_PER_VALUE, value.size()) && add(Json(Json::binary_t(std::move(value))));
    }

    bool start_object(std::size_t)
    {
        return charge(JSON_ITEMS_PER_VALUE + JSON_ITEMS_PER_CONTAINER) && open(Json::object());
    }
    bool start_array(std::size_t)
    {
        return charge(JSON_ITEMS_PER_VALUE + JSON_ITEMS_PER_CONTAINER) && open(Json::array());
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key)
    {
        if (!charge(JSON_ITEMS_PER_MEMBER, key.size()))
            return false;
        m_open.back().pending_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        m_error = describe_parse_error(error.what());
        return false;
    }

    Json& root() { return m_root; }
    BuildBudget const& budget() const { return m_budget; }
    std::optional<std::string> const& error() const { return m_error; }
    bool too_deep() const { return m_too_deep; }
    std::optional<std::string> const& duplicate() const { return m_duplicate; }

private:
    using Members = Json::object_t::Container;

    struct Open {
        Json* value;
        std::string pending_key;
    };

    // Places a finished value in the innermost open container (or as the whole value) and returns where it lives.
    Json* place(Json&& value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto& open = m_open.back();
        if (open.value->is_array()) {
            auto& array = open.value->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& members = static_cast<Members&>(open.value->get_ref<Json::object_t&>());
        members.emplace_back(std::move(open.pending_key), std::move(value));
        return &members.back().second;
    }

    // Charged before anything is built: a refused charge ends the read there.
    bool charge(std::uint64_t items, std::uint64_t text_bytes = 0)
    {
        return m_budget.charge_items(items) && m_budget.charge_text(text_bytes);
    }

    bool add(Json&& value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container)
    {
        // The containers already open are the ones around this one; whatever lies deeper is never built.
        if (m_open.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
            m_too_deep = true;
            return false;
        }
        Json* placed = place(std::move(container));
        m_open.push_back(Open { placed, {} });
        return true;
    }

    bool close()
    {
        if (m_open.back().value->is_object())
            settle_repeats(static_cast<Members&>(m_open.back().value->get_ref<Json::object_t&>()));
        m_open.pop_back();
        return true;
    }

    // Finds members sharing a key. Refused: remembers the key whose second appearance comes first in the text.
    // Allowed: the last value wins, in the first one's place, as the ordered object's own insert would have left it.
    void settle_repeats(Members& members)
    {
        if (members.size() < 2)
            return;
        std::vector<std::uint32_t> order(members.size());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
            [&](std::uint32_t left, std::uint32_t right) { return members[left].first < members[right].first; });
        std::vector<bool> dropped;
        std::optional<std::uint32_t> first_repeat;
        for (std::size_t start = 0; start < order.size();) {
            auto end = start + 1;
            while (end < order.size() && members[order[end]].first == members[order[start]].first)
                ++end;
            if (end - start > 1) {
                if (!first_repeat || order[start + 1] < *first_repeat)
                    first_repeat = order[start + 1];
                if (!m_options.refuse_duplicate_keys) {
                    dropped.resize(members.size());
                    members[order[start]].second = std::move(members[order[end - 1]].second);
                    for (auto i = start + 1; i < end; ++i)
                        dropped[order[i]] = true;
                }
            }
            start = end;
        }
        if (!first_repeat)
            return;
        if (m_options.refuse_duplicate_keys) {
            if (!m_duplicate)
                m_duplicate = members[*first_repeat].first;
            return;
        }
        // Keys are const inside the object, so the survivors are rebuilt rather than shifted in place.
        Members kept;
        kept.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!dropped[i])
                kept.emplace_back(members[i].first, std::move(members[i].second));
        }
        members.swap(kept);
    }

    JsonReadOptions m_options;
    BuildBudget m_own_budget;
    BuildBudget& m_budget;
    Json m_root;
    std::vector<Open> m_open;
    std::optional<std::string> m_error;
    // The empty key is a key like any other, so "no repeat" is an empty optional, not an empty text.
    std::optional<std::string> m_duplicate;
    bool m_too_deep { false };
};

// The text as the library's reader sees it: a run of blanks between tokens cut to JSON_KEPT_BLANKS. The reader keeps
// every character it passes outside strings and numbers (for its error texts) until the next one, so an answer of
// gigabytes of blanks would otherwise be copied whole. Inside a string every byte passes.
class BlankCutText {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    BlankCutText(char const* at, char const* end)
        : m_at(at)
        , m_end(end)
    {
    }

    reference operator*() const { return *m_at; }
    BlankCutText& operator++()
    {
        char const passed = *m_at++;
        if (m_in_string) {
            if (m_escaped)
                m_escaped = false;
            else if (passed == '\\')
                m_escaped = true;
            else if (passed == '"')
                m_in_string = false;
            return *this;
        }
        if (!is_blank(passed)) {
            m_in_string = passed == '"';
            m_blanks = 0;
            return *this;
        }
        if (++m_blanks >= JSON_KEPT_BLANKS) {
            while (m_at != m_end && is_blank(*m_at))
                ++m_at;
            m_blanks = 0;
        }
        return *this;
    }
    BlankCutText operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(BlankCutText const& other) const { return m_at == other.m_at; }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    char const* m_at;
    char const* m_end;
    std::size_t m_blanks { 0 };
    bool m_in_string { false };
    bool m_escaped { false };
};

} // namespace

BuildLimits json_default_build_limits(std::size_t text_size)
{
    return BuildLimits { .text_bytes = text_size + JSON_BUILD_FLOOR, .items = text_size / 2 + JSON_BUILD_FLOOR };
}

BuildLimits json_build_limits(std::size_t text_size, std::uint64_t max_items)
{
    auto limits = json_default_build_limits(text_size);
    limits.items = std::min(limits.items, max_items);
    return limits;
}

Result<Json> parse_json_strict(std::string_view text, JsonReadOptions options)
{
    StrictBuilder builder(options, options.build.value_or(json_default_build_limits(text.size())));
    BlankCutText const begin(text.data(), text.data() + text.size());
    BlankCutText const end(text.data() + text.size(), text.data() + text.size());
    bool const complete = Json::sax_parse(begin, end, &builder, nlohmann::json::input_format_t::json, true, false);
    if (builder.too_deep())
        return fail(fmt::format("JSON nested deeper than {} levels", JSON_MAX_DEPTH));
    if (builder.budget().spent_on() == BuildBudget::Spent::Items)
        return fail(fmt::format("JSON builds more than {} items", builder.budget().limits().items));
    if (builder.budget().spent_on() == BuildBudget::Spent::Text)
        return fail(fmt::format("JSON holds more than {} bytes of text", builder.budget().limits().text_bytes));
    if (builder.error())
        return fail(*builder.error());
    if (!complete)
        return fail("JSON text could not be read");
    if (builder.duplicate())
        return fail(fmt::format("duplicate key `{}`", error_excerpt(*builder.duplicate())));
    return std::move(builder.root());
}

std::string json_compact(Json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_pretty(Json const& value)
{
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The offset of the first byte at or after `from` that a JSON string cannot hold as it is ('"', '\\' and the controls
// below 0x20), or text.size().
static std::size_t next_byte_to_escape(std::string_view text, std::size_t from)
{
    auto const found = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == '"' || byte == '\\';
    });
    return static_cast<std::size_t>(found - text.begin());
}

Result<void> append_json_string(std::string& out, std::string_view text)
{
    if (!is_valid_utf8(text)) {
        // Only the library knows its own words for the fault; and should it accept the text after all, its
        // output is the answer.
        try {
            out += Json(std::string(text)).dump();
            return {};
        } catch (nlohmann::json::exception const& error) {
            return fail(error.what());
        }
    }
    // Room for the quotes and an escape every eight bytes or so, so that a text of lines is not copied again half
    // way when its escapes outgrow the room.
    out.reserve(out.size() + text.size() + text.size() / 8 + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (auto at = next_byte_to_escape(text, 0); at < text.size(); at = next_byte_to_escape(text, run)) {
        out.append(text, run, at - run);
        run = at + 1;
        auto byte = static_cast<unsigned char>(text[at]);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += fmt::format("\\u{:04x}", byte);
            break;
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
    return {};
}

void append_json_number(std::string& out, std::int64_t value)
{
    fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
}

void append_json_number(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The library's own shortest round-trip form, so that the text is the one dump() writes.
    std::array<char, 64> digits;
    auto* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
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

Json const* json_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Json* json_member(Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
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
Result<std::uint8_t> json_to_uint8(Json const& value)
{
    return to_unsigned<std::uint8_t>(value, "u8");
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
