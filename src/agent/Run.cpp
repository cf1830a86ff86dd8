#include "agent/Run.h"

#include "agent/Conversation.h"
#include "agent/Prompt.h"
#include "agent/Tools.h"
#include "agent/Vision.h"
#include "ai/Chat.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "mcp/Commands.h"
#include "storage/Pref.h"

#include "net/HttpClient.h"

#include <fmt/format.h>
#include <mutex>
#include <set>
#include <span>

namespace Quill {

namespace {

std::mutex g_claims_lock;
std::set<std::int64_t> g_claimed_threads;

DbResult<Connection> open_turn_connection(DbHandle const& handle)
{
    return open_db(handle, OPEN_READ_WRITE, true);
}

std::string pending_refusal(AgentMessageRow const& pending)
{
    auto name = pending.tool_name.value_or("");
    return fmt::format(
        "还有一步在等你确认：{}。先点「允许」或「拒绝」，再继续对话。", name.empty() ? "未知动作" : name);
}

std::string joined(std::string_view earlier, std::string_view later)
{
    if (earlier.empty())
        return std::string(later);
    return fmt::format("{}\n\n{}", earlier, later);
}

// The content of a row that waits after part of its call ran: what ran, then the waiting line.
std::string waiting_content(std::string_view earlier, std::string_view done)
{
    return joined(joined(earlier, done), PENDING_TOOL_TEXT);
}

// What a waiting row already tells of its call (the part that ran before it stopped), without the waiting line.
std::string_view ran_before_waiting(std::string_view content)
{
    if (content.size() <= PENDING_TOOL_TEXT.size() || !content.ends_with(PENDING_TOOL_TEXT))
        return {};
    return trim_white_space(content.substr(0, content.size() - PENDING_TOOL_TEXT.size()));
}

bool stop_pressed(TurnOptions const& options)
{
    return options.cancel && options.cancel->load();
}

// A tool call on the turn's thread, with the turn's stop flag over every request and wait it makes: after a press on
// stop, a call that waits on a server is abandoned within about a second.
ToolOutcome dispatch_under_stop(DbHandle const& handle, TurnOptions const& options, std::string_view name,
    std::string_view arguments, ToolApproval approval = ToolApproval::None)
{
    Net::AbortScope scope(options.cancel);
    return dispatch_agent_tool(handle, name, arguments, approval);
}

// The calls of a reply that were never run because the turn stopped: each gets its answer, so that the thread
// stays a valid conversation for the next request.
DbResult<void> store_unrun_calls(
    Connection const& connection, std::int64_t thread_id, std::span<StoredCall const> calls)
{
    for (auto const& call : calls)
        TRY(store_tool_message(connection, thread_id, call, "error", STOPPED_TOOL_TEXT));
    return {};
}

// What stays the same for every round of one turn.
struct TurnSetup {
    AgentChatInput chat;
    std::int64_t round_limit { AGENT_ROUNDS_DEFAULT };
};

// On the turn's connection: each connection opened costs a read of the whole schema.
DbResult<std::string> turn_system_prompt(Connection const& connection, TurnOptions const& options, bool web)
{
    std::optional<CapturedContext> context;
    if (options.context)
        context = TRY(capture_context(connection, *options.context, now_ms()));
    auto prompt = build_agent_system_prompt(connection,
        SystemPromptInput {
            .language = options.language, .web_enabled = web, .context = std::move(context), .scope = options.scope });
    TRY(ai_http_clients());
    return prompt;
}

DbError empty_prompt_error()
{
    return Error::message("系统提示词为空，agent 不会带着安全约束运行。这是程序缺陷，请报告。");
}

DbResult<TurnSetup> turn_setup(
    Connection const& connection, TurnOptions const& options, bool web, AiProvider provider, std::string key)
{
    auto system = TRY(turn_system_prompt(connection, options, web));
    if (trim_white_space(system).empty())
        return std::unexpected(empty_prompt_error());
    auto servers = mcp_servers_for_agent(connection);
    return TurnSetup { AgentChatInput {
                           std::move(provider), std::move(key), std::move(system), {}, build_tool_list(servers, web) },
        agent_max_rounds(connection) };
}

// What the person wrote in the thread and what its web searches returned, as stored now.
TurnGivenTexts given_texts(Connection const& connection, std::int64_t thread_id)
{
    TurnGivenTexts texts;
    auto history = load_agent_history(connection, thread_id);
    if (!history)
        return texts;
    for (auto& row : *history) {
        if (row.role == "user")
            texts.written.push_back(std::move(row.content));
        else if (row.role == "tool" && row.tool_name == "web_search" && row.tool_status == "ok")
            texts.searched.push_back(std::move(row.content));
    }
    return texts;
}

// The rounds, on the turn's connection. Every request is built from the thread as stored at that moment.
DbResult<AgentThreadView> run_rounds(
    DbHandle const& handle, TurnOptions const& options, TurnSetup& setup, Connection const& connection)
{
    TurnTextScope given([&] { return given_texts(connection, options.thread_id); });
    auto answer = [&](std::optional<AgentStopReason> stopped) {
        return read_thread_view(connection, options.thread_id, stopped);
    };
    std::int64_t rounds = 0;
    for (;;) {
        // No new request once stop was pressed (after a tool, or between rounds).
        if (stop_pressed(options))
            return answer(AgentStopReason::User);
        setup.chat.messages = to_wire_budget(TRY(load_agent_history(connection, options.thread_id)), false);
        auto outcome = ask_agent_model(handle, options.thread_id, setup.chat, options.cancel, options.wait_slice);
        if (std::holds_alternative<ModelStopped>(outcome))
            return answer(AgentStopReason::User);
        if (auto* failure = std::get_if<Error>(&outcome))
            return std::unexpected(std::move(*failure));
        auto& reply = std::get<ChatReply>(outcome);
        // Read anew every round, so a change of a server's auto-approve switch applies from the next reply.
        auto servers = mcp_servers_for_agent(connection);
        auto calls = select_round_calls(reply.tool_calls, servers);
        auto calls_text = stored_calls_json(calls);
        TRY(insert_agent_message(connection, options.thread_id,
            NewAgentMessage {
                .role = "assistant", .content = reply.text, .calls = calls_text, .reasoning = reply.reasoning }));
        if (calls.empty())
            return answer(std::nullopt);
        ++rounds;
        for (std::size_t index = 0; index < calls.size(); ++index) {
            auto const& call = calls[index];
            // No new tool once stop was pressed.
            if (stop_pressed(options)) {
                TRY(store_unrun_calls(connection, options.thread_id, std::span(calls).subspan(index)));
                return answer(AgentStopReason::User);
            }
            if (tool_needs_confirm(call.name, call.arguments, servers)) {
                // What waits is what will run: the arguments as the tool resolves them now.
                auto shown = waiting_call_arguments(call.name, call.arguments);
                if (!shown) {
                    TRY(store_tool_message(connection, options.thread_id, call, "error", shown.error()));
                    continue;
                }
                auto waiting = call;
                waiting.arguments = std::move(*shown);
                TRY(store_tool_message(connection, options.thread_id, waiting, "pending", PENDING_TOOL_TEXT));
                return answer(std::nullopt);
            }
            auto result = dispatch_under_stop(handle, options, call.name, call.arguments);
            if (result.waiting_arguments) {
                auto waiting = call;
                waiting.arguments = std::move(*result.waiting_arguments);
                TRY(store_tool_message(
                    connection, options.thread_id, waiting, "pending", waiting_content({}, result.text)));
                // Every call answered, so the stored history stays whole; the rest of the round did not run.
                for (auto rest = index + 1; rest < calls.size(); ++rest)
                    TRY(store_tool_message(connection, options.thread_id, calls[rest], "error", SKIPPED_TOOL_TEXT));
                return answer(std::nullopt);
            }
            // A call the stop cut short says so, whatever its own failure text was.
            if (stop_pressed(options) && !result.ok)
                result = ToolOutcome::failed(std::string(STOPPED_TOOL_TEXT));
            TRY(store_tool_message(connection, options.thread_id, call, result.ok ? "ok" : "error", result.text));
        }
        if (rounds >= setup.round_limit)
            return answer(AgentStopReason::Rounds);
    }
}

} // namespace

std::optional<ThreadClaim> ThreadClaim::try_claim(std::int64_t thread_id)
{
    std::lock_guard guard(g_claims_lock);
    if (!g_claimed_threads.insert(thread_id).second)
        return std::nullopt;
    return ThreadClaim(thread_id);
}

ThreadClaim::ThreadClaim(ThreadClaim&& other) noexcept
    : m_thread_id(std::exchange(other.m_thread_id, std::nullopt))
{
}

ThreadClaim::~ThreadClaim()
{
    if (!m_thread_id)
        return;
    std::lock_guard guard(g_claims_lock);
    g_claimed_threads.erase(*m_thread_id);
}

DbResult<std::pair<AiProvider, std::string>> check_agent_api_key(Connection const& connection)
{
    auto provider = TRY(ai_active_provider(connection));
    auto key = TRY(ai_key_load(connection, provider.id)).value_or("");
    if (trim_white_space(key).empty() && !is_local_base_url(provider.base_url))
        return std::unexpected(
            Error::message("还没有保存 API 密钥，agent 用不了。到「设置」→「AI 服务」里填写（本地模型不需要密钥）。"));
    return std::pair { std::move(provider), std::move(key) };
}

DbResult<std::pair<AiProvider, std::string>> check_agent_api_key(DbHandle const& handle)
{
    return check_agent_api_key(TRY(open_turn_connection(handle)));
}

bool agent_web_enabled(Connection const& connection)
{
    auto value = pref_get_value(connection, "agent.web");
    return value && *value && trim_white_space(**value) == "1";
}

bool agent_web_enabled(DbHandle const& handle)
{
    auto connection = open_turn_connection(handle);
    return connection && agent_web_enabled(*connection);
}

std::int64_t clamp_agent_rounds(std::string_view text)
{
    auto value = parse_decimal_i64(trim_white_space(text));
    if (!value)
        return AGENT_ROUNDS_DEFAULT;
    return std::clamp(*value, AGENT_ROUNDS_FLOOR, AGENT_ROUNDS_CEILING);
}

std::int64_t agent_max_rounds(Connection const& connection)
{
    auto value = pref_get_value(connection, "agent.max_rounds");
    if (!value || !*value)
        return AGENT_ROUNDS_DEFAULT;
    return clamp_agent_rounds(**value);
}

std::int64_t agent_max_rounds(DbHandle const& handle)
{
    auto connection = open_turn_connection(handle);
    return connection ? agent_max_rounds(*connection) : AGENT_ROUNDS_DEFAULT;
}

DbResult<AgentThreadView> run_agent_turn(DbHandle const& handle, TurnOptions const& options, std::string const& text,
    std::optional<std::string> const& images)
{
    auto connection = TRY(open_turn_connection(handle));
    auto [provider, key] = TRY(check_agent_api_key(connection));
    // Before anything is stored: a message sent while a call waits would otherwise stay in the thread and come
    // back a second time when the user sends it again after settling.
    if (auto pending = TRY(load_pending_tool(connection, options.thread_id)))
        return std::unexpected(Error::message(pending_refusal(*pending)));
    std::optional<std::string_view> images_text;
    if (images)
        images_text = *images;
    TRY(insert_agent_message(
        connection, options.thread_id, NewAgentMessage { .role = "user", .content = text, .images = images_text }));
    bool web = agent_web_enabled(connection);
    auto setup = TRY(turn_setup(connection, options, web, std::move(provider), std::move(key)));
    return run_rounds(handle, options, setup, connection);
}

DbResult<AgentThreadView> resume_agent_turn(
    DbHandle const& handle, TurnOptions const& options, std::int64_t message_id, bool allow)
{
    auto connection = TRY(open_turn_connection(handle));
    auto [provider, key] = TRY(check_agent_api_key(connection));
    bool web = agent_web_enabled(connection);
    auto system = TRY(turn_system_prompt(connection, options, web));
    auto pending = TRY(load_pending_tool(connection, options.thread_id));
    if (!pending)
        return std::unexpected(Error::message(std::string(NOTHING_PENDING_TEXT)));
    if (pending->id != message_id)
        return std::unexpected(Error::message(
            fmt::format("要处理的是 #{}，不是 #{}。界面可能没刷新，重开一次会话试试。", pending->id, message_id)));
    auto earlier = ran_before_waiting(pending->content);
    if (allow) {
        auto result = dispatch_under_stop(handle, options, pending->tool_name.value_or(""),
            pending->tool_args.value_or("{}"), ToolApproval::Allowed);
        if (result.waiting_arguments) {
            // A later step needs the Allow again (or the one allowed no longer leads where it was shown).
            TRY(update_waiting_tool(
                connection, message_id, waiting_content(earlier, result.text), *result.waiting_arguments));
            return read_thread_view(connection, options.thread_id, std::nullopt);
        }
        if (stop_pressed(options) && !result.ok)
            result = ToolOutcome::failed(std::string(STOPPED_TOOL_TEXT));
        TRY(update_tool_status(connection, message_id, result.ok ? "ok" : "error", joined(earlier, result.text)));
    } else {
        TRY(update_tool_status(connection, message_id, "denied", joined(earlier, DENIED_TOOL_TEXT)));
    }
    if (trim_white_space(system).empty())
        return std::unexpected(empty_prompt_error());
    if (auto still = TRY(load_pending_tool(connection, options.thread_id)))
        return std::unexpected(Error::message(pending_refusal(*still)));
    auto servers = mcp_servers_for_agent(connection);
    TurnSetup setup { AgentChatInput {
                          std::move(provider), std::move(key), std::move(system), {}, build_tool_list(servers, web) },
        agent_max_rounds(connection) };
    return run_rounds(handle, options, setup, connection);
}

} // namespace Quill
