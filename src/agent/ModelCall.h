#pragma once

#include "ai/AgentChat.h"
#include "storage/Database.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill {

// One model step of a turn: the request runs as a job of the blocking pool while the turn's thread waits in short
// slices of the monotonic clock and looks at the cancel flag after each slice that brought nothing.

inline constexpr std::chrono::milliseconds MODEL_WAIT_SLICE { 120 };

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The user stopped the turn while the model was asked.
struct ModelStopped { };
// A reply, a stop, or a failure with its text.
using ModelOutcome = std::variant<ChatReply, ModelStopped, Error>;

// `slice`: how long the wait goes on after the flag is set before it ends; a reply seen after the flag is never used,
// and none is asked for once the flag is set.
ModelOutcome call_agent_model(
    AgentChatInput const& input, CancelFlag const& cancel, std::chrono::milliseconds slice = MODEL_WAIT_SLICE);

// `call_agent_model` with the two recoveries, each at most once: a service that demands the reasoning of earlier
// replies gets the history shortened, one that refuses images gets the thread's history again in text-only mode.
ModelOutcome ask_agent_model(DbHandle const& handle, std::int64_t thread_id, AgentChatInput const& input,
    CancelFlag const& cancel, std::chrono::milliseconds slice = MODEL_WAIT_SLICE);

// The failure names status 400, 415 or 422 and, lower-cased, speaks of images.
bool is_image_rejection(std::string_view failure);

// The history up to the last user message, or that message alone when an earlier reply has no reasoning; none when
// that is the whole history (a retry would send the same request) or there is no user message.
std::optional<std::vector<Wire>> reasoning_retry_history(std::vector<Wire> const& history);

} // namespace Quill
