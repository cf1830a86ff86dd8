/*
 * Runs one model request as a job while the calling thread polls, and decides from the text of a
 * failure whether another form of the request is worth sending. ask_agent_model is the entry: it
 * passes replies and stops through as they are, and tests an error first for the reasoning
 * complaint, then for an image refusal. Both recoveries copy the input, replace its messages and
 * end in second_call, so a third request cannot follow.
 */
#include "agent/ModelCall.h"

#include "agent/Conversation.h"
#include "agent/Vision.h"
#include "common/StderrLine.h"
#include "common/Unicode.h"

#include <cstdio>
#include <fmt/format.h>

namespace Quill {

namespace {

bool has_user_image(std::vector<Wire> const& history)
{
    for (auto const& wire : history) {
        if (auto const* user = std::get_if<Wire::User>(&wire.message); user && !user->images.empty())
            return true;
    }
    return false;
}

// The outcome of a recovery's second call: its stop counts as a failure.
ModelOutcome second_call(AgentChatInput const& input, CancelFlag const& cancel, std::chrono::milliseconds slice)
{
    auto outcome = call_agent_model(input, cancel, slice);
    // A stop in the first call comes back as ModelStopped, one in the retry as an Error, so
    // callers must expect both.
    if (std::holds_alternative<ModelStopped>(outcome))
        return Error::stopped();
    return outcome;
}

DbResult<std::vector<Wire>> text_only_history(DbHandle const& handle, std::int64_t thread_id)
{
    // The wire history already carries its images, so the stored rows are converted again, this
    // time with the text-only flag set.
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto rows = TRY(load_agent_history(connection, thread_id));
    return to_wire_budget(rows, true);
}

} // namespace

ModelOutcome call_agent_model(AgentChatInput const& input, CancelFlag const& cancel, std::chrono::milliseconds slice)
{
    // Nothing is asked once stop was pressed.
    if (cancel && cancel->load())
        return ModelStopped {};
    auto [sender, receiver] = AgentChatChannel::make();
    auto chat = ai_chat_spawn(input, std::move(sender));
    for (;;) {
        // The deadline is set anew on each pass: the slice bounds one wait, not the whole request.
        auto received = receiver.wait_until(std::chrono::steady_clock::now() + slice);
        // A reply that comes after the press is not used.
        if (cancel && cancel->load()) {
            chat.cancel();
            return ModelStopped {};
        }
        // Two layers: the outer value tells whether anything arrived, the inner one whether it is
        // a reply or an error. It is tested before `closed`, so a result sent just before the
        // channel closed still counts.
        if (received.value) {
            if (!*received.value)
                return std::move(*received.value).error();
            return std::move(**received.value);
        }
        if (received.closed)
            return Error::remote("请求线程意外结束");
        if (cancel && cancel->load()) {
            chat.cancel();
            return ModelStopped {};
        }
    }
}

bool is_image_rejection(std::string_view failure)
{
    bool status = failure.find("400") != std::string_view::npos || failure.find("415") != std::string_view::npos
        || failure.find("422") != std::string_view::npos;
    // Both halves are needed: "400 image_url unsupported" passes, "400 bad parameter" fails for
    // want of an image word.
    if (!status)
        return false;
    auto lower = to_lower_full(failure);
    for (std::string_view word : { "image_url", "image", "vision", "multimodal", "media_type", "content type" }) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::optional<std::vector<Wire>> reasoning_retry_history(std::vector<Wire> const& history)
{
    std::optional<std::size_t> last_user;
    for (std::size_t index = history.size(); index-- > 0;) {
        if (std::holds_alternative<Wire::User>(history[index].message)) {
            last_user = index;
            break;
        }
    }
    if (!last_user)
        return std::nullopt;
    // With user, reply, user, reply, tool, the last user message is at index 2 and the first three
    // messages are kept. If the reply at index 1 has blank reasoning, only the message at index 2
    // remains.
    std::vector<Wire> kept(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(*last_user + 1));
    for (auto const& wire : kept) {
        auto const* assistant = std::get_if<Wire::Assistant>(&wire.message);
        if (assistant && trim_white_space(assistant->reasoning).empty()) {
            kept = { history[*last_user] };
            break;
        }
    }
    // Comparing sizes is enough, because `kept` is either a prefix of the history or one message
    // taken from it.
    if (kept.size() == history.size())
        return std::nullopt;
    return kept;
}

ModelOutcome ask_agent_model(DbHandle const& handle, std::int64_t thread_id, AgentChatInput const& input,
    CancelFlag const& cancel, std::chrono::milliseconds slice)
{
    auto outcome = call_agent_model(input, cancel, slice);
    auto const* failure = std::get_if<Error>(&outcome);
    if (!failure)
        return outcome;
    auto text = failure->to_string();
    // This branch always returns, so a failure that names the field never reaches the image
    // recovery.
    if (text.find("reasoning_content") != std::string::npos) {
        auto shorter = reasoning_retry_history(input.messages);
        if (!shorter)
            return outcome;
        write_stderr_line("[agent] 服务端要求回传思维链，但这段历史写在修复之前（迁移 025）：只带当前这一问重试一次");
        auto retry = input;
        retry.messages = std::move(*shorter);
        return second_call(retry, cancel, slice);
    }
    if (!has_user_image(input.messages) || !is_image_rejection(text))
        return outcome;
    auto history = text_only_history(handle, thread_id);
    // A failed reload replaces the model's own error in what the caller sees.
    if (!history)
        return history.error();
    write_stderr_line(fmt::format("[agent] 模型拒收图片，改用本机 OCR 的文字重试一次：{}", text));
    auto retry = input;
    retry.messages = std::move(*history);
    return second_call(retry, cancel, slice);
}

} // namespace Quill
