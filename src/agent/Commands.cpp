/*
 * Registers the commands of the agent feature for conversation threads and remembered notes, and
 * adds the turn commands defined elsewhere. Each handler here passes its work to AppDb::run as a
 * function on a Connection and returns the result. Thread commands are registered as async and
 * carry a failure prefix for their messages; memory commands are sync and pass empty options.
 */
#include "agent/Commands.h"

#include "agent/Conversation.h"
#include "agent/Memory.h"
#include "agent/TurnCommands.h"
#include "commands_decl/AppDb.h"
#include "common/System.h"

namespace Quill {

// Follows the to_json convention of the JSON library, so a handler such as agent_memory_add can
// return an AgentMemory itself.
static void to_json(Json& json, AgentMemory const& memory)
{
    json = agent_memory_json(memory);
}

static void register_thread_commands(CommandRegistry& registry)
{
    registry.add_async("agent_threads", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "读取会话失败：" },
            [](Connection& connection) { return list_agent_threads(connection); });
    });
    registry.add_async("agent_thread_new", {}, [](AppDb db) {
        // now_ms is called inside the database function, so the time is that of the work, not of
        // the request.
        return db.run({ .failure_prefix = "新建会话失败：" },
            [](Connection& connection) { return create_agent_thread(connection, now_ms()); });
    });
    // The list names the arguments in parameter order; the AppDb parameter has no entry in it.
    registry.add_async("agent_thread_messages", { "threadId" }, [](std::int64_t thread_id, AppDb db) {
        // The return type is spelled out because TRY may return an error from the lambda.
        // thread_id is captured by reference, so the lambda must not outlive this call.
        return db.run({ .failure_prefix = "读取消息失败：" }, [&](Connection& connection) -> DbResult<AgentTurnResult> {
            return thread_view_to_result(TRY(read_thread_view(connection, thread_id, std::nullopt)));
        });
    });
    registry.add_async("agent_thread_delete", { "threadId" }, [](std::int64_t thread_id, AppDb db) {
        return db.run({ .failure_prefix = "删除会话失败：" },
            [&](Connection& connection) { return delete_agent_thread(connection, thread_id); });
    });
}

static void register_memory_commands(CommandRegistry& registry)
{
    registry.add_sync("agent_memory_list", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> {
            return agent_memory_list_json(TRY(load_agent_memories(connection)));
        });
    });
    registry.add_sync("agent_memory_add", { "body" }, [](std::string body, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<AgentMemory> {
            // Only the memory member of the save result goes back to the caller.
            return TRY(save_agent_memory(connection, body, "user")).memory;
        });
    });
    registry.add_sync("agent_memory_delete", { "id" }, [](std::int64_t id, AppDb db) {
        return db.run({}, [&](Connection& connection) { return delete_agent_memory(connection, id); });
    });
    registry.add_sync("agent_memory_clear", {},
        [](AppDb db) { return db.run({}, [](Connection& connection) { return clear_agent_memories(connection); }); });
}

void register_agent_commands(CommandRegistry& registry)
{
    register_thread_commands(registry);
    register_memory_commands(registry);
    register_agent_turn_commands(registry);
}

// Building the Feature registers nothing; that happens when register_commands is called with a
// registry.
Feature agent_feature()
{
    return { .name = "agent", .register_commands = register_agent_commands };
}

} // namespace Quill
