/*
 * Registers the commands that manage AI services, list their models, test a connection, run tasks
 * and report usage. The handlers hold little logic of their own: they check their arguments, then
 * call storage or AI functions, mostly inside db.run, which supplies the Connection. Changes to
 * providers run with marks_sync_dirty set, plain reads without it. TRY leaves a handler at the
 * first error, so the order of the steps decides what has already happened when one fails.
 */
#include "ai/Commands.h"

#include "ai/Models.h"
#include "ai/Provider.h"
#include "ai/TaskBodies.h"
#include "ai/Tasks.h"
#include "ai/Usage.h"
#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// The key itself stays out of the view; a caller learns just whether one is saved, from hasKey.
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

// The provider commands are synchronous: their database work runs on the calling thread.
void register_provider_commands(CommandRegistry& registry)
{
    registry.add_sync("ai_provider_get", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> {
            // Having no active provider is a normal state: the answer is JSON null, not an error.
            auto active = TRY(ai_provider_active_row(connection));
            return active ? provider_view(*active) : Json(nullptr);
        });
    });

    registry.add_sync("ai_providers_list", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> {
            Json list = Json::array();
            for (auto const& provider : TRY(ai_provider_rows(connection)))
                list.push_back(provider_view(provider));
            return list;
        });
    });

    // The names stand in the same order as the handler's parameters, and AppDb, which is no
    // argument of the caller, has none. Keep both lists in step when adding one.
    registry.add_sync("ai_provider_save", { "id", "name", "kind", "baseUrl", "model", "key" },
        [](std::optional<std::string> id, std::optional<std::string> name, std::string kind, std::string base_url,
            std::string model, std::optional<std::string> key, AppDb db) {
            return db.run({ .marks_sync_dirty = true }, [&](Connection& connection) -> DbResult<Json> {
                auto parsed_kind = TRY(ai_provider_kind_parse(kind));
                // A missing or blank key leaves new_key empty and so means "no change"; removing a
                // key is the work of ai_key_clear.
                std::optional<std::string> new_key;
                if (!is_missing_or_blank(key))
                    new_key = std::string(trim_white_space(*key));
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
                // The row comes before the key because the key is stored under saved.id, which a
                // new provider, sent without an id, does not have until now.
                auto saved = TRY(ai_provider_upsert(connection, id, name.value_or(""), parsed_kind, base_url, model));
                if (new_key)
                    TRY(ai_provider_set_key(connection, saved.id, *new_key));
                // Read again instead of using saved, which was returned before the key was stored
                // and could show an outdated hasKey.
                auto row = TRY(ai_provider_by_id(connection, saved.id));
                if (!row)
                    return std::unexpected(Error::message("保存后读不到配置"));
                return provider_view(*row);
            });
        });

    registry.add_sync("ai_provider_activate", { "id" }, [](std::string id, AppDb db) {
        return db.run({ .marks_sync_dirty = true },
            [&](Connection& connection) { return ai_provider_set_active(connection, id); });
    });

    registry.add_sync("ai_provider_delete", { "id" }, [](std::string id, AppDb db) {
        return db.run({ .marks_sync_dirty = true }, [&](Connection& connection) -> DbResult<void> {
            // The row must be read before it is removed, since the deletion mark is made from its
            // kind, address and model. For an unknown id no mark is written.
            auto row = TRY(ai_provider_by_id(connection, id));
            if (row)
                TRY(ai_deleted_mark_deleted(connection, ai_kind_text(row->kind), row->base_url, row->model));
            return ai_provider_remove_row(connection, id);
        });
    });

    registry.add_sync("ai_key_clear", { "id" }, [](std::optional<std::string> id, AppDb db) {
        return db.run({ .marks_sync_dirty = true }, [&](Connection& connection) -> DbResult<void> {
            std::string provider_id;
            // Without an id the command applies to the active provider, and fails if there is
            // none.
            if (id) {
                provider_id = *id;
            } else {
                auto active = TRY(ai_provider_active_row(connection));
                if (!active)
                    return std::unexpected(Error::message("还没有配置 AI 服务"));
                provider_id = active->id;
            }
            // The stored key goes first: if that fails, the cache and the flag stay as they were
            // and hasKey does not turn false for a key that still exists. The cache entry is then
            // emptied so that the old key is not served from memory.
            TRY(ai_provider_delete_key(provider_id));
            ai_key_cache_put(provider_id, std::nullopt);
            TRY(ai_provider_set_has_key(connection, provider_id, false));
            return {};
        });
    });
}

// Asynchronous, since waiting for an AI service can take many seconds.
void register_model_commands(CommandRegistry& registry)
{
    registry.add_async("ai_list_models", { "kind", "baseUrl", "key", "id" },
        [](std::optional<std::string> kind, std::string base_url, std::optional<std::string> key,
            std::optional<std::string> id, AppDb db) -> ErrorOr<std::vector<std::string>> {
            // The database serves only the saved key of `id`, when no key is typed.
            bool saved_key = is_missing_or_blank(key) && id;
            ModelListQuery query { std::move(kind), std::move(base_url), std::move(key), std::move(id) };
            if (saved_key) {
                return db.run({}, [&](Connection& connection) {
                    return ai_list_models_run(&connection, query, model_list_client_config());
                });
            }
            // Passing no connection is fine here: either a key was typed or there is no id, so
            // ai_list_models_run does not reach the branch that needs one. The database is thus
            // not held during the request.
            auto outcome = Runtime::shared().block_on(
                [&] { return ai_list_models_run(nullptr, query, model_list_client_config()); });
            if (!outcome)
                return std::unexpected(Error::message(outcome.error()));
            return std::move(*outcome);
        });

    registry.add_async("ai_test", { "kind", "baseUrl", "model", "key", "id" },
        [](std::optional<std::string> kind, std::optional<std::string> base_url, std::optional<std::string> model,
            std::optional<std::string> key, std::optional<std::string> id, AppDb db) {
            AiTestDraft draft { std::move(kind), std::move(base_url), std::move(model), std::move(key), std::move(id) };
            return db.run({ .failure_prefix = "测试失败：" },
                [&](Connection& connection) { return ai_test_body(connection, draft); });
        });
}

// ai_tasks and ai_usage answer from local data and are synchronous; ai_run and item_ai wait for a
// service and are not.
void register_task_commands(CommandRegistry& registry)
{
    registry.add_sync("ai_tasks", { "lang" }, [](std::optional<std::string> lang) -> Result<Json> {
        // An absent or different language, such as "fr", falls back to the interface language.
        bool english = lang == "en" ? true : lang == "zh" ? false : ui_english();
        auto groups = ai_task_groups();
        Json list = Json::array();
        for (auto const& task : ai_task_table()) {
            // task.group is used as an index without a range check, so the task table and the
            // group list must be changed together.
            auto const& group = groups[task.group];
            Json entry = Json::object();
            entry["id"] = task.id;
            entry["label"] = english ? task.label_en : task.label_zh;
            entry["group"] = group.key;
            entry["groupLabel"] = english ? group.label_en : group.label_zh;
            entry["maxInput"] = task.max_input;
            // Tells the caller which command accepts the task: item_ai when true, ai_run when
            // false.
            entry["itemScoped"] = task.item_scoped;
            list.push_back(std::move(entry));
        }
        return list;
    });

    registry.add_async("ai_run", { "taskId", "text" }, [](std::string task_id, std::string text, AppDb db) {
        return db.run({ .failure_prefix = "AI 调用失败：" }, [&](Connection& connection) -> DbResult<AiTaskAnswer> {
            auto const* task = TRY(ai_task_by_id(task_id));
            // Item tasks are turned away before ai_run_body is called. item_ai makes the opposite
            // test, so a given task runs through just one of the two commands.
            if (task->item_scoped) {
                if (ui_english())
                    return std::unexpected(Error::message(
                        fmt::format("“{}” only runs on a specific item, not on arbitrary text.", task->label_en)));
                return std::unexpected(
                    Error::message(fmt::format("「{}」需要针对具体条目运行，不能直接处理任意文本。", task->label_zh)));
            }
            return ai_run_body(connection, *task, text);
        });
    });

    registry.add_async("item_ai", { "itemId", "taskId", "force" },
        [](std::int64_t item_id, std::string task_id, std::optional<bool> force, AppDb db) {
            return db.run({ .failure_prefix = "AI 调用失败：" }, [&](Connection& connection) -> DbResult<AiTaskAnswer> {
                auto const* task = TRY(ai_task_by_id(task_id));
                if (!task->item_scoped)
                    return std::unexpected(
                        Error::message(fmt::format("「{}」不是针对条目的任务，请用 ai_run。", task->label_zh)));
                // A missing force counts as false.
                return item_ai_body(connection, *task, item_id, force.value_or(false));
            });
        });

    registry.add_sync("ai_usage", {}, [](AppDb db) {
        // The time is taken when the command runs, not when it is registered.
        return db.run({}, [](Connection& connection) { return ai_usage_summary(connection, now_ms()); });
    });
}

} // namespace

void register_ai_commands(CommandRegistry& registry)
{
    register_provider_commands(registry);
    register_model_commands(registry);
    register_task_commands(registry);
}

// Hands over the function itself; nothing is registered until the holder of the Feature calls it
// with a registry.
Feature ai_feature()
{
    return { .name = "ai", .register_commands = register_ai_commands };
}

} // namespace Quill
