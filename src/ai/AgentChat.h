#pragma once

#include "ai/Chat.h"
#include "ai/Provider.h"
#include "common/OneShot.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Quill {

// One chat request of the assistant, owned by the job that sends it.
struct AgentChatInput {
    AiProvider provider;
    // May be empty: services on this machine need none.
    std::string key;
    std::string system;
    std::vector<Wire> messages;
    std::vector<ToolDef> tools;
};

using AgentChatChannel = OneShot<DbResult<ChatReply>>;

// The running request: setting `abort` ends its transfer (libcurl notices within about a second even while the
// service is silent), after which nothing is sent on the channel that a receiver could still use.
struct AgentChatHandle {
    std::shared_ptr<std::atomic<bool>> abort;
    void cancel() const { abort->store(true); }
};

// Builds the AI client pair and the request, sends it with the proxy fallback and sends the parsed reply or the
// error text over the channel. Never throws; an abnormal end closes the channel without a value.
void agent_chat_task(
    AgentChatInput input, AgentChatChannel::Sender sender, std::shared_ptr<std::atomic<bool> const> abort);

// Starts `agent_chat_task` as a job of the blocking pool (a transfer holds its thread for up to 120 s, which must
// never be a task worker) and answers its abort handle.
AgentChatHandle ai_chat_spawn(AgentChatInput input, AgentChatChannel::Sender sender);

} // namespace Quill
