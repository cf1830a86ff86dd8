/*
 * Looks up built-in AI tasks, runs one against a chat provider and records the outcome in the
 * ai_run_log table. A run loads the provider's key, cuts the text to the task's limit, makes one
 * blocking chat call and writes its log row whether the call succeeded or failed. Trouble with the
 * log goes to stderr and leaves the answer untouched. The language guess stands apart from this
 * path.
 */
#include "ai/Tasks.h"

#include "ai/Chat.h"
#include "common/Json.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

namespace Quill {

// Matches the id exactly and returns a pointer into the task table, or null for an unknown id, so
// test it before use.
AiTask const* ai_task_find(std::string_view id)
{
    for (auto const& task : ai_task_table()) {
        if (task.id == id)
            return &task;
    }
    return nullptr;
}

Result<AiTask const*> ai_task_by_id(std::string_view id)
{
    if (auto const* task = ai_task_find(id))
        return task;
    std::string ids;
    for (auto const& task : ai_task_table()) {
        if (!ids.empty())
            ids += "、";
        ids += task.id;
    }
    return fail(fmt::format("未知的 AI 任务「{}」。可用任务：{}", error_excerpt(id), ids));
}

// Counts Han, kana and ASCII letters by code point range. Digits, punctuation and other scripts
// count for nothing, so text made only of those gives Other.
AiLang guess_text_language(std::string_view text)
{
    if (text.empty())
        return AiLang::Other;
    std::size_t han = 0;
    std::size_t kana = 0;
    std::size_t letters = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        char32_t c = next_scalar(text, offset);
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF))
            ++han;
        else if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF))
            ++kana;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            ++letters;
    }
    // One kana is enough: Japanese text also holds Han characters, which would otherwise make it
    // pass for Chinese.
    if (kana > 0)
        return AiLang::Other;
    // Chinese text often carries Latin names, so letters win only when they exceed four times the
    // Han count: 2 Han with 8 letters is Chinese, with 9 it is English.
    if (han > 0)
        return (letters > 0 && 4 * han < letters) ? AiLang::English : AiLang::Chinese;
    return letters > 0 ? AiLang::English : AiLang::Other;
}

// The limit counts Unicode scalars after trimming, not bytes. The notice is added on top of the
// kept text, so a cut result is longer than the kept scalars alone.
std::string ai_truncate_input(std::string_view text, std::uint32_t limit)
{
    auto trimmed = trim_white_space(text);
    auto count = scalar_count(trimmed);
    if (count <= limit)
        return std::string(trimmed);
    return fmt::format(
        "{}\n\n[内容过长，已截断：原文 {} 字，这里只送了前 {} 字]", first_scalars(trimmed, limit), count, limit);
}

void to_json(Json& json, AiTaskAnswer const& answer)
{
    json = Json::object();
    json["content"] = answer.content;
    json["cached"] = answer.cached;
    json["model"] = answer.model;
    json["skipped"] = answer.skipped ? Json(*answer.skipped) : Json(nullptr);
}

DbResult<AiTaskAnswer> ai_run_task(
    Connection const& connection, AiTask const& task, std::string_view text, AiProvider const& provider)
{
    // A provider without a stored key gives an empty string here, which is accepted further down
    // only for a local base URL.
    std::string key = TRY(ai_key_load(connection, provider.id)).value_or(std::string());
    auto pair = TRY(ai_http_clients());
    auto input = ai_truncate_input(text, task.max_input);
    if (trim_white_space(input).empty())
        return std::unexpected(DbError::message("没有可交给 AI 处理的文字。"));
    if (trim_white_space(key).empty() && !is_local_base_url(provider.base_url))
        return std::unexpected(DbError::invalid(AI_NO_KEY_TEXT));
    // A refusal like the two above: nothing was sent, so nothing is logged.
    TRY(ai_key_transport_check(provider.base_url, key));

    // Measured on the text actually sent, truncation notice included, so the logged figure can
    // exceed max_input.
    auto chars = static_cast<std::int64_t>(scalar_count(input));
    auto started = std::chrono::steady_clock::now();
    auto reply = ai_chat_blocking(pair, provider, key, task.system_prompt, input);
    auto duration
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The error text is copied out for the log first, because the reply's error is moved into the
    // return value afterwards.
    std::optional<std::string> error;
    if (!reply)
        error = reply.error().to_string();
    ai_run_log_write(connection, task.id, provider.model, error, chars, static_cast<std::int64_t>(duration));
    if (!reply)
        return std::unexpected(std::move(reply).error());
    return AiTaskAnswer { std::move(*reply), false, provider.model, std::nullopt };
}

DbResult<AiTaskAnswer> ai_run_task_active(Connection const& connection, AiTask const& task, std::string_view text)
{
    auto provider = TRY(ai_active_provider(connection));
    return ai_run_task(connection, task, text, provider);
}

static void log_line(std::string_view prefix, DbError const& error)
{
    auto line = fmt::format("[ai] {}{}\n", prefix, error.to_string());
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ai_run_log_write(Connection const& connection, std::string_view task, std::string_view model,
    std::optional<std::string> const& error, std::int64_t chars, std::int64_t duration_ms)
{
    std::optional<std::string> stored_error;
    if (error)
        stored_error = std::string(first_scalars(*error, 400));
    auto inserted = connection.execute("INSERT INTO ai_run_log (task, model, ok, chars, duration_ms, error, "
                                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        task, model, std::int64_t(error ? 0 : 1), chars, duration_ms, stored_error, now_ms());
    // Without a new row there is nothing to make room for, so pruning is skipped too.
    if (!inserted)
        return log_line("写入调用日志失败：", inserted.error());

    // The lambda gives TRY its own function to return from, so a failed step skips the commit and
    // ends up in the stderr line below. The row inserted above is outside this transaction.
    auto pruned = [&]() -> DbResult<void> {
        auto transaction = TRY(Transaction::begin(connection));
        TRY(connection.execute("DELETE FROM ai_run_log WHERE created_at < ?1", now_ms() - AI_RUN_LOG_MAX_AGE_MS));
        TRY(connection.execute(
            "DELETE FROM ai_run_log WHERE id NOT IN (SELECT id FROM ai_run_log ORDER BY id DESC LIMIT ?1)",
            AI_RUN_LOG_MAX_ROWS));
        return transaction.commit();
    }();
    if (!pruned)
        log_line("清理调用日志失败：", pruned.error());
}

} // namespace Quill
