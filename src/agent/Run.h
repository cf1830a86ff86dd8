#pragma once

#include "agent/ModelCall.h"
#include "agent/Records.h"
#include "ai/Provider.h"
#include "context/Context.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace Quill {

// One turn of the assistant: the user's message (or the answer to a waiting call), then rounds of model replies and
// tool calls, every step stored the moment it is known, until the model answers without calls, a call waits for
// the user's Allow, the round limit is reached or the user stops it. The answer is the thread re-read at the end.

inline constexpr std::int64_t AGENT_ROUNDS_DEFAULT = 6;
inline constexpr std::int64_t AGENT_ROUNDS_FLOOR = 1;
inline constexpr std::int64_t AGENT_ROUNDS_CEILING = 30;
inline constexpr std::string_view PENDING_TOOL_TEXT = "等待用户确认（用户点了「允许」才会执行）";
inline constexpr std::string_view DENIED_TOOL_TEXT = "用户拒绝了这个动作，它没有被执行。";
// The answer stored for a call that the user's stop cut short or kept from running.
inline constexpr std::string_view STOPPED_TOOL_TEXT = "用户点了停止，这个动作没有执行完（或没有执行）。";
inline constexpr std::string_view THREAD_BUSY_TEXT = "这个会话还有一轮在进行，等它结束（或点停止）再发。";
inline constexpr std::string_view SKIPPED_TOOL_TEXT
    = "没有执行：这一轮前面有一步在等用户确认。确认之后还需要的话再调用一次。";
inline constexpr std::string_view NOTHING_PENDING_TEXT = "这条动作已经处理过了（或者会话里没有待确认的动作）";

struct TurnOptions {
    std::int64_t thread_id { 0 };
    // "zh" or "en".
    std::string language;
    std::optional<ContextRequest> context;
    std::optional<std::string> scope;
    CancelFlag cancel;
    // How long the wait for a model reply may go on after `cancel` is set before the turn ends (the reply is dropped).
    std::chrono::milliseconds wait_slice { MODEL_WAIT_SLICE };
};

DbResult<AgentThreadView> run_agent_turn(DbHandle const& handle, TurnOptions const& options, std::string const& text,
    std::optional<std::string> const& images);
DbResult<AgentThreadView> resume_agent_turn(
    DbHandle const& handle, TurnOptions const& options, std::int64_t message_id, bool allow);

// The active provider and its key (empty when none is stored); a non-local provider without a key is refused.
DbResult<std::pair<AiProvider, std::string>> check_agent_api_key(DbHandle const& handle);
DbResult<std::pair<AiProvider, std::string>> check_agent_api_key(Connection const& connection);
// The switch `agent.web` is exactly "1" (trimmed); an unreadable preference is off.
bool agent_web_enabled(DbHandle const& handle);
bool agent_web_enabled(Connection const& connection);
// `agent.max_rounds` through `clamp_agent_rounds`; missing or unreadable is 6.
std::int64_t agent_max_rounds(DbHandle const& handle);
std::int64_t agent_max_rounds(Connection const& connection);
// The round limit for a stored preference: 6 for anything that is not a signed 64-bit decimal, else within 1..=30.
std::int64_t clamp_agent_rounds(std::string_view text);

// At most one running turn per thread in this process (one process per user). A turn claims its thread after its
// own checks and before it stores anything; the claim ends when the value is dropped.
class ThreadClaim {
public:
    static std::optional<ThreadClaim> try_claim(std::int64_t thread_id);
    ThreadClaim(ThreadClaim&& other) noexcept;
    ThreadClaim& operator=(ThreadClaim&&) = delete;
    ThreadClaim(ThreadClaim const&) = delete;
    ~ThreadClaim();

private:
    explicit ThreadClaim(std::int64_t thread_id)
        : m_thread_id(thread_id)
    {
    }
    std::optional<std::int64_t> m_thread_id;
};

} // namespace Quill
