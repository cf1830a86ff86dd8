/*
 * Turns a one-sentence goal into a checked workflow draft by asking the active AI provider.
 * draft_workflow_outcome wraps draft_workflow, which sends a message, parses the reply and
 * compares the draft with a keyword table. A reply that fails either test yields reasons, and
 * those become the message of the second attempt. Each stage is reported through one mutex-guarded
 * callback slot shared by the whole process. The database is opened briefly, once for the provider
 * and key and once for each log row.
 */
#include "workflow/Drafting.h"

#include "ai/Chat.h"
#include "ai/Provider.h"
#include "ai/Tasks.h"
#include "common/Unicode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace Quill {

namespace {

struct GoalKeywordRow {
    // Any one keyword makes the row apply. Rows with fewer than six leave the remaining slots as
    // empty views, which the matcher has to skip.
    std::array<std::string_view, 6> keywords;
    std::string_view kind;
    // Read by two audiences: it is sent to the model in the repair message and shown to the user
    // when the second draft still misses the step.
    std::string_view reason;
};

constexpr std::array<GoalKeywordRow, 2> GOAL_KEYWORDS = { {
    { { "便签" }, "note.write",
        "用户要的是写进「今日」工作台的便签，最后一步必须用 note.write 而不是 "
        "file.write——写进文件不会出现在今日工作台，"
        "用户会看到「运行成功」而便签是空的。" },
    { { "出图", "生图", "产品图", "主图", "海报", "配图" }, "image.generate",
        "用户要的是真的出一张图，必须有 image.generate "
        "这一步——只写提示词文本不算出图，用户会以为图在某个文件夹里，其实一张"
        "都没有。" },
} };

constexpr char const* EMPTY_GOAL_TEXT = "先说一句你想自动做什么，比如「每天把待办整理成一份文件」。";

struct SinkSlot {
    // Guards `sink`, and stays locked while the callback runs, not just while it is copied or
    // replaced.
    std::mutex lock;
    FlowDraftSink sink;
};

SinkSlot& sink_slot()
{
    static SinkSlot slot;
    return slot;
}

void report(FlowDraftStage stage, std::uint32_t attempt)
{
    report_flow_draft_progress({ .attempt = attempt, .steps = 0, .warnings = 0, .stage = stage });
}

std::string joined(std::vector<std::string> const& texts, std::string_view separator)
{
    return fmt::format("{}", fmt::join(texts, separator));
}

struct ProviderAndKey {
    AiProvider provider;
    std::string key;
};

// A provider without a stored key is not an error here: the key becomes an empty string, and
// call_model decides whether that provider can do without one.
DbResult<ProviderAndKey> active_provider_and_key(DbHandle const& handle)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto provider = TRY(ai_active_provider(connection));
    auto key = TRY(ai_key_load(connection, provider.id));
    return ProviderAndKey { std::move(provider), key.value_or(std::string()) };
}

// The call log opens its own connection: none is held while the model answers.
void write_call_log(DbHandle const& handle, std::string_view model, std::optional<std::string> const& error,
    std::int64_t chars, std::int64_t duration_ms)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    // A log that cannot be opened is only printed, so a reply already received is not lost over
    // its log row.
    if (!connection) {
        std::fprintf(stderr, "[ai] 写入调用日志失败：%s\n", connection.error().to_string().c_str());
        return;
    }
    ai_run_log_write(*connection, FLOW_DRAFT_TASK, model, error, chars, duration_ms);
}

// One model call as the drafter makes it: the missing-key refusal without a call, else the call and its log row.
Result<std::string> call_model(
    DbHandle const& handle, ProviderAndKey const& service, std::string_view message, DraftOptions const& options)
{
    if (trim_white_space(service.key).empty() && !is_local_base_url(service.provider.base_url))
        return fail(AI_NO_KEY_TEXT);
    // Measures the message after the caller's cut. The system prompt and the reply are not
    // counted.
    auto const chars = static_cast<std::int64_t>(scalar_count(message));
    // The steady clock keeps the duration from going negative when the system time is changed
    // during the call.
    auto const started = std::chrono::steady_clock::now();
    // The lambda catches the early return of TRY, so a failure to create the HTTP clients lands in
    // `reply` and is timed and logged like a failed call.
    auto reply = [&]() -> DbResult<std::string> {
        auto clients = TRY(options.clients ? options.clients() : ai_http_clients());
        return ai_chat_blocking(clients, service.provider, service.key, flow_draft_system_prompt(), message);
    }();
    auto const elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::optional<std::string> error;
    if (!reply)
        error = reply.error().to_string();
    write_call_log(handle, service.provider.model, error, chars, static_cast<std::int64_t>(elapsed));
    // The text is moved out only now, because the log row above still needed it.
    if (!reply)
        return fail(std::move(*error));
    return std::move(*reply);
}

} // namespace

std::string_view flow_draft_stage_name(FlowDraftStage stage)
{
    switch (stage) {
    case FlowDraftStage::Request:
        return "request";
    case FlowDraftStage::Parse:
        return "parse";
    case FlowDraftStage::Check:
        return "check";
    case FlowDraftStage::Repair:
        return "repair";
    case FlowDraftStage::Done:
        return "done";
    // Leaves the switch instead of returning, so the final return also covers a value outside the
    // enumerators. With no default label, the compiler can warn about a stage added later.
    case FlowDraftStage::Failed:
        break;
    }
    return "failed";
}

void to_json(Json& json, FlowDraftProgress const& progress)
{
    json = Json { { "stage", flow_draft_stage_name(progress.stage) }, { "attempt", progress.attempt },
        { "steps", progress.steps }, { "warnings", progress.warnings } };
}

void install_flow_draft_sink(FlowDraftSink sink)
{
    auto& slot = sink_slot();
    std::lock_guard guard(slot.lock);
    slot.sink = std::move(sink);
}

// Waits for a report in progress, so once this returns the old callback is no longer running and
// what it refers to may be destroyed. Calling it from inside the callback would lock the same
// mutex twice.
void clear_flow_draft_sink()
{
    auto& slot = sink_slot();
    std::lock_guard guard(slot.lock);
    slot.sink = nullptr;
}

// The callback runs on the reporting thread under a non-recursive mutex. It must not report,
// install or clear itself, and a slow callback holds up every other draft's reports.
void report_flow_draft_progress(FlowDraftProgress const& progress)
{
    auto& slot = sink_slot();
    std::lock_guard guard(slot.lock);
    if (slot.sink)
        slot.sink(progress);
}

// The reminder repeats in prose what GOAL_KEYWORDS enforces, so a change to the table's kinds or
// keywords belongs here too.
std::string flow_draft_first_message(std::string_view goal)
{
    return fmt::format("{}\n\n（要求：只输出一个 JSON 对象；用户说「便签」时最后一步必须用 note.write，说「出图 / "
                       "生图」时步骤里必须有 "
                       "image.generate。）",
        goal);
}

// Asks for the complete JSON again because each call carries only the system prompt and this one
// message, with no earlier conversation to amend.
std::string flow_draft_repair_message(std::string_view goal, std::vector<std::string> const& reasons)
{
    return fmt::format(
        "你上一次给的草稿不能用，原因：\n{}\n\n请按上面的原因修正，重新输出**完整**的 JSON（格式与要求同前面，不要"
        "只给改动的那一步，不要解释你改了什么）。\n\n用户的需求：\n{}",
        joined(reasons, "\n"), goal);
}

// Each row is judged by itself. A goal containing both 便签 and 出图, drafted with only an
// image.generate step, returns just the note.write reason; a goal with no keyword returns an empty
// list, which means the draft passes.
std::vector<std::string> unmet_goal_keywords(std::string_view goal, FlowDraft const& draft)
{
    std::vector<std::string> reasons;
    for (auto const& row : GOAL_KEYWORDS) {
        // The empty check matters: searching for an empty view succeeds at position 0, so an
        // unused slot would make its row apply to every goal.
        bool const applies = std::any_of(row.keywords.begin(), row.keywords.end(),
            [&](std::string_view keyword) { return !keyword.empty() && goal.find(keyword) != std::string_view::npos; });
        bool const met = std::any_of(
            draft.steps.begin(), draft.steps.end(), [&](FlowDraftStep const& step) { return step.kind == row.kind; });
        if (applies && !met)
            reasons.emplace_back(row.reason);
    }
    return reasons;
}

Result<FlowDraft> draft_workflow(
    DbHandle const& handle, std::string_view goal_text, std::uint32_t& attempt, DraftOptions const& options)
{
    auto const goal = trim_white_space(goal_text);
    if (goal.empty())
        return fail(EMPTY_GOAL_TEXT);
    // Loaded once before the loop, so both attempts talk to the same provider with the same key.
    auto service = active_provider_and_key(handle);
    if (!service)
        return fail(service.error().to_string());

    // Filled by the first attempt only. The second one quotes it in its message, in its error
    // texts and in the warning on a repaired draft.
    std::vector<std::string> reasons;
    for (std::uint32_t current = 1; current <= 2; ++current) {
        // Written before anything in this round can fail, so the caller knows the attempt number
        // even when an error is returned.
        attempt = current;
        bool const repairing = current == 2;
        report(repairing ? FlowDraftStage::Repair : FlowDraftStage::Request, current);
        auto const message
            = ai_truncate_input(repairing ? flow_draft_repair_message(goal, reasons) : flow_draft_first_message(goal),
                FLOW_DRAFT_INPUT_LIMIT);

        auto reply = call_model(handle, *service, message, options);
        if (!reply) {
            // A failed first call ends the draft: the second attempt exists to correct an answer,
            // and here there is none to correct.
            if (!repairing)
                return fail(std::move(reply).error());
            return fail(fmt::format(
                "自动回修时调用模型失败（{}）。上一版草稿的问题：{}", reply.error(), joined(reasons, "；")));
        }

        report(FlowDraftStage::Parse, current);
        auto draft = read_flow_draft(*reply);
        if (!draft) {
            if (!repairing) {
                // A parse failure gives exactly one reason, while the keyword check below can give
                // one for each table row.
                reasons = { std::move(draft).error() };
                continue;
            }
            return fail(fmt::format(
                "AI 给的草稿不能用（{}）。自动让它改了一次还是不行（改的时候被告知：{}）。可以把需求说得更具体一点"
                "再试，或者手动搭这条流程。",
                draft.error(), joined(reasons, "；")));
        }
        draft->model = service->provider.model;

        report(FlowDraftStage::Check, current);
        // Checks the full trimmed goal rather than the message, so a keyword counts even if the
        // length cut removed it from what the model saw.
        auto unmet = unmet_goal_keywords(goal, *draft);
        if (!unmet.empty()) {
            if (!repairing) {
                reasons = std::move(unmet);
                continue;
            }
            // Quotes what the second draft still lacks, not the reasons held against the first.
            return fail(
                fmt::format("这条流程没有做到你要的事：{} 重新生成一次试试，或者手动把最后一步换成 note.write / "
                            "image.generate。",
                    joined(unmet, " ")));
        }
        if (repairing)
            draft->warnings.push_back(
                fmt::format("第 1 版草稿不能用（{}），已自动让 AI 改了一次。", joined(reasons, "；")));
        return std::move(*draft);
    }
    // Not reached: the second attempt always returns.
    return fail("AI 给的草稿不能用。");
}

Result<FlowDraft> draft_workflow_outcome(DbHandle const& handle, std::string_view goal, DraftOptions const& options)
{
    std::uint32_t attempt = 0;
    auto drafted = draft_workflow(handle, goal, attempt, options);
    // An empty goal or a failed provider lookup leaves the attempt at 0, which is reported as 1.
    auto const shown_attempt = std::max<std::uint32_t>(attempt, 1);
    if (drafted)
        report_flow_draft_progress({ .attempt = shown_attempt,
            .steps = static_cast<std::uint32_t>(drafted->steps.size()),
            .warnings = static_cast<std::uint32_t>(drafted->warnings.size()),
            .stage = FlowDraftStage::Done });
    else
        report(FlowDraftStage::Failed, shown_attempt);
    return drafted;
}

} // namespace Quill
