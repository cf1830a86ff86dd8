#include "sync/SyncExchange.h"

#include "accounts/Session.h"
#include "common/SyncDirty.h"
#include "common/SyncWake.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "lib/App.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

class ProcessDirtyFlag final : public SyncDirtyFlag {
public:
    void mark() override { mark_sync_dirty(); }
    bool get() const override { return sync_dirty(); }
    bool take() override { return take_sync_dirty(); }
    std::uint64_t changes() const override { return sync_changes(); }
    void wait_for_change(std::uint64_t seen) override { wait_for_sync_change(seen); }
    void attach(std::filesystem::path const& marker) override { attach_sync_dirty_marker(marker); }
    void settle(std::filesystem::path const& pushed) override { settle_sync_dirty_marker(pushed); }
};

std::optional<std::string> string_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The service's message, else its error code, else nothing.
std::string answer_detail(CloudApiResponse const& answer)
{
    if (answer.message)
        return *answer.message;
    if (answer.error)
        return *answer.error;
    return {};
}

} // namespace

std::shared_ptr<SyncDirtyFlag> sync_process_dirty_flag()
{
    return std::make_shared<ProcessDirtyFlag>();
}

SyncEnv sync_env_for_app(App& app, std::shared_ptr<DbHandle> db, CloudApiSettings cloud)
{
    SyncEnv env;
    env.keys = std::make_shared<CredentialSyncKeyStore>();
    env.cloud = std::move(cloud);
    if (!env.cloud.body_limit)
        env.cloud.body_limit = SYNC_MAX_ANSWER_BYTES;
    if (!env.cloud.stall)
        env.cloud.stall = SYNC_TRANSFER_STALL;
    env.session = [&app]() -> std::optional<SyncSession> {
        auto session = load_signed_in_session(app);
        if (!session)
            return std::nullopt;
        return SyncSession { session->token, session->user.id };
    };
    env.account_db_path = [&app] { return account_db_path(app.paths()); };
    env.guest_db_path = [&app] { return guest_db_path(app.paths()); };
    env.db = std::move(db);
    env.dirty = sync_process_dirty_flag();
    env.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    env.emit = [&app](std::string_view event, Json const& payload) -> Result<void> {
        app.emit(event, payload);
        return {};
    };
    env.log = [&app](std::string_view line) { mail_sync_log_append(app.paths(), line); };
    env.error_line = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    return env;
}

std::optional<RemoteConfig> remote_config_from_json(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto salt = string_member(value, "salt");
    auto wrapped_key = string_member(value, "wrappedKey");
    if (!salt || !wrapped_key)
        return std::nullopt;
    RemoteConfig config { std::move(*salt), std::move(*wrapped_key), {}, 0 };
    for (auto key : { "payload", "blob" }) {
        auto found = value.find(key);
        if (found == value.end())
            continue;
        if (!found->is_string())
            return std::nullopt;
        config.payload = found->get<std::string>();
        break;
    }
    auto version = value.find("version");
    if (version != value.end()) {
        if (!version->is_number_integer())
            return std::nullopt;
        if (version->is_number_unsigned()
            && version->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        config.version = version->get<std::int64_t>();
    }
    return config;
}

std::optional<RemoteConfig> remote_config_from_answer(Json const& body)
{
    if (!body.is_object())
        return std::nullopt;
    auto config = body.find("config");
    if (config == body.end() || !config->is_object())
        return std::nullopt;
    return remote_config_from_json(*config);
}

ErrorOr<std::optional<RemoteConfig>> sync_fetch_remote(SyncEnv const& env, std::string_view token)
{
    auto answer = cloud_api_request(env.cloud, "GET", SYNC_CONFIG_PATH, std::nullopt, std::string(token));
    if (!answer)
        return std::unexpected(Error::remote(
            ui_error_string("sync.fetch", { answer.error() }, fmt::format("读取云端配置失败：{}", answer.error()))));
    if (answer->status == 200)
        return remote_config_from_answer(answer->data);
    if (answer->status == 404) {
        sync_log(env, "GET /api/mail-config -> 404（云端还没有配置）");
        return std::optional<RemoteConfig> {};
    }
    auto detail = answer_detail(*answer);
    env.log(fmt::format("GET /api/mail-config -> HTTP {} {}", answer->status, detail));
    return std::unexpected(Error::remote(ui_error_string("sync.fetch", { fmt::format("{} {}", answer->status, detail) },
        fmt::format("读取云端配置失败：HTTP {} {}", answer->status, detail))));
}

ErrorOr<PutOutcome> sync_put_remote(SyncEnv const& env, std::string_view token, std::string_view salt,
    std::string_view wrapped_key, std::string_view blob, std::int64_t if_version)
{
    Json body = {
        { "salt", salt },
        { "wrappedKey", wrapped_key },
        { "blob", blob },
        { "ifVersion", if_version },
    };
    auto answer = cloud_api_request(env.cloud, "PUT", SYNC_CONFIG_PATH, std::move(body), std::string(token));
    if (!answer)
        return std::unexpected(Error::remote(
            ui_error_string("sync.put", { answer.error() }, fmt::format("上传配置失败：{}", answer.error()))));
    if (answer->status == 200)
        return PutOutcome::Stored;
    if (answer->status == 409) {
        env.log(fmt::format("PUT /api/mail-config -> 409（云端已被另一台改过，基于第 {} 版）", if_version));
        return PutOutcome::VersionClash;
    }
    auto detail = answer_detail(*answer);
    return std::unexpected(
        Error::remote(ui_error_string("sync.put", { detail }, fmt::format("上传配置失败：{}", detail))));
}

Result<void> sync_emit_status(SyncEnv const& env, SyncStatus const& status)
{
    Json payload = {
        { "ok", status.ok },
        { "at", status.at },
        { "error", status.ok ? std::string() : status.error },
    };
    return env.emit(SYNC_STATUS_EVENT, payload);
}

void sync_notify_status(SyncEnv const& env, bool ok, std::string_view error)
{
    auto emitted = sync_emit_status(env, { ok, env.now_ms(), ok ? std::string() : std::string(error) });
    if (!emitted)
        env.log(fmt::format("广播同步状态失败（忽略）：{}", emitted.error()));
}

void sync_notify_failure(SyncEnv const& env, std::string error)
{
    sync_notify_status(env, false, error);
}

void sync_log(SyncEnv const& env, std::string_view line)
{
    env.log(line);
}

} // namespace Quill
