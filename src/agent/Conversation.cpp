/*
 * Stores the assistant's threads and messages in SQLite and reads them back as views. New messages
 * go through insert_agent_message, which adds the row and raises the thread's updated_at in one
 * transaction; the two tool updates change a row in place and leave that stamp alone. Reading
 * joins a summary, the history in id order and the newest pending tool row into an
 * AgentThreadView, which thread_view_to_result turns into a turn result. Nothing is kept in memory
 * between calls: the functions meet only in the tables, above all in the tool_status and
 * updated_at columns.
 */
#include "agent/Conversation.h"

#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

// read_message_row reads these by position, 0 for id up to 10 for images, so a column added or
// moved here must be changed there too.
constexpr std::string_view MESSAGE_COLUMNS
    = "id, role, content, calls, call_id, tool_name, tool_args, tool_status, created_at, reasoning, images";
// Stops before any WHERE or ORDER BY so that callers can append their own. The count is a
// subquery, not a join, so a thread without messages still yields a row, with 0. summary_row
// depends on this column order.
constexpr std::string_view SUMMARY_SELECT = "SELECT t.id, t.title, t.created_at, t.updated_at, (SELECT COUNT(*) FROM "
                                            "agent_message m WHERE m.thread_id = t.id) FROM agent_thread t";

// Moves a column's value into place; going through TRY would copy each text once more.
template<typename T>
DbResult<void> take(DbResult<T> value, T& target)
{
    if (!value)
        return std::unexpected(std::move(value).error());
    target = std::move(*value);
    return {};
}

// Fills a row the caller owns, which lets load_agent_history build messages directly inside its
// vector. On failure the target may be left partly filled, so callers drop it.
DbResult<void> read_message_row(Statement const& row, bool with_extras, AgentMessageRow& message)
{
    std::optional<std::string> calls;
    std::optional<std::string> reasoning;
    std::optional<std::string> images;
    TRY(take(row.column_int64(0), message.id));
    TRY(take(row.column_text(1), message.role));
    TRY(take(row.column_text(2), message.content));
    TRY(take(row.column_optional_text(3), calls));
    TRY(take(row.column_optional_text(4), message.call_id));
    TRY(take(row.column_optional_text(5), message.tool_name));
    TRY(take(row.column_optional_text(6), message.tool_args));
    TRY(take(row.column_optional_text(7), message.tool_status));
    TRY(take(row.column_int64(8), message.created_at));
    TRY(take(row.column_optional_text(9), reasoning));
    TRY(take(row.column_optional_text(10), images));
    // All eleven columns have been read by now, so a column that cannot be read fails in both
    // modes. The flag only decides whether the stored calls and images are parsed and the
    // reasoning is kept.
    if (with_extras) {
        message.calls = read_stored_calls(calls);
        if (reasoning)
            message.reasoning = std::move(*reasoning);
        message.images = read_stored_images(images);
    }
    return {};
}

DbResult<AgentMessageRow> message_row(Statement const& row, bool with_extras)
{
    AgentMessageRow message;
    TRY(read_message_row(row, with_extras, message));
    return message;
}

DbResult<AgentThreadSummary> summary_row(Statement const& row)
{
    AgentThreadSummary summary;
    summary.id = TRY(row.column_int64(0));
    summary.title = TRY(row.column_text(1));
    summary.created_at = TRY(row.column_int64(2));
    summary.updated_at = TRY(row.column_int64(3));
    summary.message_count = TRY(row.column_int64(4));
    return summary;
}

// Only the test trims; text that passes is returned with its blanks intact. With the flag set " []
// " becomes NULL, without it the same text is stored as it stands.
std::optional<std::string_view> blank_as_null(std::optional<std::string_view> text, bool empty_array_too)
{
    if (!text || is_blank(*text))
        return std::nullopt;
    if (empty_array_too && trim_white_space(*text) == "[]")
        return std::nullopt;
    return text;
}

} // namespace

DbResult<std::int64_t> next_thread_stamp(Connection const& connection, std::int64_t now)
{
    // MAX over an empty table is NULL; COALESCE makes it 0, so the first thread still gets a
    // usable stamp.
    auto largest = TRY(connection.query_row(
        "SELECT COALESCE(MAX(updated_at), 0) FROM agent_thread", [](Statement& row) { return row.column_int64(0); }));
    // Adding 1 to the largest int64 would be signed overflow, which is undefined, so the value
    // stays put there. Normally, with a largest stamp of 1500, a clock at 1000 gives 1501 and a
    // clock at 2000 gives 2000.
    auto next = largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
    return std::max(now, next);
}

std::string thread_title_from_text(std::string_view text)
{
    std::size_t start = 0;
    // The bound is inclusive so that empty text makes one harmless pass. A last line without a
    // newline sets end to the size, and start then becomes size + 1, which ends the loop. For "\n
    // Hello\nx" the first line is empty, the second spans 1 to 8 and gives "Hello".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trim_white_space(text.substr(start, end - start));
        if (!line.empty())
            return truncate_with_ellipsis(line, 40, "…");
        start = end + 1;
    }
    return {};
}

DbResult<std::int64_t> insert_agent_message(
    Connection const& connection, std::int64_t thread_id, NewAgentMessage const& message, std::int64_t now)
{
    // Immediate: a deferred transaction that reads first would fail at once with SQLITE_BUSY under WAL when another
    // turn committed between the read and the write; taking the write lock first waits through the busy time-out.
    auto transaction = TRY(Transaction::begin(connection, true));
    // The message keeps the caller's clock, while the thread gets the raised stamp, so created_at
    // can be lower than the thread's updated_at. History is ordered by id, so a clock that goes
    // back does not reorder messages.
    auto created = now;
    // Read while the write lock is held: no other connection can raise the largest stamp before
    // the UPDATE below uses it.
    auto stamp = TRY(next_thread_stamp(connection, now));
    auto reasoning = blank_as_null(message.reasoning, false);
    auto images = blank_as_null(message.images, true);
    TRY(connection.execute("INSERT INTO agent_message (thread_id, role, content, calls, call_id, tool_name, "
                           "tool_args, tool_status, created_at, reasoning, images) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                           "?7, ?8, ?9, ?10, ?11)",
        thread_id, message.role, message.content, message.calls, message.call_id, message.tool_name, message.tool_args,
        message.tool_status, created, reasoning, images));
    // Belongs to the connection and names its latest insert, so it is taken before any other
    // statement could insert a row.
    auto id = connection.last_insert_rowid();
    TRY(connection.execute("UPDATE agent_thread SET updated_at = ?1 WHERE id = ?2", stamp, thread_id));
    if (message.role == "user") {
        auto title = thread_title_from_text(message.content);
        // The title = '' condition lets only an untitled thread be named, so later user messages
        // do not rename it. A message of blank lines gives no title and leaves the thread open to
        // be named by the next one.
        if (!title.empty())
            TRY(connection.execute(
                "UPDATE agent_thread SET title = ?1 WHERE id = ?2 AND title = ''", title, thread_id));
    }
    TRY(transaction.commit());
    return id;
}

DbResult<std::int64_t> insert_agent_message(
    Connection const& connection, std::int64_t thread_id, NewAgentMessage const& message)
{
    return insert_agent_message(connection, thread_id, message, now_ms());
}

// Copies the call's id, name and arguments into the row, so a pending call can be read back from
// load_pending_tool without searching the message that asked for it. The "tool" role is what both
// update functions filter on, and it keeps the content from becoming the thread's title.
DbResult<std::int64_t> store_tool_message(Connection const& connection, std::int64_t thread_id, StoredCall const& call,
    std::string_view status, std::string_view content)
{
    return insert_agent_message(connection, thread_id,
        { .role = "tool",
            .content = content,
            .call_id = call.id,
            .tool_name = call.name,
            .tool_args = call.arguments,
            .tool_status = status });
}

DbResult<void> update_tool_status(
    Connection const& connection, std::int64_t message_id, std::string_view status, std::string_view content)
{
    // "pending" is refused as well, so a row cannot be put back to waiting through this function;
    // update_waiting_tool handles a call that goes on waiting.
    if (status != "ok" && status != "error" && status != "denied")
        return std::unexpected(Error::message(fmt::format("工具状态只能是 ok / error / denied，收到 {}", status)));
    // The number of changed rows is dropped, so success does not prove that the id named a tool
    // row. The content is replaced, not appended to.
    TRY(connection.execute("UPDATE agent_message SET tool_status = ?1, content = ?2 WHERE id = ?3 AND role = 'tool'",
        status, content, message_id));
    return {};
}

DbResult<void> update_waiting_tool(
    Connection const& connection, std::int64_t message_id, std::string_view content, std::string_view arguments)
{
    // tool_status is tested but not set, so the row stays pending and load_pending_tool goes on
    // finding it, now with the remaining arguments. A row settled in the meantime no longer
    // matches and keeps its result.
    TRY(connection.execute("UPDATE agent_message SET content = ?1, tool_args = ?2 WHERE id = ?3 AND role = 'tool' "
                           "AND tool_status = 'pending'",
        content, arguments, message_id));
    return {};
}

DbResult<std::vector<AgentMessageRow>> load_agent_history(Connection const& connection, std::int64_t thread_id)
{
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT {} FROM agent_message WHERE thread_id = ?1 ORDER BY id", MESSAGE_COLUMNS)));
    TRY(statement.bind(1, thread_id));
    // Rows are large: sized once and filled in place, a long thread is not moved around while it is read.
    auto count = TRY(connection.query_row(
        "SELECT COUNT(*) FROM agent_message WHERE thread_id = ?1", [](Statement& row) { return row.column_int64(0); },
        thread_id));
    std::vector<AgentMessageRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // The row is appended before it is read; a failed read leaves the function with the error, so
    // a half-filled last message is not handed out.
    while (TRY(statement.step()))
        TRY(read_message_row(statement, true, rows.emplace_back()));
    return rows;
}

DbResult<std::optional<AgentMessageRow>> load_pending_tool(Connection const& connection, std::int64_t thread_id)
{
    // When several rows wait, the highest id wins; an older one shows up only after the newer ones
    // have been settled.
    return connection.query_optional(
        fmt::format("SELECT {} FROM agent_message WHERE thread_id = ?1 AND role = "
                    "'tool' AND tool_status = 'pending' ORDER BY id DESC LIMIT 1",
            MESSAGE_COLUMNS),
        [](Statement& row) { return message_row(row, false); }, thread_id);
}

DbResult<AgentThreadSummary> load_thread_summary(Connection const& connection, std::int64_t thread_id)
{
    auto found = TRY(connection.query_optional(
        fmt::format("{} WHERE t.id = ?1", SUMMARY_SELECT), [](Statement& row) { return summary_row(row); }, thread_id));
    // Turns "no row" into an error, which is how the view functions below report a thread that
    // does not exist; an unknown id in load_agent_history merely gives an empty list.
    if (!found)
        return std::unexpected(Error::message(fmt::format("找不到这条会话（id={}），可能已被删除", thread_id)));
    return std::move(*found);
}

DbResult<AgentThreadView> read_thread_view(
    Connection const& connection, std::int64_t thread_id, std::optional<AgentStopReason> stopped)
{
    return thread_view_with_history(connection, thread_id, TRY(load_agent_history(connection, thread_id)), stopped);
}

// Saves a second read of the history for a caller that already holds it. The pending row is
// queried afresh, not looked for in the given messages, so it reflects the table at this moment.
DbResult<AgentThreadView> thread_view_with_history(Connection const& connection, std::int64_t thread_id,
    std::vector<AgentMessageRow> history, std::optional<AgentStopReason> stopped)
{
    AgentThreadView view;
    view.thread = TRY(load_thread_summary(connection, thread_id));
    view.messages = std::move(history);
    view.pending = TRY(load_pending_tool(connection, thread_id));
    view.stopped = stopped;
    return view;
}

DbResult<AgentThreadView> load_thread_view(
    DbHandle const& handle, std::int64_t thread_id, std::optional<AgentStopReason> stopped)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    return read_thread_view(connection, thread_id, stopped);
}

// Takes the view by value so that a caller can move it in and the messages are moved on. Without a
// stop reason, result.stopped keeps its default.
AgentTurnResult thread_view_to_result(AgentThreadView view)
{
    AgentTurnResult result;
    result.thread = std::move(view.thread);
    result.messages = std::move(view.messages);
    result.pending = std::move(view.pending);
    if (view.stopped)
        result.stopped = std::string(stop_reason_text(*view.stopped));
    return result;
}

DbResult<std::vector<AgentThreadSummary>> list_agent_threads(Connection const& connection)
{
    // Threads can share a stamp once it has saturated; the id then puts the newer one first and
    // keeps the order stable.
    auto statement
        = TRY(connection.prepare(fmt::format("{} ORDER BY t.updated_at DESC, t.id DESC LIMIT ?1", SUMMARY_SELECT)));
    TRY(statement.bind(1, AGENT_THREAD_LIST_LIMIT));
    std::vector<AgentThreadSummary> threads;
    while (TRY(statement.step()))
        threads.push_back(TRY(summary_row(statement)));
    return threads;
}

DbResult<AgentThreadSummary> create_agent_thread(Connection const& connection, std::int64_t now)
{
    auto stamp = TRY(next_thread_stamp(connection, now));
    // Both times get the raised stamp, which puts the new thread at the head of the list even
    // before it has a message. The empty title is the mark insert_agent_message looks for when it
    // names a thread.
    TRY(connection.execute(
        "INSERT INTO agent_thread (uid, title, created_at, updated_at) VALUES (?1, '', ?2, ?2)", uuid_v4(), stamp));
    return load_thread_summary(connection, connection.last_insert_rowid());
}

DbResult<std::int64_t> delete_agent_thread(Connection const& connection, std::int64_t thread_id)
{
    // An id that matches no thread is not an error here, unlike in load_thread_summary.
    return TRY(connection.execute("DELETE FROM agent_thread WHERE id = ?1", thread_id));
}

} // namespace Quill
