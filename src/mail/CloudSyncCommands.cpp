#include "mail/CloudSyncCommands.h"

#include "accounts/Session.h"
#include "common/StderrLine.h"
#include "data_scope/SyncLog.h"
#include "lib/Panic.h"
#include "mail/TaskFailure.h"
#include "mail/imap/ImapConnection.h"
#include "storage/MailState.h"
#include "sync/SyncDrivers.h"

#include <fmt/format.h>

namespace Quill {

namespace {

SyncEnv cloud_env(App& app, DbHandleRef handle, CloudSyncOptions const& options)
{
    auto env = sync_env_for_app(app, std::move(handle), options.cloud);
    env.kdf = options.kdf;
    return env;
}

std::optional<SyncSession> signed_in(App& app)
{
    auto session = load_signed_in_session(app);
    if (!session)
        return std::nullopt;
    return SyncSession { session->token, session->user.id };
}

// The unlock's answer: the rows merged, or 0 when it failed (the failure is reported, the sign-in goes on).
std::int64_t unlock_answer(App& app, ErrorOr<std::int64_t> const& result)
{
    if (result) {
        if (*result > 0)
            write_stderr_line(fmt::format("[mail-sync] 从云端补进 {} 条邮箱/订阅配置", *result));
        return *result;
    }
    auto text = result.error().to_string();
    write_stderr_line(fmt::format("[mail-sync] 登录后解锁失败（忽略）：{}", text));
    mail_sync_log_append(app.paths(), fmt::format("登录后解锁失败：{}", text));
    return 0;
}

// One line of mail-sync.log and the answer of a manual sync. A push round that stopped before uploading is no
// push: its line says that nothing was uploaded, and why.
ErrorOr<std::int64_t> sync_now_outcome(App& app, ErrorOr<std::int64_t> const& pull, ErrorOr<PushRound> const& push)
{
    auto not_uploaded = push ? sync_push_round_not_uploaded(*push) : std::nullopt;
    if (pull && push) {
        if (not_uploaded)
            mail_sync_log_append(app.paths(),
                fmt::format("手动同步完成：从云端补进 {} 条，本机改动没有上传（{}）", *pull, *not_uploaded));
        else
            mail_sync_log_append(app.paths(), fmt::format("手动同步完成：从云端补进 {} 条，已推送", *pull));
        return *pull;
    }
    std::string answer;
    if (pull) {
        answer = sync_coded_error("sync.pushFailed", "从云端补进数据后推送本机改动失败", push.error());
        mail_sync_log_append(app.paths(), fmt::format("手动同步：补进 {} 条，但推送失败（{}）", *pull, answer));
    } else if (push && not_uploaded) {
        answer = sync_coded_error("sync.pullFailed", "拉取云端失败，本机改动也没有上传", pull.error());
        mail_sync_log_append(
            app.paths(), fmt::format("手动同步：没有上传（{}），拉取失败（{}）", *not_uploaded, answer));
    } else if (push) {
        answer = sync_coded_error("sync.pullFailed", "本机改动已推送，但拉取云端失败", pull.error());
        mail_sync_log_append(app.paths(), fmt::format("手动同步：推送成功，拉取失败（{}）", answer));
    } else {
        answer = fmt::format("{}；{}", sync_coded_error("sync.pullFailed", "从云端拉取失败", pull.error()),
            sync_coded_error("sync.pushFailed", "推送本机改动失败", push.error()));
        mail_sync_log_append(app.paths(), fmt::format("手动同步：两头都失败（{}）", answer));
    }
    return std::unexpected(Error::message(std::move(answer)));
}

void start_loop(char const* name, App& app, DbHandleRef handle, CloudSyncOptions const& options,
    void (*loop)(SyncEnv const&, SyncLoopOptions const&))
{
    auto started = spawn_detached_thread(name, [&app, handle = std::move(handle), options, loop] {
        auto env = cloud_env(app, handle, options);
        loop(env, {});
    });
    if (!started)
        write_stderr_line(fmt::format("[mail-sync] 同步线程 {} 未能启动，这次运行不会自动同步", name));
}

} // namespace

std::string sync_coded_error(std::string_view code, std::string_view text, Error const& error)
{
    auto shown = error.to_string();
    if (!shown.empty() && shown.front() == UI_ERROR_MARK)
        return shown;
    return Imap::coded_error(code, { shown }, fmt::format("{}：{}", text, shown)).text();
}

void register_cloud_sync_commands(CommandRegistry& registry, CloudSyncOptions options)
{
    // Both run their network and key work in the blocking pool: the key derivation alone takes about 150 ms.
    registry.add_async("mail_sync_unlock", { "password", "state" },
        [options](App& app, std::string password, State<MailState> state) -> ErrorOr<std::int64_t> {
            auto session = signed_in(app);
            if (!session) {
                mail_sync_log_append(app.paths(), "mail_sync_unlock 跳过：本机没有登录会话");
                return 0;
            }
            auto handle = TRY(app_db_handle(*state));
            auto env = cloud_env(app, handle, options);
            auto result = run_blocking([&]() -> ErrorOr<std::int64_t> { return sync_unlock(env, password, *session); },
                [](std::string failure) { return Error::message(std::move(failure)); });
            return unlock_answer(app, result);
        });

    registry.add_async(
        "mail_cloud_sync_now", { "state" }, [options](App& app, State<MailState> state) -> ErrorOr<std::int64_t> {
            auto session = signed_in(app);
            if (!session)
                return std::unexpected(
                    Imap::coded_error("sync.notLoggedIn", {}, "这台还没有登录账号，数据同步走的是登录态，先登录再点"));
            auto env = cloud_env(app, nullptr, options);
            if (!sync_load_device_key(env, session->user_id))
                return std::unexpected(Imap::coded_error(
                    "sync.locked", {}, "这台还没拿到同步密钥（登录过一次才会拿到），退出重登一次再试"));
            env.db = TRY(app_db_handle(*state));
            return in_blocking_pool("sync.task", "同步任务失败", [&]() -> ErrorOr<std::int64_t> {
                auto pull = sync_pull(env, *session);
                auto push = sync_push_round(env, *session);
                return sync_now_outcome(app, pull, push);
            });
        });
}

std::vector<BackgroundService> cloud_sync_services(CloudSyncOptions options)
{
    return {
        { .name = "sync-pull",
            .start
            = [options](App& app,
                  DbHandleRef handle) { start_loop("sync-pull", app, std::move(handle), options, sync_pull_loop); },
            .normal_mode_only = true },
        { .name = "sync-push",
            .start
            = [options](App& app,
                  DbHandleRef handle) { start_loop("sync-push", app, std::move(handle), options, sync_push_loop); },
            .normal_mode_only = true },
    };
}

} // namespace Quill
