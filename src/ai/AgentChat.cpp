#include "ai/AgentChat.h"

#include "lib/Runtime.h"

namespace Quill {

void agent_chat_task(
    AgentChatInput input, AgentChatChannel::Sender sender, std::shared_ptr<std::atomic<bool> const> abort)
{
    auto pair = ai_http_clients();
    if (!pair) {
        sender.send(std::unexpected(pair.error()));
        return;
    }
    auto request = ai_chat_request(input.provider, input.key, input.system, input.messages, input.tools);
    if (!request) {
        sender.send(std::unexpected(request.error()));
        return;
    }
    request->abort = std::move(abort);
    auto outcome = ai_send(*pair, *request);
    sender.send(ai_chat_outcome(input.provider.kind, request->url, outcome));
}

AgentChatHandle ai_chat_spawn(AgentChatInput input, AgentChatChannel::Sender sender)
{
    AgentChatHandle handle { std::make_shared<std::atomic<bool>>(false) };
    // The future is not kept: the value travels over the channel, and a panic inside the job drops the sender,
    // which closes the channel.
    // The job must be copyable; the move-only sender and the input travel behind shared pointers.
    auto shared_input = std::make_shared<AgentChatInput>(std::move(input));
    auto shared_sender = std::make_shared<AgentChatChannel::Sender>(std::move(sender));
    (void)Runtime::shared().spawn_blocking([shared_input, shared_sender, abort = handle.abort] {
        agent_chat_task(std::move(*shared_input), std::move(*shared_sender), abort);
    });
    return handle;
}

} // namespace Quill
