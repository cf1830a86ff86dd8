#include "ai/Commands.h"

#include "ai/Models.h"
#include "ai/Provider.h"
#include "ai/TaskBodies.h"
#include "ai/Tasks.h"
#include "ai/Usage.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "storage/MailState.h"

#include <fmt/format.h>

namespace Quill {

namespace {

Json provider_view(AiProvider const& provider)
{
    Json view = Json::object();
    view["id"] = provider.id;
    view["name"] = provider.name;
    view["kind"] = ai_kind_text(provider.kind);
    view["baseUrl"] = provider.base_url;
    view["model"] = provider.model;
    view["hasKey"] = provider.has_key;
    view["isActive"] = provider.is_active;
    return view;
}

// The provider commands are synchronous: each opens its own connection on the calling thread.
Result<Connection> open_connection(DbHandle const& db)
{
    auto connection = open_db(db, OPEN_READ_WRITE, true);
    if (!connection)
        return fail(connection.error().to_string());
    return std::move(*connection);
}

bool blank(std::optional<std::string> const& text)
{
    return !text || trim_white_space(*text).empty();
}

// Runs a task body in the blocking pool; an abnormal end answers "<prefix><runtime's text>".
template<typename Work>
auto run_body(std::string_view abnormal_prefix, Work work) -> Result<typename std::invoke_result_t<Work>::value_type>
{
    auto outcome = Runtime::shared().block_on(std::move(work));
    if (!outcome)
        return fail(fmt::format("{}{}", abnormal_prefix, outcome.error()));
    if (!*outcome)
        return fail(outcome->error().to_string());
    return std::move(**outcome);
}

void register_provider_commands(CommandRegistry& registry)
{
    registry.add_sync("ai_provider_get", { "state" }, [](State<MailState> state) -> Result<Json> {
        auto db = TRY(app_db_handle(*state));
        auto connection = TRY(open_connection(*db));
        auto active = TRY(ai_provider_active_row(connection));
        return active ? provider_view(*active) : Json(nullptr);
    });

    registry.add_sync("ai_providers_list", { "state" }, [](State<MailState> state) -> Result<Json> {
        auto db = TRY(app_db_handle(*state));
        auto connection = TRY(open_connection(*db));
        Json list = Json::array();
        for (auto const& provider : TRY(ai_provider_rows(connection)))
            list.push_back(provider_view(provider));
        return list;
    });

    registry.add_sync("ai_provider_save", { "id", "name", "kind", "baseUrl", "model", "key", "state" },
        [](std::optional<std::string> id, std::optional<std::string> name, std::string kind, std::string base_url,
            std::string model, std::optional<std::string> key, State<MailState> state) -> Result<Json> {
            auto db = TRY(app_db_handle(*state));
            auto parsed_kind = TRY(ai_provider_kind_parse(kind));
            std::optional<std::string> new_key;
            if (!blank(key))
                new_key = std::string(trim_white_space(*key));
            {
                auto connection = TRY(open_connection(*db));
                // A key that would be refused, or sent in clear text, stops the save before anything is written.
                auto draft = TRY(ai_provider_draft_check(parsed_kind, base_url, model));
                if (new_key) {
                    TRY(ai_key_text_check(*new_key));
                    TRY(ai_key_transport_refusal(draft.base_url));
                } else if (id) {
                    auto existing = TRY(ai_provider_by_id(connection, *id));
                    if (existing && existing->has_key)
                        TRY(ai_key_transport_refusal(draft.base_url));
                }
            }
            AiProvider saved;
            {
                auto connection = TRY(open_connection(*db));
                saved = TRY(ai_provider_upsert(connection, id, name.value_or(""), parsed_kind, base_url, model));
            }
            if (new_key) {
                auto connection = TRY(open_connection(*db));
                TRY(ai_provider_set_key(connection, saved.id, *new_key));
            }
            auto connection = TRY(open_connection(*db));
            auto row = TRY(ai_provider_by_id(connection, saved.id));
            if (!row)
                return fail("保存后读不到配置");
            mark_sync_dirty();
            return provider_view(*row);
        });

    registry.add_sync(
        "ai_provider_activate", { "id", "state" }, [](std::string id, State<MailState> state) -> Result<void> {
            auto db = TRY(app_db_handle(*state));
            auto connection = TRY(open_connection(*db));
            TRY(ai_provider_set_active(connection, id));
            mark_sync_dirty();
            return {};
        });

    registry.add_sync(
        "ai_provider_delete", { "id", "state" }, [](std::string id, State<MailState> state) -> Result<void> {
            auto db = TRY(app_db_handle(*state));
            auto connection = TRY(open_connection(*db));
            auto row = TRY(ai_provider_by_id(connection, id));
            if (row)
                TRY(ai_deleted_mark_deleted(connection, ai_kind_text(row->kind), row->base_url, row->model));
            TRY(ai_provider_remove_row(connection, id));
            mark_sync_dirty();
            return {};
        });

    registry.add_sync(
        "ai_key_clear", { "id", "state" }, [](std::optional<std::string> id, State<MailState> state) -> Result<void> {
            auto db = TRY(app_db_handle(*state));
            auto connection = TRY(open_connection(*db));
            std::string provider_id;
            if (id) {
                provider_id = *id;
            } else {
                auto active = TRY(ai_provider_active_row(connection));
                if (!active)
                    return fail("还没有配置 AI 服务");
                provider_id = active->id;
            }
            TRY(ai_provider_delete_key(provider_id));
            ai_key_cache_put(provider_id, std::nullopt);
            TRY(ai_provider_set_has_key(connection, provider_id, false));
            mark_sync_dirty();
            return {};
        });
}

void register_model_commands(CommandRegistry& registry)
{
    registry.add_async("ai_list_models", { "kind", "baseUrl", "key", "id", "state" },
        [](std::optional<std::string> kind, std::string base_url, std::optional<std::string> key,
            std::optional<std::string> id, State<MailState> state) -> Result<std::vector<std::string>> {
            DbHandleRef db;
            if (blank(key) && id)
                db = TRY(app_db_handle(*state));
            ModelListQuery query { std::move(kind), std::move(base_url), std::move(key), std::move(id) };
            auto outcome = Runtime::shared().block_on(
                [db, query = std::move(query)] { return ai_list_models_run(db, query, model_list_client_config()); });
            if (!outcome)
                return fail(outcome.error());
            return std::move(*outcome);
        });

    registry.add_async("ai_test", { "kind", "baseUrl", "model", "key", "id", "state" },
        [](std::optional<std::string> kind, std::optional<std::string> base_url, std::optional<std::string> model,
            std::optional<std::string> key, std::optional<std::string> id,
            State<MailState> state) -> Result<std::string> {
            auto db = TRY(app_db_handle(*state));
            AiTestDraft draft { std::move(kind), std::move(base_url), std::move(model), std::move(key), std::move(id) };
            return run_body("测试失败：", [db, draft = std::move(draft)] { return ai_test_body(*db, draft); });
        });
}

void register_task_commands(CommandRegistry& registry)
{
    registry.add_sync("ai_tasks", { "lang" }, [](std::optional<std::string> lang) -> Result<Json> {
        bool english = lang == "en" ? true : lang == "zh" ? false : ui_english();
        auto groups = ai_task_groups();
        Json list = Json::array();
        for (auto const& task : ai_task_table()) {
            auto const& group = groups[task.group];
            Json entry = Json::object();
            entry["id"] = task.id;
            entry["label"] = english ? task.label_en : task.label_zh;
            entry["group"] = group.key;
            entry["groupLabel"] = english ? group.label_en : group.label_zh;
            entry["maxInput"] = task.max_input;
            entry["itemScoped"] = task.item_scoped;
            list.push_back(std::move(entry));
        }
        return list;
    });

    registry.add_async("ai_run", { "taskId", "text", "state" },
        [](std::string task_id, std::string text, State<MailState> state) -> Result<AiTaskAnswer> {
            auto db = TRY(app_db_handle(*state));
            auto const* task = TRY(ai_task_by_id(task_id));
            if (task->item_scoped) {
                if (ui_english())
                    return fail(
                        fmt::format("“{}” only runs on a specific item, not on arbitrary text.", task->label_en));
                return fail(fmt::format("「{}」需要针对具体条目运行，不能直接处理任意文本。", task->label_zh));
            }
            return run_body(
                "AI 调用失败：", [db, task, text = std::move(text)] { return ai_run_body(*db, *task, text); });
        });

    registry.add_async("item_ai", { "itemId", "taskId", "force", "state" },
        [](std::int64_t item_id, std::string task_id, std::optional<bool> force,
            State<MailState> state) -> Result<AiTaskAnswer> {
            auto db = TRY(app_db_handle(*state));
            auto const* task = TRY(ai_task_by_id(task_id));
            if (!task->item_scoped)
                return fail(fmt::format("「{}」不是针对条目的任务，请用 ai_run。", task->label_zh));
            return run_body("AI 调用失败：", [db, task, item_id, force = force.value_or(false)] {
                return item_ai_body(*db, *task, item_id, force);
            });
        });

    registry.add_sync("ai_usage", { "state" }, [](State<MailState> state) -> Result<Json> {
        auto db = TRY(app_db_handle(*state));
        auto connection = TRY(open_connection(*db));
        return TRY(ai_usage_summary(connection, now_ms()));
    });
}

} // namespace

void register_ai_commands(CommandRegistry& registry)
{
    register_provider_commands(registry);
    register_model_commands(registry);
    register_task_commands(registry);
}

Feature ai_feature()
{
    return { .name = "ai", .register_commands = register_ai_commands };
}

} // namespace Quill
