#include "common/Crypto.h"
#include "common/SyncDirty.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "sync/SyncDrivers.h"

#include <fmt/format.h>
#include <thread>

namespace Quill {

namespace {

// The stored key, when it was stored for this user (a key from before the owner entry existed counts as this
// user's). An owner entry that cannot be read counts as another user's: sealing with a stranger's key would make
// the cloud copy unreadable for every device of the account.
ErrorOr<std::optional<SyncKey>> read_device_key(SyncEnv const& env, std::string_view user_id)
{
    auto key = TRY(sync_read_dek(*env.keys));
    if (!key)
        return key;
    auto owner = env.keys->read(SYNC_OWNER_ACCOUNT);
    if (!owner || (*owner && **owner != user_id))
        return std::optional<SyncKey> {};
    return key;
}

SyncLogSink log_sink(SyncEnv const& env)
{
    return [&env](std::string_view line) { env.log(line); };
}

// The rows merged from a cloud payload text the caller has already decoded; the messages name the failing step.
Result<std::int64_t> merge_cloud_payload(
    SyncEnv const& env, Connection const& connection, SyncKey const& dek, std::string_view payload_text)
{
    auto sealed = base64_decode_strict(payload_text);
    if (!sealed)
        return fail(fmt::format("云端快照不是合法 base64：{}", sealed.error()));
    auto opened = sync_open(dek, *sealed);
    if (!opened)
        return fail(fmt::format("云端快照解不开：{}", opened.error().to_string()));
    auto document = sync_payload_from_json(*opened);
    sync_wipe(*opened);
    if (!document)
        return fail(fmt::format("云端快照解析失败：{}", document.error()));
    auto merged = sync_merge_payload(connection, *document, log_sink(env));
    if (!merged)
        return fail(fmt::format("逐条合并失败：{}", merged.error().to_string()));
    return *merged;
}

std::string b64(std::string_view bytes)
{
    return base64_encode(bytes);
}

} // namespace

std::optional<SyncKey> sync_load_device_key(SyncEnv const& env, std::string_view user_id)
{
    auto key = read_device_key(env, user_id);
    if (!key) {
        env.error_line(
            fmt::format("[mail-sync] 读取 DEK 失败（{}）：{}", env.keys->backend_name(), key.error().to_string()));
        return std::nullopt;
    }
    return *key;
}

bool sync_merge_before_push(SyncEnv const& env, SyncKey const& dek, std::optional<RemoteConfig> const& remote)
{
    if (!remote || remote->payload.empty())
        return true;
    auto connection = open_db(*env.db, OPEN_READ_WRITE, true);
    if (!connection) {
        env.log(fmt::format("推送前合并跳过：本机库打不开：{}（本轮不推）", connection.error().to_string()));
        return false;
    }
    auto merged = merge_cloud_payload(env, *connection, dek, remote->payload);
    if (!merged) {
        env.log(fmt::format("推送前合并失败：{}（本轮不推，避免覆盖云端）", merged.error()));
        return false;
    }
    if (*merged > 0) {
        env.log(fmt::format("推送前合并：先把云端 {} 条并进本机，再推并集", *merged));
        sync_emit_applied(env, *merged);
    }
    return true;
}

std::optional<std::string_view> sync_push_round_not_uploaded(PushRound round)
{
    switch (round) {
    case PushRound::NoKey:
        return "本机没有同步密钥";
    case PushRound::NoSalt:
        return "本机没有同步 salt";
    case PushRound::MergeRefused:
        return "云端那份读不懂，为免覆盖没有上传";
    case PushRound::DeviceEmpty:
        return "本机没有可同步内容而云端有内容";
    case PushRound::NoWrappedKey:
        return "云端还没有 wrapped_key";
    case PushRound::SecondClash:
        return "上传两次都撞版本，留到下一轮";
    case PushRound::Stored:
        break;
    }
    return std::nullopt;
}

ErrorOr<void> sync_refuse_another_scope(SyncEnv const& env, SyncSession const& session, std::string const& database)
{
    if (!env.guest_db_path)
        return {};
    auto guest = env.guest_db_path();
    if (!guest)
        return {};
    if (paths_equal(*guest, database))
        return std::unexpected(Error::message("还在游客的数据目录里：切到账号的数据目录后再同步"));
    // Every scope's database lies in a folder of the accounts folder named by its account: one named otherwise
    // belongs to another account than the session's (a sign-in from one account straight to another).
    std::filesystem::path const path(database);
    auto accounts = guest->parent_path().parent_path();
    if (accounts.filename() == "accounts" && paths_equal(path.parent_path().parent_path(), accounts)
        && path.parent_path().filename() != session.user_id)
        return std::unexpected(Error::message("数据目录还是另一个账号的：切到这个账号的数据目录后再同步"));
    return {};
}

ErrorOr<PushRound> sync_push_round(SyncEnv const& env, SyncSession const& session)
{
    auto dek = sync_load_device_key(env, session.user_id);
    if (!dek) {
        env.dirty->mark();
        return PushRound::NoKey;
    }
    auto salt = sync_read_local_salt(*env.keys);
    if (!salt)
        return PushRound::NoSalt;
    // The round pushes the database the handle names now; its marker is the attached one from here (a scope switch
    // since the loop last looked leaves the earlier database's changes in that database's own marker).
    auto database = db_path_string(*env.db);
    if (!database)
        return std::unexpected(Error(database.error()));
    TRY(sync_refuse_another_scope(env, session, *database));
    auto pushed_marker = sync_dirty_marker_path(*database);
    env.dirty->attach(pushed_marker);
    bool taken = env.dirty->take();
    auto failed = [&](Error error) -> ErrorOr<PushRound> {
        if (taken)
            env.dirty->mark();
        sync_notify_failure(env, fmt::format("推送失败：{}", error.to_string()));
        return std::unexpected(std::move(error));
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto remote = sync_fetch_remote(env, session.token);
        if (!remote)
            return failed(remote.error());
        if (!sync_merge_before_push(env, *dek, *remote)) {
            env.dirty->mark();
            return PushRound::MergeRefused;
        }
        auto connection = open_db(*env.db, OPEN_READ_WRITE, true);
        if (!connection)
            return failed(connection.error());
        auto snapshot = sync_build_snapshot(*connection, env.now_ms());
        if (!snapshot)
            return failed(snapshot.error());
        // A scope switch while the round opened its connection: what was read may be another account's data.
        if (auto now_named = db_path_string(*env.db); !now_named || *now_named != *database)
            return failed(Error::message("推送前数据目录切换了：留到下一轮"));
        if (*remote && !(*remote)->payload.empty() && !payload_has_content(*snapshot)) {
            env.log("推送跳过：本机已无任何可同步内容，云端仍有内容（避免把另一台设备的数据覆盖掉）");
            return PushRound::DeviceEmpty;
        }
        auto bytes = sync_payload_to_json(
            *snapshot, *dek, *remote ? std::optional<std::string_view>((*remote)->payload) : std::nullopt);
        if (!bytes)
            return failed(bytes.error());
        auto sealed = sync_seal(*dek, *bytes);
        sync_wipe(*bytes);
        if (!sealed)
            return failed(sealed.error());
        if (!*remote || (*remote)->wrapped_key.empty()) {
            env.log("推送跳过：云端还没有 wrapped_key（等下次登录补齐）");
            env.dirty->mark();
            return PushRound::NoWrappedKey;
        }
        auto const& record = **remote;
        // The cloud's salt goes back as it is: it is the one its wrapped key was made with.
        auto salt_text = record.salt.empty() ? b64(*salt) : record.salt;
        auto put = sync_put_remote(env, session.token, salt_text, record.wrapped_key, b64(*sealed), record.version);
        if (!put)
            return failed(put.error());
        if (*put == PutOutcome::Stored) {
            env.dirty->settle(pushed_marker);
            env.log("推送成功：本机改动已上传");
            sync_notify_status(env, true, "");
            return PushRound::Stored;
        }
        if (attempt == 1)
            env.log(fmt::format("推送撞版本（基于第 {} 版）：把云端那份并进本机后再推一次", record.version));
    }
    env.log("推送又撞版本：留到下一轮，不在这一轮里死循环");
    env.dirty->mark();
    return PushRound::SecondClash;
}

ErrorOr<void> sync_push(SyncEnv const& env, SyncSession const& session)
{
    TRY(sync_push_round(env, session));
    return {};
}

ErrorOr<std::int64_t> sync_pull_merge(SyncEnv const& env, SyncSession const& session)
{
    auto dek = sync_load_device_key(env, session.user_id);
    if (!dek) {
        env.log(fmt::format("启动拉取跳过：凭证存储（{}）里没有 DEK（这台设备还没登录过）", env.keys->backend_name()));
        return 0;
    }
    auto remote = TRY(sync_fetch_remote(env, session.token));
    if (!remote) {
        env.log("启动拉取跳过：云端还没有配置");
        return 0;
    }
    if (remote->payload.empty())
        return 0;
    auto sealed = base64_decode_strict(remote->payload);
    auto opened = sync_open(*dek, sealed ? *sealed : std::string());
    if (!opened) {
        env.log(fmt::format("启动拉取失败：云端 payload 解不开：{}", opened.error().to_string()));
        return std::unexpected(opened.error());
    }
    auto document = sync_payload_from_json(*opened);
    sync_wipe(*opened);
    if (!document)
        return std::unexpected(
            Error::invalid(ui_error_string("sync.corrupt", { document.error() }, "云端那份配置解析失败。")));
    TRY(sync_refuse_another_scope(env, session, TRY(db_path_string(*env.db))));
    auto connection = TRY(open_db(*env.db, OPEN_READ_WRITE, true));
    auto merged = TRY(sync_merge_payload(connection, *document, log_sink(env)));
    env.log(
        fmt::format("启动拉取：云端 {} 邮箱 / {} 订阅 / {} AI / {} 便签 / {} 计划 / {} 项目 / {} 文档 → 本机补进 {} 条",
            document->mail.size(), document->feeds.size(), document->ai.size(), document->notes.size(),
            document->plans.size(), document->projects.size(), document->documents.size(), merged));
    if (merged > 0)
        sync_emit_applied(env, merged);
    return merged;
}

ErrorOr<std::int64_t> sync_pull(SyncEnv const& env, SyncSession const& session)
{
    bool signed_in = !trim_white_space(session.token).empty();
    auto key = read_device_key(env, session.user_id);
    if (!key || !*key) {
        if (signed_in)
            sync_notify_failure(env,
                key ? std::string("本机没有同步密钥（DEK）：请退出账号后重新登录一次")
                    : fmt::format("读取同步密钥失败：{}", key.error().to_string()));
        return sync_pull_merge(env, session);
    }
    auto merged = sync_pull_merge(env, session);
    if (merged)
        sync_notify_status(env, true, "");
    else
        sync_notify_failure(env, fmt::format("拉取失败：{}", merged.error().to_string()));
    return merged;
}

namespace {

bool wait(SyncLoopOptions const& options, std::chrono::milliseconds duration)
{
    if (options.sleep)
        return options.sleep(duration);
    std::this_thread::sleep_for(duration);
    return true;
}

} // namespace

std::chrono::milliseconds sync_push_wait(int failures)
{
    auto duration = SYNC_PUSH_WAIT;
    for (int i = 1; i < failures && duration < SYNC_PUSH_MAX_WAIT; ++i)
        duration *= 2;
    return std::min(duration, SYNC_PUSH_MAX_WAIT);
}

void sync_pull_loop(SyncEnv const& env, SyncLoopOptions const& options)
{
    std::uint32_t failures = 0;
    if (!wait(options, SYNC_PULL_FIRST_WAIT))
        return;
    while (true) {
        if (auto session = env.session()) {
            auto pulled = sync_pull(env, *session);
            if (!pulled) {
                bool first = failures == 0;
                ++failures;
                if (first || failures % 10 == 0)
                    env.log(fmt::format("定时取回失败第 {} 次，下次再试：{}", failures, pulled.error().to_string()));
            } else {
                failures = 0;
                if (*pulled > 0)
                    env.log(fmt::format("定时取回补进 {} 条", *pulled));
            }
        }
        if (!wait(options, SYNC_PULL_WAIT))
            return;
    }
}

void sync_push_loop(SyncEnv const& env, SyncLoopOptions const& options)
{
    int failures = 0;
    std::string attached;
    bool waiting_for_person = false;
    std::uint64_t person_seen = 0;
    while (true) {
        // The flag is kept beside the scope's database, so a change saved before a crash or a quit is still pushed;
        // a scope switch moves it to the new database's marker.
        if (env.db) {
            if (auto database = db_path_string(*env.db); database && *database != attached) {
                attached = *database;
                env.dirty->attach(sync_dirty_marker_path(attached));
            }
        }
        // Nothing to push: sleep until a write marks the flag or someone signs in, instead of looking every 1.5 s.
        // The count is read first, so a change between the look and the wait ends the wait at once.
        auto seen = env.dirty->changes();
        if (waiting_for_person) {
            // The last round found what only a person changes (no data key here, no key record in the cloud):
            // another round would find the same, so the loop sleeps until a write, a sign-in or an unlock.
            waiting_for_person = false;
            bool going_on = true;
            if (options.wait_change)
                going_on = options.wait_change(person_seen);
            else
                env.dirty->wait_for_change(person_seen);
            if (!going_on)
                return;
            continue;
        }
        if (failures == 0 && (!env.dirty->get() || !env.session())) {
            bool going_on = true;
            if (options.wait_change)
                going_on = options.wait_change(seen);
            else
                env.dirty->wait_for_change(seen);
            if (!going_on)
                return;
            continue;
        }
        // A change is pushed 1.5 s after it was seen, so that a burst of writes goes up in one round.
        if (!wait(options, sync_push_wait(failures)))
            return;
        if (!env.dirty->get()) {
            failures = 0;
            continue;
        }
        auto session = env.session();
        if (!session) {
            failures = 0;
            continue;
        }
        auto round = sync_push_round(env, *session);
        if (!round) {
            env.log(fmt::format("推送失败（1.5 秒后重试）：{}", round.error().to_string()));
            ++failures;
        } else if (*round == PushRound::MergeRefused) {
            ++failures;
        } else {
            failures = 0;
            if (*round == PushRound::NoKey || *round == PushRound::NoSalt || *round == PushRound::NoWrappedKey) {
                // Counted after the round, whose own mark of the flag must not end the wait at once.
                waiting_for_person = true;
                person_seen = env.dirty->changes();
            }
        }
    }
}

} // namespace Quill
