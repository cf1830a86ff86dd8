#include "learn/asr/HelperLines.h"

#include "common/Json.h"

#include <limits>

namespace Quill {

namespace {

// The integer under `key`, when it is one and lies in [low, high].
std::optional<std::int64_t> integer_at(Json const& object, char const* key, std::int64_t low, std::int64_t high)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    std::int64_t value = 0;
    if (found->is_number_unsigned()) {
        auto unsigned_value = found->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(high))
            return std::nullopt;
        value = static_cast<std::int64_t>(unsigned_value);
    } else {
        value = found->get<std::int64_t>();
    }
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

std::string asr_helper_line(AsrHelperLine const& line)
{
    Json object = Json::object();
    if (auto const* wave = std::get_if<AsrWaveLine>(&line)) {
        object["rate"] = wave->sample_rate;
        object["samples"] = wave->samples;
    } else if (std::holds_alternative<AsrReadyLine>(line)) {
        object["ready"] = true;
    } else {
        auto const& window = std::get<AsrWindowLine>(line);
        object["window"] = window.number;
        object["total"] = window.total;
        // The library's text may hold invalid UTF-8: it travels with replacement characters.
        object["result"] = window.result;
    }
    return json_compact(object);
}

Result<AsrHelperLine> parse_asr_helper_line(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object())
        return fail("识别进程的输出不是 JSON 对象");
    auto const& object = *parsed;
    auto wrong = [] { return fail("识别进程的输出不对"); };
    if (object.size() == 2 && object.contains("rate")) {
        auto rate = integer_at(object, "rate", 0, std::numeric_limits<std::int32_t>::max());
        auto samples = integer_at(object, "samples", 0, std::numeric_limits<std::int32_t>::max());
        if (!rate || !samples)
            return wrong();
        return AsrWaveLine { static_cast<std::int32_t>(*rate), *samples };
    }
    if (object.size() == 1 && object.contains("ready")) {
        if (object["ready"] != true)
            return wrong();
        return AsrReadyLine {};
    }
    if (object.size() == 3 && object.contains("window")) {
        auto total = integer_at(object, "total", 1, std::numeric_limits<std::uint32_t>::max());
        auto number = integer_at(object, "window", 1, total.value_or(0));
        auto result = object.find("result");
        if (!total || !number || result == object.end() || !result->is_string())
            return wrong();
        return AsrWindowLine { static_cast<std::uint32_t>(*number), static_cast<std::uint32_t>(*total),
            result->get<std::string>() };
    }
    return wrong();
}

} // namespace Quill
