#include "mail/MailAi.h"

#include "ai/TaskBodies.h"
#include "commands_decl/AppDb.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "mail/Account.h"
#include "mail/AccountSync.h"
#include "mail/OnDemand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Quill {

namespace {

constexpr std::string_view action_name(MailAiAction action)
{
    return action == MailAiAction::Translate ? "translate" : "summarize";
}

// A language code with its region, if any: "zh", "zh-CN", "zh_TW" for `base` "zh".
bool names_language(std::string_view lang, std::string_view base)
{
    if (!lang.starts_with(base))
        return false;
    auto rest = lang.substr(base.size());
    return rest.empty() || rest.front() == '-' || rest.front() == '_';
}

std::string cut_body(std::string_view body)
{
    if (scalar_count(body) <= MAIL_AI_BODY_LIMIT)
        return std::string(body);
    return fmt::format("{}\n\n【正文过长，以上为前 {} 个字符，后续内容已省略】",
        first_scalars(body, MAIL_AI_BODY_LIMIT), MAIL_AI_BODY_LIMIT);
}

DbResult<AiTask const*> mail_task(MailAiAction action, bool english)
{
    auto id = fmt::format("mail.{}{}", action_name(action), english ? ".en" : "");
    if (auto const* task = ai_task_find(id))
        return task;
    std::vector<std::string_view> mail_ids;
    for (auto const& task : ai_task_table()) {
        if (task.id.starts_with("mail"))
            mail_ids.push_back(task.id);
    }
    return std::unexpected(DbError::message(fmt::format("模块「{}」没有{}方向的「{}」任务。已登记：{}", "mail",
        english ? "英文" : "中文", action_name(action), fmt::join(mail_ids, "、"))));
}

} // namespace

Result<MailAiAction> mail_ai_action_parse(std::string_view action)
{
    if (action == "translate")
        return MailAiAction::Translate;
    if (action == "summarize")
        return MailAiAction::Summarize;
    return fail(fmt::format("未知的 AI 操作：{}。可用值：{}", action, "translate、summarize"));
}

Result<bool> mail_ai_lang_is_english(std::string_view lang)
{
    auto normal = ascii_lower(trim_white_space(lang));
    if (names_language(normal, "zh"))
        return false;
    if (names_language(normal, "en"))
        return true;
    return fail(fmt::format("不支持的语言「{}」。目前只支持 zh（中文）与 en（英文）。", lang));
}

DbResult<AiTaskAnswer> mail_ai_body(DbHandle const& handle, std::string_view connector_id, std::int64_t item_id,
    MailAiAction action, bool english, bool force)
{
    auto item = TRY([&]() -> DbResult<AiItemText> {
        auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
        return ai_item_text(connection, item_id);
    }());
    std::string body;
    if (item.body && !is_blank(*item.body)) {
        body = std::move(*item.body);
    } else {
        auto credentials = TRY([&]() -> ErrorOr<AccountCredentials> {
            auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
            return mail_account_credentials(connection, connector_id);
        }());
        body = TRY(mail_fetch_body_imap(handle, connector_id, item_id, account_imap_options(std::move(credentials))));
    }
    if (is_blank(body))
        return std::unexpected(DbError::message("这封邮件没有可翻译的正文（可能是纯附件或 HTML 里没有文字）"));

    auto const* task = TRY(mail_task(action, english));
    if (auto skipped = ai_same_language_skip(*task, body))
        return std::move(*skipped);

    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto provider = TRY(ai_active_provider(connection));
    auto fingerprint = ai_body_hash(provider.base_url, task->system_prompt, body);
    return ai_item_answer(connection, *task, item_id, provider, fingerprint, force,
        [&] { return fmt::format("主题：{}\n发件人：{}\n\n正文：\n{}", item.title, item.sender, cut_body(body)); });
}

void register_mail_ai_commands(CommandRegistry& registry)
{
    registry.add_async("mail_ai", { "id", "itemId", "action", "lang", "force" },
        [](std::string id, std::int64_t item_id, std::string action, std::string lang, std::optional<bool> force,
            AppDb db) -> DbResult<AiTaskAnswer> {
            auto parsed = TRY(mail_ai_action_parse(action));
            bool english = TRY(mail_ai_lang_is_english(lang));
            return db.run_with_handle({ .failure_prefix = "AI 调用失败：" }, [&](DbHandle const& handle) {
                return mail_ai_body(handle, id, item_id, parsed, english, force.value_or(false));
            });
        });
}

} // namespace Quill
