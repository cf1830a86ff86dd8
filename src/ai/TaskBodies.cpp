/*
 * Runs AI tasks on free text or on a stored item, and tests a service's settings. An item run
 * loads the text, stops early if a translation is not needed, picks the active provider, and then
 * ai_item_answer returns the cached answer or runs the task and stores the reply. A cached answer
 * holds for one item and task, and only while model and fingerprint still match. The connection
 * test takes its settings from the draft or the active row and calls the chat directly, without
 * that cache.
 */
#include "ai/TaskBodies.h"

#include "ai/Chat.h"
#include "common/Crypto.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

// A NULL sender becomes an empty string, but a NULL body stays none, so callers can tell that no
// body is stored. An unknown id is an error.
DbResult<AiItemText> ai_item_text(Connection const& connection, std::int64_t item_id)
{
    auto row = TRY(connection.query_optional(
        // Title and sender cut to the longest the mail store keeps (2,000 and 1,000 characters): older rows may hold
        // a whole sender-made header field, which would otherwise go into the model's input.
        "SELECT substr(title, 1, 2000), substr(coalesce(from_addr, ''), 1, 1000), body_text FROM item WHERE id = ?1",
        [](Statement& statement) -> DbResult<AiItemText> {
            AiItemText text;
            text.title = TRY(statement.column_text(0));
            text.sender = TRY(statement.column_text(1));
            text.body = TRY(statement.column_optional_text(2));
            return text;
        },
        item_id));
    if (!row)
        return std::unexpected(DbError::message("找不到这条内容（可能已被删除）"));
    return std::move(*row);
}

static void append_part(std::string& out, std::string_view part)
{
    auto length = static_cast<std::uint64_t>(part.size());
    // Writes the length as eight bytes, highest first: a part of 5 bytes is preceded by seven zero
    // bytes and 0x05.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((length >> shift) & 0xff));
    out.append(part);
}

// The order of the parts and the trimming of the address are part of the stored value. Changing
// either makes the cached rows miss, since their hashes no longer match.
std::string ai_body_hash(std::string_view base_url, std::string_view system_prompt, std::string_view body)
{
    std::string input;
    append_part(input, trim_white_space(base_url));
    append_part(input, system_prompt);
    append_part(input, body);
    return sha256_hex(input);
}

// A row written for another model or fingerprint gives none, just as a missing row does. It stays
// in the table until the next put for the same item and task replaces it.
DbResult<std::optional<std::string>> ai_item_result_get(Connection const& connection, std::int64_t item_id,
    std::string_view task_id, std::string_view model, std::string_view fingerprint)
{
    struct Stored {
        std::string model;
        std::string hash;
        std::string content;
    };
    auto stored = TRY(connection.query_optional(
        "SELECT model, body_hash, content FROM ai_item_result WHERE item_id = ?1 AND kind = ?2",
        [](Statement& row) -> DbResult<Stored> {
            auto stored_model = TRY(row.column_text(0));
            auto hash = TRY(row.column_text(1));
            auto content = TRY(row.column_text(2));
            return Stored { std::move(stored_model), std::move(hash), std::move(content) };
        },
        item_id, task_id));
    if (!stored || stored->hash != fingerprint || stored->model != model)
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(stored->content));
}

// There is one row per item and task, so an answer from another model or prompt overwrites the
// earlier one. The kind column holds the task id, not AiTaskKind.
DbResult<void> ai_item_result_put(Connection const& connection, std::int64_t item_id, std::string_view task_id,
    std::string_view model, std::string_view fingerprint, std::string_view content)
{
    TRY(connection.execute("INSERT INTO ai_item_result (item_id, kind, model, body_hash, content, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(item_id, kind) DO UPDATE SET "
                           "model = excluded.model, body_hash = excluded.body_hash, content = excluded.content, "
                           "created_at = excluded.created_at",
        item_id, task_id, model, fingerprint, content, now_ms()));
    return {};
}

std::optional<AiTaskAnswer> ai_same_language_skip(AiTask const& task, std::string_view text)
{
    if (task.kind != AiTaskKind::Translate)
        return std::nullopt;
    auto guess = guess_text_language(text);
    // A guess of Other says nothing definite about the text, so the task runs.
    if (guess == AiLang::Other || guess != task.output_lang)
        return std::nullopt;
    // Empty content and model with a reason set: the caller has to look at the reason, since there
    // is no text to show.
    return AiTaskAnswer { {}, false, {}, std::string("same-language") };
}

DbResult<AiTaskAnswer> ai_run_body(Connection const& connection, AiTask const& task, std::string_view text)
{
    if (auto skipped = ai_same_language_skip(task, text))
        return std::move(*skipped);
    return ai_run_task_active(connection, task, text);
}

// The checks that need no service come first, so a missing body or an unneeded translation is
// reported even when no provider is saved.
DbResult<AiTaskAnswer> item_ai_body(Connection const& connection, AiTask const& task, std::int64_t item_id, bool force)
{
    auto item = TRY(ai_item_text(connection, item_id));
    std::string body = item.body.value_or(std::string());
    if (is_blank(body))
        return std::unexpected(
            DbError::message("这条内容还没有正文。订阅条目在同步时就带正文；邮件需要先「取回正文」。"));
    if (auto skipped = ai_same_language_skip(task, body))
        return std::move(*skipped);
    auto provider = TRY(ai_active_provider(connection));
    auto fingerprint = ai_body_hash(provider.base_url, task.system_prompt, body);
    auto title = trim_white_space(item.title);
    // The input is built in a callback so that a cache hit does not pay for it. Capturing by
    // reference works because ai_item_answer calls it before returning.
    return ai_item_answer(connection, task, item_id, provider, fingerprint, force,
        [&] { return title.empty() ? body : fmt::format("标题：{}\n\n{}", title, body); });
}

DbResult<AiTaskAnswer> ai_item_answer(Connection const& connection, AiTask const& task, std::int64_t item_id,
    AiProvider const& provider, std::string_view fingerprint, bool force, std::function<std::string()> const& input)
{
    // Forcing skips the lookup but not the store: the new reply still replaces the cached row.
    if (!force) {
        auto cached = TRY(ai_item_result_get(connection, item_id, task.id, provider.model, fingerprint));
        if (cached)
            return AiTaskAnswer { std::move(*cached), true, provider.model, std::nullopt };
    }
    auto answer = TRY(ai_run_task(connection, task, input(), provider));
    TRY(ai_item_result_put(connection, item_id, task.id, answer.model, fingerprint, answer.content));
    return answer;
}

DbResult<std::string> ai_test_body(Connection const& connection, AiTestDraft const& draft)
{
    AiProvider provider;
    std::optional<AiProvider> stored;
    // The active row is used only if address and model are both blank. With just one filled in,
    // the draft path runs and ai_provider_draft_check refuses the blank one.
    if (is_missing_or_blank(draft.base_url) && is_missing_or_blank(draft.model)) {
        stored = TRY(ai_provider_active_row(connection));
        if (!stored)
            return std::unexpected(DbError::invalid(
                "还没有配置 AI 服务：在「API 地址」和「模型」里填好，直接点「连通性测试」即可，不必先保存。"));
        provider = *stored;
    } else {
        auto kind = draft.kind ? TRY(ai_provider_kind_parse(*draft.kind)) : AiKind::OpenAi;
        provider = TRY(ai_provider_draft_check(kind, draft.base_url.value_or(""), draft.model.value_or("")));
    }

    std::string key;
    // A typed key wins, then the key of the draft's id, then that of the active row. If none
    // applies, the key stays empty and the test still runs.
    if (!is_missing_or_blank(draft.key)) {
        key = std::string(trim_white_space(*draft.key));
    } else if (!is_missing_or_blank(draft.id) || stored) {
        auto id = !is_missing_or_blank(draft.id) ? std::string(trim_white_space(*draft.id)) : stored->id;
        auto saved = TRY(ai_provider_by_id(connection, id));
        // A saved key only goes back to the address it was saved for: a draft pointed elsewhere must bring its own.
        if (saved && ai_same_origin(saved->base_url, provider.base_url))
            key = TRY(ai_key_load(connection, id)).value_or(std::string());
    }

    auto pair = TRY(ai_http_clients());
    return ai_chat_blocking(pair, provider, key, AI_TEST_SYSTEM_PROMPT, "测试");
}

} // namespace Quill
