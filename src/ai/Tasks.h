#pragma once

#include "ai/Provider.h"
#include "common/Json.h"
#include "storage/Database.h"
#include "storage/DbError.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quill {

enum class AiTaskKind : std::uint8_t {
    Translate = 0,
    Summarize = 1,
    Other = 2,
};

enum class AiLang : std::uint8_t {
    Chinese = 0,
    English = 1,
    // Neither, or undecided (kana present, no letters at all).
    Other = 2,
};

// One built-in AI task: a fixed system prompt with its labels, input limit and flags.
struct AiTask {
    std::string_view id;
    std::string_view label_zh;
    std::string_view label_en;
    std::string_view system_prompt;
    std::uint32_t max_input { 0 };
    std::uint8_t group { 0 };
    AiTaskKind kind { AiTaskKind::Other };
    AiLang output_lang { AiLang::Chinese };
    // Runs only on a stored mail or feed entry, never on a free text.
    bool item_scoped { false };
};

struct AiTaskGroup {
    std::string_view key;
    std::string_view label_zh;
    std::string_view label_en;
};

inline constexpr std::size_t AI_TASK_COUNT = 44;

// The 44 tasks in their fixed order (the order of the task list and of the unknown-task message).
std::span<AiTask const> ai_task_table();
std::span<AiTaskGroup const> ai_task_groups();
AiTask const* ai_task_find(std::string_view id);
// The task, or "未知的 AI 任务「…」。可用任务：…" naming every id.
Result<AiTask const*> ai_task_by_id(std::string_view id);

AiLang guess_text_language(std::string_view text);
std::string ai_truncate_input(std::string_view text, std::uint32_t limit);

// The answer of the task commands; `skipped` is "same-language" when a translation was not needed.
struct AiTaskAnswer {
    std::string content;
    bool cached { false };
    std::string model;
    std::optional<std::string> skipped;
};
void to_json(Json& json, AiTaskAnswer const& answer);

// Runs a task with the given provider: its key, the input cut to the task's limit, one chat call, one log row.
DbResult<AiTaskAnswer> ai_run_task(
    Connection const& connection, AiTask const& task, std::string_view text, AiProvider const& provider);
DbResult<AiTaskAnswer> ai_run_task_active(Connection const& connection, AiTask const& task, std::string_view text);

// One row of the call log, then pruning to 90 days and 20,000 rows. Never fails its caller.
void ai_run_log_write(Connection const& connection, std::string_view task, std::string_view model,
    std::optional<std::string> const& error, std::int64_t chars, std::int64_t duration_ms);

inline constexpr std::int64_t AI_RUN_LOG_MAX_AGE_MS = 7'776'000'000;
inline constexpr std::int64_t AI_RUN_LOG_MAX_ROWS = 20'000;

inline constexpr char const* AI_NO_KEY_TEXT
    = "还没有保存 API 密钥。到「设置」→「AI 服务」里填写，配置一次全软件通用。如果你用的是本机模型（Ollama、LM Studio "
      "等），地址要填成 http://localhost:11434/v1 这样的本机地址——本地端口不需要密钥。";

} // namespace Quill
