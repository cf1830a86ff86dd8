#include "reading/TtsCommands.h"

#include "common/Error.h"
#include "common/Unicode.h"
#include "data_scope/SyncLog.h"
#include "lib/Runtime.h"
#include "reading/Tts.h"
#include "reading/TtsWorker.h"

#include <fmt/format.h>

namespace Quill {

namespace {

ErrorOr<std::string> say(
    App& app, ReadingCommandOptions const& options, std::string_view text, std::string voice, float rate)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::string();
    auto model_root = tts_model_root(app.paths());
    if (!model_root)
        return std::unexpected(
            Error::message(ui_error_string("tts.missing", {}, "内置朗读音色还没装好（缺少模型文件）。")));
    auto cache = app.paths().app_cache_dir();
    if (!cache)
        return std::unexpected(Error::message(
            ui_error_string("tts.cache", { cache.error() }, fmt::format("取缓存目录失败：{}", cache.error()))));
    auto engines = options.tts_engines ? options.tts_engines : helper_engine_factory();
    auto channel = tts_worker_channel(*model_root, *cache / "tts", engines);
    if (!channel)
        return std::unexpected(Error::message(ui_error_string("tts.worker", {}, "朗读线程已经不在了。")));

    auto body = [&, text = std::string(trimmed)]() -> ErrorOr<std::string> {
        if (options.task_probe)
            options.task_probe();
        auto said = tts_say_body(**channel, text, voice, rate);
        if (!said) {
            mail_sync_log_append(app.paths(), fmt::format("[tts] 合成失败：{}", said.error()));
            return std::unexpected(Error::message(said.error()));
        }
        return std::move(*said);
    };
    return Runtime::block_on_if_task(
        body,
        [](std::string failure) {
            return Error::message(ui_error_string("tts.task", { failure }, fmt::format("朗读任务失败：{}", failure)));
        },
        "朗读任务异常结束");
}

} // namespace

void register_tts_commands(CommandRegistry& registry, std::shared_ptr<ReadingCommandOptions const> options)
{
    registry.add_async(
        "reading_tts_available", {}, [](App& app) -> ErrorOr<bool> { return tts_model_root(app.paths()).has_value(); });
    registry.add_async("reading_tts_say", { "text", "voice", "rate" },
        [options](std::string text, std::string voice, double rate, App& app) {
            return say(app, *options, text, std::move(voice), static_cast<float>(rate));
        });
}

} // namespace Quill
