#pragma once

#include "ai/Tasks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

struct AiItemText {
    std::string title;
    std::string sender;
    std::optional<std::string> body;
};

DbResult<AiItemText> ai_item_text(Connection const& connection, std::int64_t item_id);

// The fingerprint a cached answer is valid for: SHA-256 over the service address, the task's prompt and the body,
// each preceded by its byte length (64-bit big-endian), so no two different triples share one input.
std::string ai_body_hash(std::string_view base_url, std::string_view system_prompt, std::string_view body);

DbResult<std::optional<std::string>> ai_item_result_get(Connection const& connection, std::int64_t item_id,
    std::string_view task_id, std::string_view model, std::string_view fingerprint);
DbResult<void> ai_item_result_put(Connection const& connection, std::int64_t item_id, std::string_view task_id,
    std::string_view model, std::string_view fingerprint, std::string_view content);

// The answer of a translation whose text is already in the target language, or none when the task must run.
std::optional<AiTaskAnswer> ai_same_language_skip(AiTask const& task, std::string_view text);

// The end every item-scoped run shares: unless `force`, the answer cached for the item, task, model and fingerprint;
// otherwise one run of the task on `input()` whose reply replaces the cached row. A reply that cannot be stored is
// not returned.
DbResult<AiTaskAnswer> ai_item_answer(Connection const& connection, AiTask const& task, std::int64_t item_id,
    AiProvider const& provider, std::string_view fingerprint, bool force, std::function<std::string()> const& input);

// The blocking bodies of the task commands, on the command's one connection.
DbResult<AiTaskAnswer> ai_run_body(Connection const& connection, AiTask const& task, std::string_view text);
DbResult<AiTaskAnswer> item_ai_body(Connection const& connection, AiTask const& task, std::int64_t item_id, bool force);

struct AiTestDraft {
    std::optional<std::string> kind;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::string> key;
    std::optional<std::string> id;
};
DbResult<std::string> ai_test_body(Connection const& connection, AiTestDraft const& draft);

inline constexpr char const* AI_TEST_SYSTEM_PROMPT = "你是连通性测试。只回复两个字：可用。";

} // namespace Quill
