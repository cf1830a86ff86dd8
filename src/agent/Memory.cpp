/*
 * Keeps short memories in the agent_memory table, one row per distinct sentence. Saving collapses
 * white space, derives a comparison key from the result and then either inserts a row or refreshes
 * the one that already has the key. updated_at therefore means "last saved" and sets the order of
 * the list. The remember and forget functions wrap this for tool calls: each opens its own
 * connection and turns errors into text with a false flag.
 */
#include "agent/Memory.h"

#include "common/System.h"
#include "common/TextShape.h"
#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace Quill {

namespace {

constexpr std::string_view MEMORY_COLUMNS = "id, body, source, created_at, updated_at";

// Kept as strings, not characters, because the full-width marks take several bytes in UTF-8 and
// must be removed whole.
constexpr std::array<std::string_view, 10> TRAILING_MARKS = { "。", ".", "！", "!", "？", "?", "；", ";", "，", "," };

// Removes one mark per pass and starts over, since each removal can expose a different mark:
// "好的。!" loses "!" first, then "。". The result is a view into the argument and lives no longer
// than it.
std::string_view without_trailing_marks(std::string_view text)
{
    bool removed = true;
    while (removed && !text.empty()) {
        removed = false;
        for (auto mark : TRAILING_MARKS) {
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                removed = true;
                break;
            }
        }
    }
    return text;
}

} // namespace

std::string normalize_memory_body(std::string_view text)
{
    return collapse_whitespace(text);
}

std::string memory_dedupe_key(std::string_view normalised)
{
    // Must be a named local: the views taken from it below are copied into the returned string
    // before it goes away. "Likes Tea。" and "likes tea" both give "likes tea".
    auto lowered = to_lower_full(normalised);
    return std::string(trim_white_space(without_trailing_marks(lowered)));
}

DbResult<SavedMemory> save_agent_memory(
    Connection const& connection, std::string_view text, std::string_view source, std::int64_t now)
{
    auto body = normalize_memory_body(text);
    if (body.empty())
        return std::unexpected(Error::invalid("记忆内容不能为空"));
    // Counts scalar values of the collapsed body, not bytes, so ten Chinese characters count as 10
    // and runs of blanks in the input do not use up the limit.
    auto count = scalar_count(body);
    if (count > AGENT_MEMORY_MAX_BODY)
        return std::unexpected(Error::invalid(fmt::format(
            "一条记忆最多 {} 字符（现在 {} 字符）。更长的内容适合存成文档。", AGENT_MEMORY_MAX_BODY, count)));
    auto key = memory_dedupe_key(body);
    // A body such as "。！" is not empty but its key is. Without this check all such texts would
    // share one key and count as the same memory.
    if (key.empty())
        return std::unexpected(Error::invalid("记忆内容不能只有标点"));

    // Takes the write lock before looking up the key, so two connections saving the same sentence
    // cannot both miss it and both insert. The checks above come first, so rejected text does not
    // take the lock.
    auto transaction = TRY(Transaction::begin(connection, true));
    auto found = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM agent_memory WHERE dedupe = ?1", MEMORY_COLUMNS),
        [](Statement& row) { return memory_row_from_sql(row); }, key));
    SavedMemory saved;
    if (found) {
        // Only the time changes: the first wording, its source and its creation time stay, even if
        // the new text differs in case or closing punctuation.
        TRY(connection.execute("UPDATE agent_memory SET updated_at = ?2 WHERE id = ?1", found->id, now));
        // Read again because found still holds the old updated_at.
        saved.memory = TRY(connection.query_row(
            fmt::format("SELECT {} FROM agent_memory WHERE id = ?1", MEMORY_COLUMNS),
            [](Statement& row) { return memory_row_from_sql(row); }, found->id));
        saved.created = false;
    } else {
        TRY(connection.execute("INSERT INTO agent_memory (body, dedupe, source, created_at, updated_at) VALUES (?1, "
                               "?2, ?3, ?4, ?4)",
            body, key, source, now));
        // Relies on the key naming a single row, which the lookup under the same lock has just
        // shown to be absent.
        saved.memory = TRY(connection.query_row(
            fmt::format("SELECT {} FROM agent_memory WHERE dedupe = ?1", MEMORY_COLUMNS),
            [](Statement& row) { return memory_row_from_sql(row); }, key));
        saved.created = true;
    }
    TRY(transaction.commit());
    return saved;
}

DbResult<SavedMemory> save_agent_memory(Connection const& connection, std::string_view text, std::string_view source)
{
    return save_agent_memory(connection, text, source, now_ms());
}

DbResult<std::int64_t> delete_agent_memory(Connection const& connection, std::int64_t id)
{
    return TRY(connection.execute("DELETE FROM agent_memory WHERE id = ?1", id));
}

DbResult<std::int64_t> clear_agent_memories(Connection const& connection)
{
    return TRY(connection.execute("DELETE FROM agent_memory"));
}

DbResult<std::optional<AgentMemory>> load_agent_memory(Connection const& connection, std::int64_t id)
{
    return connection.query_optional(
        fmt::format("SELECT {} FROM agent_memory WHERE id = ?1", MEMORY_COLUMNS),
        [](Statement& row) { return memory_row_from_sql(row); }, id);
}

DbResult<std::vector<AgentMemory>> load_agent_memories(Connection const& connection)
{
    // Memories saved again move to the front along with new ones; equal times fall back to the
    // higher id.
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT {} FROM agent_memory ORDER BY updated_at DESC, id DESC", MEMORY_COLUMNS)));
    std::vector<AgentMemory> memories;
    while (TRY(statement.step()))
        memories.push_back(TRY(memory_row_from_sql(statement)));
    return memories;
}

ToolOutcome remember_agent_memory(DbHandle const& handle, std::string_view body)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return { connection.error().to_string(), false };
    auto saved = save_agent_memory(*connection, body, "agent");
    if (!saved)
        return { saved.error().to_string(), false };
    // Both branches count as success. The second quotes the stored wording, which may differ from
    // the text just passed in.
    if (saved->created)
        return { fmt::format("已记住 #{}：{}", saved->memory.id, saved->memory.body), true };
    return { fmt::format("这条以前就记过了（#{}），已把它排到最新。原文：{}", saved->memory.id, saved->memory.body),
        true };
}

ToolOutcome forget_agent_memory(DbHandle const& handle, std::int64_t id)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return { connection.error().to_string(), false };
    // Loaded before the delete because the reply quotes the body, which is gone afterwards. It
    // also lets an unknown id be answered with a hint instead of a silent success.
    auto found = load_agent_memory(*connection, id);
    if (!found)
        return { found.error().to_string(), false };
    if (!*found)
        return { fmt::format("没有 #{} 这条记忆。用 list_notes 之类看不到记忆；编号来自系统提示词里那一段。", id),
            false };
    auto deleted = delete_agent_memory(*connection, id);
    if (!deleted)
        return { deleted.error().to_string(), false };
    return { fmt::format("已删掉 #{}：{}", id, (*found)->body), true };
}

Json agent_memory_json(AgentMemory const& memory)
{
    return Json { { "id", memory.id }, { "body", memory.body }, { "source", memory.source },
        { "createdAt", memory.created_at }, { "updatedAt", memory.updated_at } };
}

Json agent_memory_list_json(std::vector<AgentMemory> const& memories)
{
    Json list = Json::array();
    for (auto const& memory : memories)
        list.push_back(agent_memory_json(memory));
    // "injected" is capped by the prompt limit while "memories" holds the full list, so a reader
    // can tell when there are more memories than the limit admits.
    return Json { { "memories", std::move(list) }, { "injected", std::min(memories.size(), AGENT_MEMORY_PROMPT_ITEMS) },
        { "maxItems", AGENT_MEMORY_PROMPT_ITEMS }, { "maxBody", AGENT_MEMORY_MAX_BODY } };
}

} // namespace Quill
