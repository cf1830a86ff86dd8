#include "learn/Commands.h"

#include "commands_decl/AppDb.h"
#include "commands_decl/Gates.h"
#include "common/ChildRun.h"
#include "common/System.h"
#include "data_scope/DataScope.h"
#include "learn/MaterialStore.h"
#include "learn/NoteImages.h"
#include "learn/NoteStore.h"
#include "learn/TopicStore.h"
#include "learn/asr/Model.h"
#include "learn/asr/Recognition.h"
#include "learn/commands/MaterialAsr.h"
#include "lib/Runtime.h"
#include "storage/Shared.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quill {

namespace {

using Options = std::shared_ptr<LearnCommandOptions const>;

std::int64_t now_of(Options const& options)
{
    return options->clock ? options->clock() : now_ms();
}

// The gate, then the store work in the blocking pool on a connection of its own. The gate's refusal and the
// store's errors are answered as their texts; only an abnormal end of the work is answered with `prefix` in front.
// No learning write marks the data for the cloud sync.
template<typename Work>
auto run_learn(AppDb const& db, Options const& options, std::string_view prefix, Work work)
    -> ErrorOr<typename std::invoke_result_t<Work&, Connection&>::value_type>
{
    TRY(require_signed_in_scope());
    return db.run({ .failure_prefix = prefix }, [&](Connection& connection) {
        if (options->task_probe)
            options->task_probe();
        return work(connection);
    });
}

// Work that needs no database, in the blocking pool when called from a command task.
template<typename Work>
auto off_the_task(Options const& options, std::string_view prefix, Work work) -> std::invoke_result_t<Work&>
{
    auto body = [&] {
        if (options->task_probe)
            options->task_probe();
        return work();
    };
    return Runtime::block_on_if_task(body, [&](std::string text) { return std::string(prefix) + text; });
}

CivilDateTime local_time_of(std::int64_t now)
{
    CivilDateTime time;
    auto local = local_date_from_ms(now);
    if (!local)
        return time;
    time.year = static_cast<std::int64_t>(local->tm_year) + 1900;
    time.month = local->tm_mon + 1;
    time.day = local->tm_mday;
    time.hour = local->tm_hour;
    time.minute = local->tm_min;
    time.second = local->tm_sec;
    time.millisecond = static_cast<int>(((now % 1000) + 1000) % 1000);
    return time;
}

void register_topic_commands(CommandRegistry& registry, Options const& options)
{
    registry.add_async("learn_topics", {}, [options](AppDb db) {
        return run_learn(
            db, options, "读取学习分类失败：", [&](Connection& connection) { return learn_topics_query(connection); });
    });
    registry.add_async("learn_topic_save", { "id", "rev", "name", "glyph", "summary" },
        [options](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::string name, std::string glyph,
            std::string summary, AppDb db) {
            return run_learn(db, options, "保存学习分类失败：", [&](Connection& connection) {
                return save_learn_topic(connection, id, rev, name, glyph, summary, now_of(options));
            });
        });
    registry.add_async("learn_topic_delete", { "id" }, [options](std::int64_t id, AppDb db) {
        return run_learn(db, options, "删除学习分类失败：",
            [&](Connection& connection) { return delete_learn_topic(connection, id, now_of(options)); });
    });
    registry.add_async("learn_topic_reorder", { "ids" }, [options](std::vector<std::int64_t> ids, AppDb db) {
        return run_learn(db, options, "保存学习分类顺序失败：",
            [&](Connection& connection) { return reorder_learn_topics(connection, ids); });
    });
}

void register_note_commands(CommandRegistry& registry, Options const& options)
{
    registry.add_async("learn_notes", { "topicId", "materialId", "kind", "scope" },
        [options](std::optional<std::int64_t> topic_id, std::optional<std::int64_t> material_id, std::string kind,
            std::optional<std::string> scope, AppDb db) {
            return run_learn(db, options, "读取笔记失败：", [&](Connection& connection) {
                return learn_notes_query(connection, topic_id, material_id, kind, scope.value_or(""));
            });
        });
    registry.add_async("learn_note_save", { "id", "rev", "topicId", "materialId", "kind", "parentId", "title", "body" },
        [options](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::int64_t topic_id,
            std::optional<std::int64_t> material_id, std::string kind, std::optional<std::int64_t> parent_id,
            std::string title, std::string body, AppDb db) {
            return run_learn(db, options, "保存笔记失败：", [&](Connection& connection) {
                return save_learn_note(
                    connection, id, rev, topic_id, material_id, kind, parent_id, title, body, now_of(options));
            });
        });
    registry.add_async("learn_note_delete", { "id" }, [options](std::int64_t id, AppDb db) {
        return run_learn(db, options, "删除笔记失败：",
            [&](Connection& connection) { return delete_learn_note(connection, id, now_of(options)); });
    });
    registry.add_async("learn_outline", { "topicId" }, [options](std::int64_t topic_id, AppDb db) {
        return run_learn(db, options, "整理知识树失败：",
            [&](Connection& connection) { return learn_outline_text(connection, topic_id); });
    });
    registry.add_async("learn_note_image", { "name", "dataBase64" },
        [options](std::string name, std::string data_base64, App& app) -> Result<std::string> {
            TRY(require_signed_in_scope());
            return off_the_task(options, "保存图片失败：", [&] {
                return store_note_image(
                    app.paths(), scope_id_or_guest(), name, data_base64, local_time_of(now_of(options)));
            });
        });
}

void register_material_commands(CommandRegistry& registry, Options const& options)
{
    registry.add_async("learn_materials", { "topicId" }, [options](std::int64_t topic_id, AppDb db) {
        return run_learn(db, options, "读取学习材料失败：",
            [&](Connection& connection) { return learn_materials_query(connection, topic_id); });
    });
    registry.add_async("learn_material_get", { "id" }, [options](std::int64_t id, AppDb db) {
        return run_learn(db, options, "读取学习材料失败：",
            [&](Connection& connection) { return learn_material_by_id(connection, id); });
    });
    registry.add_async("learn_material_save", { "id", "rev", "topicId", "title", "kind", "source" },
        [options](std::optional<std::int64_t> id, std::optional<std::int64_t> rev, std::int64_t topic_id,
            std::string title, std::string kind, std::string source, AppDb db) {
            return run_learn(db, options, "保存学习材料失败：", [&](Connection& connection) {
                return save_learn_material(connection, id, rev, topic_id, title, kind, source, now_of(options));
            });
        });
    registry.add_async(
        "learn_material_status", { "id", "status" }, [options](std::int64_t id, std::string status, AppDb db) {
            return run_learn(db, options, "更新学习状态失败：", [&](Connection& connection) {
                return set_learn_material_status(connection, id, status, now_of(options));
            });
        });
    registry.add_async("learn_material_progress", { "id", "progressSec", "durationSec" },
        [options](std::int64_t id, std::int64_t progress_sec, std::int64_t duration_sec, AppDb db) {
            return run_learn(db, options, "保存学习进度失败：", [&](Connection& connection) {
                return set_learn_material_progress(connection, id, progress_sec, duration_sec);
            });
        });
    registry.add_async("learn_material_transcript", { "id", "transcript" },
        [options](std::int64_t id, std::string transcript, AppDb db) {
            return run_learn(db, options, "保存口播稿失败：", [&](Connection& connection) {
                return save_material_transcript(connection, id, transcript, now_of(options));
            });
        });
    registry.add_async("learn_material_delete", { "id" }, [options](std::int64_t id, AppDb db) {
        return run_learn(db, options, "删除学习材料失败：",
            [&](Connection& connection) { return delete_learn_material(connection, id, now_of(options)); });
    });
}

std::optional<std::filesystem::path> asr_root(App const& app, Options const& options)
{
    return asr_resource_root(app, options->asr_resource_folder);
}

// The processors the system reports, at most 8; 4 when it cannot tell.
int asr_threads()
{
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 4 : static_cast<int>(std::min(processors, 8u));
}

void register_asr_commands(CommandRegistry& registry, Options const& options)
{
    registry.add_sync("learn_asr_ready", {}, [options](App& app) -> Result<bool> {
        // Never fails: anything missing reads as not ready.
        auto root = asr_root(app, options);
        return root && asr_missing_model_files(*root).empty();
    });
    registry.add_async("learn_asr_transcribe", { "id", "wavPath", "language", "state" },
        [options](std::int64_t id, std::string wav_path, std::optional<std::string> language, State<MailState> state,
            App& app) -> ErrorOr<std::string> {
            AppDb db(TRY(require_signed_in_db(*state)));
            auto root = asr_root(app, options);
            if (!root)
                return std::unexpected(Error::message(asr_model_missing_text()));
            auto engine = options->asr_engine;
            auto segments = TRY(off_the_task(options, "转写失败：", [&]() -> ErrorOr<std::vector<TranscriptSegment>> {
                return transcribe_wav(*engine, *root, wav_path, language.value_or("zh"), asr_threads());
            }));
            if (segments.empty())
                return std::unexpected(Error::message("这段音频没有识别出文字（可能整段是静音或纯音乐）。"));
            auto text = transcript_text(segments);
            TRY(run_learn(db, options, "保存口播稿失败：", [&](Connection& connection) {
                return save_material_transcript(connection, id, text, now_of(options));
            }));
            return text;
        });
    registry.add_async("learn_asr_from_material", { "id", "state" },
        [options](std::int64_t id, State<MailState> state, App& app) -> ErrorOr<std::string> {
            AppDb db(TRY(require_signed_in_db(*state)));
            auto root = asr_root(app, options);
            if (!root)
                return std::unexpected(Error::message(asr_model_missing_text()));
            return db.run_with_handle({ .failure_prefix = "转写任务失败：" }, [&](DbHandle const& handle) {
                if (options->task_probe)
                    options->task_probe();
                return transcribe_material_link(handle,
                    { .material_id = id,
                        .model_root = *root,
                        .threads = asr_threads(),
                        .engine = options->asr_engine.get(),
                        .site = &options->video_site,
                        .events = [&app](std::string_view event, Json const& payload) { app.emit(event, payload); },
                        .clock = [&] { return now_of(options); } });
            });
        });
}

} // namespace

std::optional<std::filesystem::path> asr_resource_root(
    App const& app, std::optional<std::filesystem::path> const& resource_folder)
{
    auto folder = resource_folder ? resource_folder : app.paths().app_resource_dir();
#ifdef QUILL_DEVELOPMENT
    return asr_model_dir(folder, std::filesystem::path(QUILL_SOURCE_RESOURCES_DIR));
#else
    return asr_model_dir(folder);
#endif
}

void register_learn_commands(CommandRegistry& registry, LearnCommandOptions options)
{
    if (!options.asr_engine)
        options.asr_engine = std::make_shared<HelperAsrEngine>();
    auto shared = std::make_shared<LearnCommandOptions const>(std::move(options));
    register_topic_commands(registry, shared);
    register_note_commands(registry, shared);
    register_material_commands(registry, shared);
    register_asr_commands(registry, shared);
}

Feature learn_feature()
{
    return { .name = "learn",
        .register_commands = [](CommandRegistry& registry) { register_learn_commands(registry); },
        // A recognition or conversion still going must not outlive the application.
        .on_exit = [](App&) { kill_running_children(); } };
}

} // namespace Quill
