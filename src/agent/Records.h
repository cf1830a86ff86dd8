#pragma once

#include "ai/Chat.h"
#include "common/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// One tool call as an assistant row keeps it: the call the model made, with its arguments as JSON text.
using StoredCall = ToolCall;

// The `calls` column: a compact JSON array of {"id","name","args"} string objects; none for an empty list (NULL).
std::optional<std::string> stored_calls_json(std::vector<StoredCall> const& calls);
// Reads the `calls` column leniently: an array of such objects or of [id, name, args] arrays. NULL, text that does
// not parse, or any other shape reads as no calls. Extra keys are ignored; a non-string value spoils the list.
std::vector<StoredCall> read_stored_calls(std::optional<std::string_view> text);
// Reads the `images` column: a JSON array of strings, else no images.
std::vector<std::string> read_stored_images(std::optional<std::string_view> text);

// A row to write to `agent_message`; absent fields are SQL NULL.
struct NewAgentMessage {
    std::string_view role;
    std::string_view content;
    std::optional<std::string_view> calls {};
    std::optional<std::string_view> call_id {};
    std::optional<std::string_view> tool_name {};
    std::optional<std::string_view> tool_args {};
    std::optional<std::string_view> tool_status {};
    std::optional<std::string_view> reasoning {};
    std::optional<std::string_view> images {};
};

// One `agent_message` row as read back.
struct AgentMessageRow {
    std::int64_t id { 0 };
    std::string role;
    std::string content;
    std::vector<StoredCall> calls;
    std::optional<std::string> call_id;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_args;
    std::optional<std::string> tool_status;
    std::int64_t created_at { 0 };
    std::string reasoning;
    std::vector<std::string> images;
};

struct AgentThreadSummary {
    std::int64_t id { 0 };
    std::string title;
    std::int64_t created_at { 0 };
    std::int64_t updated_at { 0 };
    std::int64_t message_count { 0 };
};

// Why a turn ended before the model finished: the round limit, or the user's cancel.
enum class AgentStopReason {
    Rounds,
    User,
};
std::string_view stop_reason_text(AgentStopReason reason);

// A thread read back: its summary, every message in id order and the tool row waiting for confirmation.
struct AgentThreadView {
    AgentThreadSummary thread;
    std::vector<AgentMessageRow> messages;
    std::optional<AgentMessageRow> pending;
    std::optional<AgentStopReason> stopped;
};

// The answer of a turn and of opening a thread, keys "thread", "messages", "pending", "stopped".
struct AgentTurnResult {
    AgentThreadSummary thread;
    std::vector<AgentMessageRow> messages;
    std::optional<AgentMessageRow> pending;
    // Null, "rounds" or "user".
    std::optional<std::string> stopped;
};

// What every tool call answers: its text for the model, and false for a failure (stored as tool status "error").
struct ToolOutcome {
    std::string text;
    bool ok { true };
    // Set when the call did part of its work and stopped before a step that needs the user's Allow: the arguments
    // of what is left, as they will run. The call then waits like one that needed the Allow from the start, and
    // `text` tells what already ran.
    std::optional<std::string> waiting_arguments {};

    // A refusal or failure, told to the model as its text.
    static ToolOutcome failed(std::string text) { return { std::move(text), false }; }
};

void to_json(Json& json, AgentThreadSummary const& summary);
// The message view of a row: neither its reasoning nor its images.
Json agent_message_view_json(AgentMessageRow const& row);
void to_json(Json& json, AgentTurnResult const& result);

} // namespace Quill
