#pragma once

#include "agent/Records.h"
#include "storage/Database.h"
#include "workbench/Records.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The assistant's long-term memories about the user (`agent_memory`): one sentence each, written only when the
// user allows the model's `remember` or types one in the settings. Device-local; never marks the snapshot dirty.

using AgentMemory = MemoryRecord;

inline constexpr std::size_t AGENT_MEMORY_MAX_BODY = 300;
// How many memories the system prompt offers at most.
inline constexpr std::size_t AGENT_MEMORY_PROMPT_ITEMS = 40;

// White space runs collapsed to one blank, outer white space gone.
std::string normalize_memory_body(std::string_view text);
// The de-duplication key of a normalised body: full Unicode lower case, trailing sentence marks (。.！!？?；;，,)
// removed, then outer white space trimmed.
std::string memory_dedupe_key(std::string_view normalised);

struct SavedMemory {
    AgentMemory memory;
    // False when an existing memory with the same key was matched (only its `updated_at` was raised).
    bool created { false };
};

// Validates, then inserts or raises the matching row; look-up and write share one immediate transaction so two
// writers of one sentence both succeed on one row.
DbResult<SavedMemory> save_agent_memory(
    Connection const& connection, std::string_view text, std::string_view source, std::int64_t now);
DbResult<SavedMemory> save_agent_memory(Connection const& connection, std::string_view text, std::string_view source);
DbResult<std::int64_t> delete_agent_memory(Connection const& connection, std::int64_t id);
DbResult<std::int64_t> clear_agent_memories(Connection const& connection);
DbResult<std::optional<AgentMemory>> load_agent_memory(Connection const& connection, std::int64_t id);
// Every memory, most recently updated first (higher id first on a tie).
DbResult<std::vector<AgentMemory>> load_agent_memories(Connection const& connection);

// The bodies of the `remember` and `forget` tools; each opens its own connection.
ToolOutcome remember_agent_memory(DbHandle const& handle, std::string_view body);
ToolOutcome forget_agent_memory(DbHandle const& handle, std::int64_t id);

// Keys "id", "body", "source", "createdAt", "updatedAt".
Json agent_memory_json(AgentMemory const& memory);
// The settings list: "memories", "injected", "maxItems", "maxBody".
Json agent_memory_list_json(std::vector<AgentMemory> const& memories);

} // namespace Quill
