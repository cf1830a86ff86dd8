#pragma once

// Translating or summarising one mail with the AI tasks, fetching its body over IMAP when it was never fetched.

#include "ai/Tasks.h"
#include "common/Result.h"
#include "lib/CommandRegistry.h"
#include "storage/Database.h"

#include <cstdint>
#include <string_view>

namespace Quill {

enum class MailAiAction : std::uint8_t {
    Translate,
    Summarize,
};

// "translate" or "summarize"; anything else is "未知的 AI 操作：…" naming the two.
Result<MailAiAction> mail_ai_action_parse(std::string_view action);
// True for English, false for Chinese: the language trimmed and lower-cased, "zh"/"en" alone or followed by "-" or
// "_" and a region; anything else is "不支持的语言「…」…" with the text as given.
Result<bool> mail_ai_lang_is_english(std::string_view lang);

// Bodies longer than this many characters go to the service cut, with a note saying so.
inline constexpr std::size_t MAIL_AI_BODY_LIMIT = 8000;

// The blocking body of `mail_ai`. The stored body, or the body fetched over IMAP with the account's settings (which
// stores it with the mail); the task "mail.<action>[.en]"; the same-language rule; the item result cache keyed by the
// fingerprint of the full body, shared with `item_ai`. Opens its own short connections: none is held across the IMAP
// session or the service call.
DbResult<AiTaskAnswer> mail_ai_body(DbHandle const& handle, std::string_view connector_id, std::int64_t item_id,
    MailAiAction action, bool english, bool force);

// mail_ai.
void register_mail_ai_commands(CommandRegistry& registry);

} // namespace Quill
