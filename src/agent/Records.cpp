/*
 * Converts between the agent's records and JSON: the text of stored columns in both directions,
 * and rows and turn results into objects for callers. Reading is all or nothing: parse_column
 * admits only an array, and one element of the wrong kind empties the whole result. An unreadable
 * column therefore looks the same as an empty one, and no error is reported.
 */
#include "agent/Records.h"

namespace Quill {

std::optional<std::string> stored_calls_json(std::vector<StoredCall> const& calls)
{
    if (calls.empty())
        return std::nullopt;
    Json array = Json::array();
    // The arguments are JSON text already and are stored as a string, so they are escaped a second
    // time: {"id":7} becomes "{\"id\":7}".
    for (auto const& call : calls)
        array.push_back(Json { { "id", call.id }, { "name", call.name }, { "args", call.arguments } });
    return json_compact(array);
}

namespace {

// The strings are moved out of the parsed value, which is thrown away afterwards.
std::optional<StoredCall> read_stored_call(Json& element)
{
    // One slot each for id, name and args, in that order. A slot still null after the search means
    // the key was missing.
    Json* fields[3] = { nullptr, nullptr, nullptr };
    if (element.is_object()) {
        for (auto& [key, value] : element.items()) {
            if (key == "id")
                fields[0] = &value;
            else if (key == "name")
                fields[1] = &value;
            else if (key == "args")
                fields[2] = &value;
        }
    } else if (element.is_array() && element.size() == 3) {
        // The positional form goes by place: ["c1","forget","{}"] reads like the object with these
        // three values.
        for (std::size_t i = 0; i < 3; ++i)
            fields[i] = &element[i];
    } else {
        return std::nullopt;
    }
    // All three are checked before anything is moved, since get_ref below needs a string.
    for (auto const* field : fields) {
        if (!field || !field->is_string())
            return std::nullopt;
    }
    return StoredCall { std::move(fields[0]->get_ref<std::string&>()), std::move(fields[1]->get_ref<std::string&>()),
        std::move(fields[2]->get_ref<std::string&>()) };
}

std::optional<Json> parse_column(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    // A repeated key does not make the column unreadable.
    auto parsed = parse_json_strict(*text, { .refuse_duplicate_keys = false });
    // Valid JSON of another kind, such as {} or null, is treated like text that does not parse.
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    return std::move(*parsed);
}

} // namespace

std::vector<StoredCall> read_stored_calls(std::optional<std::string_view> text)
{
    auto array = parse_column(text);
    if (!array)
        return {};
    std::vector<StoredCall> calls;
    calls.reserve(array->size());
    for (auto& element : *array) {
        auto call = read_stored_call(element);
        // The whole column is one value: a list with a foreign element is not that shape at all.
        if (!call)
            return {};
        calls.push_back(std::move(*call));
    }
    return calls;
}

std::vector<std::string> read_stored_images(std::optional<std::string_view> text)
{
    auto array = parse_column(text);
    if (!array)
        return {};
    std::vector<std::string> paths;
    paths.reserve(array->size());
    // ["a.png", 3] reads as no images, not as the one good path.
    for (auto& element : *array) {
        if (!element.is_string())
            return {};
        paths.push_back(std::move(element.get_ref<std::string&>()));
    }
    return paths;
}

std::string_view stop_reason_text(AgentStopReason reason)
{
    // Every value but Rounds reads as "user", so a new reason needs a branch of its own here.
    return reason == AgentStopReason::Rounds ? "rounds" : "user";
}

// The JSON library finds this overload by its argument type; that is how `result.thread` converts
// in the turn result below.
void to_json(Json& json, AgentThreadSummary const& summary)
{
    json = Json { { "id", summary.id }, { "title", summary.title }, { "createdAt", summary.created_at },
        { "updatedAt", summary.updated_at }, { "messageCount", summary.message_count } };
}

Json agent_message_view_json(AgentMessageRow const& row)
{
    // Starting from an explicit array makes a row without calls give [] and not null.
    Json calls = Json::array();
    for (auto const& call : row.calls)
        calls.push_back(Json { { "id", call.id }, { "name", call.name }, { "args", call.arguments } });
    return Json { { "id", row.id }, { "role", row.role }, { "content", row.content }, { "calls", std::move(calls) },
        { "callId", row.call_id }, { "toolName", row.tool_name }, { "toolArgs", row.tool_args },
        { "toolStatus", row.tool_status }, { "createdAt", row.created_at } };
}

void to_json(Json& json, AgentTurnResult const& result)
{
    Json messages = Json::array();
    for (auto const& row : result.messages)
        messages.push_back(agent_message_view_json(row));
    // Rows have no to_json of their own, so messages and `pending` go through
    // agent_message_view_json by hand, and a missing `pending` is written as null.
    json = Json { { "thread", result.thread }, { "messages", std::move(messages) },
        { "pending", result.pending ? agent_message_view_json(*result.pending) : Json(nullptr) },
        { "stopped", result.stopped } };
}

} // namespace Quill
