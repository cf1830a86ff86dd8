#include "workflow/SaveInput.h"

#include "common/JsonMember.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// Names one field in a refusal: `name`, `steps[2].kind`, `edges[0]`.
std::string field_name(std::string_view parent, std::string_view key)
{
    if (parent.empty())
        return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

template<typename T>
Result<T> read_as(Json const& value, std::string const& field, Result<T> (*reader)(Json const&))
{
    auto read = reader(value);
    if (!read)
        return fail(fmt::format("`{}`: {}", field, read.error()));
    return std::move(*read);
}

// A member that must be there.
template<typename T>
Result<T> required(Json const& object, std::string_view parent, std::string_view key, Result<T> (*reader)(Json const&))
{
    auto const field = field_name(parent, key);
    auto const* value = json_member(object, key);
    if (!value)
        return fail(fmt::format("missing field `{}`", field));
    return read_as(*value, field, reader);
}

// A member that takes `fallback` when absent.
template<typename T>
Result<T> defaulted(
    Json const& object, std::string_view parent, std::string_view key, T fallback, Result<T> (*reader)(Json const&))
{
    auto const* value = json_member(object, key);
    if (!value)
        return fallback;
    return read_as(*value, field_name(parent, key), reader);
}

// A member that is none when absent or null.
template<typename T>
Result<std::optional<T>> optional_member(
    Json const& object, std::string_view parent, std::string_view key, Result<T> (*reader)(Json const&))
{
    auto const* value = json_member(object, key);
    if (!value || value->is_null())
        return std::optional<T>();
    return std::optional<T>(TRY(read_as(*value, field_name(parent, key), reader)));
}

Result<void> require_object(Json const& value, std::string_view field)
{
    if (!value.is_object())
        return fail(fmt::format("`{}`: invalid type: {}, expected an object", field, json_type_name(value)));
    return {};
}

// An array member, empty when absent.
Result<Json const*> array_member(Json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    if (!value)
        return nullptr;
    if (!value->is_array())
        return fail(fmt::format("`{}`: invalid type: {}, expected an array", key, json_type_name(*value)));
    return value;
}

Result<StepInput> read_step(Json const& value, std::string const& field)
{
    TRY(require_object(value, field));
    StepInput step;
    step.kind = TRY(required(value, field, "kind", json_to_string));
    step.label = TRY(defaulted(value, field, "label", std::string(), json_to_string));
    if (auto const* config = json_member(value, "config"))
        step.config = *config;
    step.risk_level = TRY(defaulted(value, field, "riskLevel", std::int64_t { 0 }, json_to_int64));
    step.max_retries = TRY(defaulted(value, field, "maxRetries", std::int64_t { 0 }, json_to_int64));
    step.x = TRY(defaulted(value, field, "x", std::int64_t { -1 }, json_to_int64));
    step.y = TRY(defaulted(value, field, "y", std::int64_t { -1 }, json_to_int64));
    return step;
}

Result<EdgeInput> read_edge(Json const& value, std::string const& field)
{
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("`{}`: invalid length {}, expected [from, to]", field, value.size()));
        return EdgeInput { TRY(read_as(value[0], field + "[0]", json_to_int64)),
            TRY(read_as(value[1], field + "[1]", json_to_int64)) };
    }
    if (!value.is_object())
        return fail(
            fmt::format("`{}`: invalid type: {}, expected {{from, to}} or [from, to]", field, json_type_name(value)));
    return EdgeInput { TRY(required(value, field, "from", json_to_int64)),
        TRY(required(value, field, "to", json_to_int64)) };
}

} // namespace

Result<SaveInput> save_input_from_json(Json const& value)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a workflow object", json_type_name(value)));
    SaveInput input;
    input.id = TRY(optional_member(value, "", "id", json_to_int64));
    input.name = TRY(required(value, "", "name", json_to_string));
    input.description = TRY(defaulted(value, "", "description", std::string(), json_to_string));
    input.cron = TRY(defaulted(value, "", "cron", std::string(), json_to_string));
    input.trigger_kind = TRY(defaulted(value, "", "triggerKind", std::string(), json_to_string));
    input.launch_mode = TRY(defaulted(value, "", "launchMode", std::string(), json_to_string));
    input.enabled = TRY(defaulted(value, "", "enabled", true, json_to_bool));
    input.preauth_until = TRY(optional_member(value, "", "preauthUntil", json_to_int64));
    if (auto const* steps = TRY(array_member(value, "steps"))) {
        input.steps.reserve(steps->size());
        for (std::size_t index = 0; index < steps->size(); ++index)
            input.steps.push_back(TRY(read_step((*steps)[index], fmt::format("steps[{}]", index))));
    }
    if (auto const* edges = TRY(array_member(value, "edges"))) {
        input.edges.reserve(edges->size());
        for (std::size_t index = 0; index < edges->size(); ++index)
            input.edges.push_back(TRY(read_edge((*edges)[index], fmt::format("edges[{}]", index))));
    }
    input.rev = TRY(optional_member(value, "", "rev", json_to_int64));
    input.prompt = TRY(optional_member(value, "", "prompt", json_to_string));
    return input;
}

} // namespace Quill
