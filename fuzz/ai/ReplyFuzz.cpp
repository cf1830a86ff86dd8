// Replies of AI services and their model lists are text from outside programs.
#include "ai/Chat.h"
#include "ai/Models.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

static void check_reply(Quill::DbResult<Quill::ChatReply> const& reply)
{
    if (!reply) {
        // Error texts quote at most 400 characters of the reply, behind a short prefix.
        auto text = reply.error().to_string();
        if (reply.error().kind() != Quill::DbError::Kind::Remote)
            __builtin_trap();
        if (!text.starts_with("AI 服务报错：") && Quill::scalar_count(text) > 420)
            __builtin_trap();
        return;
    }
    if (reply->text.empty() && reply->tool_calls.empty())
        __builtin_trap();
    if (Quill::trim_white_space(reply->text).size() != reply->text.size())
        __builtin_trap();
    for (auto const& call : reply->tool_calls) {
        if (call.name.empty() || call.arguments.empty())
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<char const*>(data), size);
    check_reply(Quill::ai_anthropic_reply(body));
    check_reply(Quill::ai_openai_reply(body));
    auto models = Quill::parse_model_list(body);
    if (models) {
        if (models->empty() || !std::is_sorted(models->begin(), models->end())
            || std::adjacent_find(models->begin(), models->end()) != models->end())
            __builtin_trap();
        for (auto const& name : *models) {
            if (name.empty())
                __builtin_trap();
        }
    }
    return 0;
}
