#pragma once

#include "agent/Records.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The assistant's conversations: `agent_thread` and `agent_message`. Device-local tables; no write here marks the
// cloud snapshot dirty. Functions taking `now` read the clock through their caller, so tests can stop or turn it.

// The stamp of the next thread write: the larger of `now` and the largest `updated_at` + 1 (saturating), so the
// thread written last is first in the list even when the clock stands still or goes back.
DbResult<std::int64_t> next_thread_stamp(Connection const& connection, std::int64_t now);

// The first non-blank line, trimmed, at most 40 scalar values, "…" appended when it was longer; "" when none.
std::string thread_title_from_text(std::string_view text);

// Writes one message and moves its thread to the head of the list, in one immediate transaction; a user row also
// gives an untitled thread its title. Blank `reasoning` and blank or "[]" `images` are stored as NULL.
DbResult<std::int64_t> insert_agent_message(
    Connection const& connection, std::int64_t thread_id, NewAgentMessage const& message, std::int64_t now);
DbResult<std::int64_t> insert_agent_message(
    Connection const& connection, std::int64_t thread_id, NewAgentMessage const& message);

// A tool row answering `call`, with its status and content.
DbResult<std::int64_t> store_tool_message(Connection const& connection, std::int64_t thread_id, StoredCall const& call,
    std::string_view status, std::string_view content);

// Settles a tool row: only "ok", "error" and "denied" are accepted. An id naming no tool row changes nothing.
DbResult<void> update_tool_status(
    Connection const& connection, std::int64_t message_id, std::string_view status, std::string_view content);

// A waiting tool row that waits again after part of its call ran: its content and the arguments left. Only a
// "pending" row changes.
DbResult<void> update_waiting_tool(
    Connection const& connection, std::int64_t message_id, std::string_view content, std::string_view arguments);

DbResult<std::vector<AgentMessageRow>> load_agent_history(Connection const& connection, std::int64_t thread_id);
// The newest tool row waiting for confirmation; its calls, reasoning and images read as empty.
DbResult<std::optional<AgentMessageRow>> load_pending_tool(Connection const& connection, std::int64_t thread_id);
// A missing thread fails with "找不到这条会话（id={id}），可能已被删除".
DbResult<AgentThreadSummary> load_thread_summary(Connection const& connection, std::int64_t thread_id);

// The summary, history and pending row of a thread, on a connection of its own.
DbResult<AgentThreadView> load_thread_view(
    DbHandle const& handle, std::int64_t thread_id, std::optional<AgentStopReason> stopped);
DbResult<AgentThreadView> read_thread_view(
    Connection const& connection, std::int64_t thread_id, std::optional<AgentStopReason> stopped);
// The same with the history already read (what `load_agent_history` gives for the thread now).
DbResult<AgentThreadView> thread_view_with_history(Connection const& connection, std::int64_t thread_id,
    std::vector<AgentMessageRow> history, std::optional<AgentStopReason> stopped);
AgentTurnResult thread_view_to_result(AgentThreadView view);

// The thread commands' work.
inline constexpr std::int64_t AGENT_THREAD_LIST_LIMIT = 100;
DbResult<std::vector<AgentThreadSummary>> list_agent_threads(Connection const& connection);
DbResult<AgentThreadSummary> create_agent_thread(Connection const& connection, std::int64_t now);
DbResult<std::int64_t> delete_agent_thread(Connection const& connection, std::int64_t thread_id);

} // namespace Quill
