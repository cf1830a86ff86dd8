#include "common/Crypto.h"
#include "common/Unicode.h"
#include "sync/SyncDrivers.h"
#include "sync/SyncMerge.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace Quill {

namespace {

// At most this many restarts when another device stored the account's first data key while this one made its own.
constexpr int FIRST_KEY_RESTARTS = 2;

Error corrupt(std::string_view detail, char const* text)
{
    return Error::invalid(ui_error_string("sync.corrupt", { detail }, text));
}

std::string counts_line(Payload const& snapshot)
{
    return fmt::format("邮箱 {} / 订阅 {} / AI {} / 便签 {} / 计划 {} / 项目 {} / 文档 {}", snapshot.mail.size(),
        snapshot.feeds.size(), snapshot.ai.size(), snapshot.notes.size(), snapshot.plans.size(),
        snapshot.projects.size(), snapshot.documents.size());
}

void store_device_keys(SyncEnv const& env, SyncKey const& dek, std::string_view salt, SyncSession const& session)
{
    sync_store_keys(*env.keys, dek, salt, env.log);
    if (auto stored = env.keys->write(SYNC_OWNER_ACCOUNT, session.user_id); !stored)
        env.log(fmt::format("unlock：写入 owner 失败：{}", stored.error().to_string()));
}

// A new data key that ends unstored: the push rounds find no key until the next sign-in, so the unlock answers a
// failure that says so rather than success.
Error key_not_stored(SyncEnv const& env, std::string_view reason)
{
    env.log(fmt::format("unlock：新的数据密钥没有存下（{}），这台设备要到下次登录才会推送", reason));
    return Error::conflict(fmt::format("同步密钥没有存下：{}。退出账号后重新登录一次再试", reason));
}

// How one pass of the unlock ended.
struct Pass {
    bool restart { false };
    std::int64_t merged { 0 };
};

// Steps 2 to 13 once. A pass that made the account's first data key and then finds another device's wrapped key in
// the cloud asks for a restart, storing nothing: the next pass unwraps the winner's key.
ErrorOr<Pass> unlock_pass(SyncEnv const& env, std::string_view password, SyncSession const& session)
{
    auto remote = TRY(sync_fetch_remote(env, session.token));
    if (remote)
        env.log(fmt::format("unlock：云端 version={} salt={}B wrapped={}B payload={}B", remote->version,
            remote->salt.size(), remote->wrapped_key.size(), remote->payload.size()));
    else
        env.log("unlock：云端还没有配置，本次作为首台设备上传");

    auto salt = TRY(sync_choose_salt(remote ? std::optional<std::string_view>(remote->salt) : std::nullopt, *env.keys));
    SyncKey kek;
    TRY(sync_scrypt(password, salt, env.kdf, kek.data(), SYNC_KEY_BYTES));

    SyncKey dek;
    std::int64_t merged = 0;
    bool new_key = !remote || remote->wrapped_key.empty();
    if (!new_key) {
        dek = TRY(sync_unwrap_key(kek, remote->wrapped_key));
        if (!remote->payload.empty()) {
            auto sealed = base64_decode_strict(remote->payload);
            if (!sealed)
                return std::unexpected(corrupt(sealed.error(), "云端那份配置已损坏。"));
            auto opened = TRY(sync_open(dek, *sealed));
            auto document = sync_payload_from_json(opened);
            sync_wipe(opened);
            if (!document)
                return std::unexpected(corrupt(document.error(), "云端那份配置解析失败。"));
            env.log(fmt::format("unlock：云端有 {} 个邮箱、{} 个订阅", document->mail.size(), document->feeds.size()));
            auto connection = TRY(open_db(*env.db, OPEN_READ_WRITE, true));
            merged = TRY(sync_merge_payload(connection, *document, [&env](std::string_view line) { env.log(line); }));
            if (merged > 0)
                sync_emit_applied(env, merged);
        }
    } else {
        env.log("unlock：云端没有 wrapped_key（首台设备），生成新的数据密钥");
        std::string fresh(SYNC_KEY_BYTES, '\0');
        TRY(random_bytes(fresh.data(), fresh.size()));
        dek = SyncKey(fresh);
        sync_wipe(fresh);
    }
    env.log(fmt::format("unlock：本机补进 {} 条", merged));

    // A key the cloud already holds is stored now; a new one only once the cloud holds its wrap, so that two first
    // devices racing cannot each keep a key of their own.
    if (!new_key)
        store_device_keys(env, dek, salt, session);

    auto adopted = sync_adopt_guest_connectors(env);
    auto connection = TRY(open_db(*env.db, OPEN_READ_WRITE, true));
    auto snapshot = TRY(sync_build_snapshot(connection, env.now_ms()));
    env.log(fmt::format("unlock：本机：{}（并进 {} 条）", counts_line(snapshot), adopted));

    if (remote && !remote->payload.empty() && !payload_has_content(snapshot)) {
        env.log("unlock：本机没有任何可同步内容而云端有内容，跳过上传以免覆盖。若这台设备确实应有数据，检查它是否登录在"
                "**同一个账号**下。");
        if (new_key)
            return std::unexpected(key_not_stored(env, "本机没有可上传的内容，云端却有一份没有密钥的内容"));
        return Pass { false, merged };
    }

    auto wrapped = TRY(sync_wrap_key(kek, dek));
    auto upload_failed = [&](Error error) -> ErrorOr<Pass> {
        env.log(fmt::format("unlock：上传失败：{}", error.to_string()));
        env.dirty->mark();
        sync_notify_failure(env, fmt::format("登录解锁失败：{}", error.to_string()));
        return std::unexpected(std::move(error));
    };
    // Another wrap than ours in the cloud means another device won the first upload.
    auto lost_race = [&](std::optional<RemoteConfig> const& record) {
        return new_key && record && !record->wrapped_key.empty() && record->wrapped_key != wrapped;
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto fresh = sync_fetch_remote(env, session.token);
        if (!fresh)
            return upload_failed(fresh.error());
        if (lost_race(*fresh))
            return Pass { true, merged };
        if (!sync_merge_before_push(env, dek, *fresh)) {
            env.log("登录补推跳过：云端那份读不懂，留到下一轮");
            env.dirty->mark();
            if (new_key)
                return std::unexpected(key_not_stored(env, "云端那份读不懂"));
            return Pass { false, merged };
        }
        auto sealed = [&]() -> ErrorOr<std::string> {
            auto again = TRY(open_db(*env.db, OPEN_READ_WRITE, true));
            auto current = TRY(sync_build_snapshot(again, env.now_ms()));
            auto bytes = TRY(sync_payload_to_json(
                current, dek, *fresh ? std::optional<std::string_view>((*fresh)->payload) : std::nullopt));
            auto result = sync_seal(dek, bytes);
            sync_wipe(bytes);
            return result;
        }();
        if (!sealed)
            return upload_failed(sealed.error());
        auto put = sync_put_remote(
            env, session.token, base64_encode(salt), wrapped, base64_encode(*sealed), *fresh ? (*fresh)->version : 0);
        if (!put && new_key) {
            // The answer may be lost after the service stored the record: look before storing or giving up.
            auto after = sync_fetch_remote(env, session.token);
            if (after && lost_race(*after))
                return Pass { true, merged };
            if (after && *after && (*after)->wrapped_key == wrapped)
                put = PutOutcome::Stored;
        }
        if (!put)
            return upload_failed(put.error());
        if (*put == PutOutcome::Stored) {
            if (new_key)
                store_device_keys(env, dek, salt, session);
            env.log(fmt::format("unlock：已上传（{}）", counts_line(snapshot)));
            sync_notify_status(env, true, "");
            return Pass { false, merged };
        }
        if (attempt == 1)
            env.log("登录补推撞版本：并进本机后再推一次");
    }
    env.dirty->mark();
    env.log("登录补推又撞版本：留到下一轮");
    if (new_key)
        return std::unexpected(key_not_stored(env, "上传两次都撞版本"));
    return Pass { false, merged };
}

} // namespace

ErrorOr<std::int64_t> sync_unlock(SyncEnv const& env, std::string_view password, SyncSession const& session)
{
    if (trim_white_space(password).size() < 6) {
        env.log("unlock 跳过：密码不足 6 位");
        return 0;
    }
    if (env.db)
        TRY(sync_refuse_another_scope(env, session, TRY(db_path_string(*env.db))));
    for (int restarts = 0;; ++restarts) {
        auto pass = TRY(unlock_pass(env, password, session));
        if (!pass.restart)
            return pass.merged;
        if (restarts == FIRST_KEY_RESTARTS)
            return std::unexpected(key_not_stored(env, "另一台设备同时在生成数据密钥"));
        env.log("unlock：另一台设备先上传了数据密钥，改用它的密钥重来一次");
    }
}

DbResult<std::vector<GuestConnector>> guest_connector_rows(Connection const& guest)
{
    auto statement = TRY(guest.prepare("SELECT id, kind, display_name, config_json, secret_ref, enabled,\n"
                                       "  coalesce(mail_backend, '') FROM connector WHERE kind IN ('imap', 'rss')"));
    std::vector<GuestConnector> rows;
    while (TRY(statement.step())) {
        auto row = [&]() -> DbResult<GuestConnector> {
            auto id = TRY(statement.column_text(0));
            auto kind = TRY(statement.column_text(1));
            auto display_name = TRY(statement.column_text(2));
            auto config_json = TRY(statement.column_text(3));
            auto secret_ref = TRY(statement.column_optional_text(4));
            auto enabled = TRY(statement.column_int64(5));
            auto mail_backend = TRY(statement.column_text(6));
            return GuestConnector { std::move(id), std::move(kind), std::move(display_name), std::move(config_json),
                std::move(secret_ref), enabled, std::move(mail_backend) };
        }();
        if (row)
            rows.push_back(std::move(*row));
    }
    return rows;
}

std::int64_t sync_adopt_guest_connectors(SyncEnv const& env)
{
    if (!env.guest_db_path || !env.account_db_path)
        return 0;
    auto guest_path = env.guest_db_path();
    std::error_code error;
    if (!guest_path || !std::filesystem::exists(*guest_path, error))
        return 0;
    auto active_path = env.account_db_path();
    if (!active_path || std::filesystem::equivalent(*active_path, *guest_path, error)
        || *active_path == guest_path->string())
        return 0;
    auto active = open_db(*env.db, OPEN_READ_WRITE, true);
    if (!active)
        return 0;
    // The guest's database is ours: checked through the owner (no link at it or its side files) and opened without
    // following a link.
    auto guest_file = confined_database_path(guest_path->string(), SQLITE_OPEN_READONLY);
    if (!guest_file)
        return 0;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(guest_file->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return 0;
    }
    Connection guest(raw);
    // The check for own accounts and the inserts in one unit, and no merge in between: a merge could create an
    // account after the check, and the guest's copy of it would then be a second one.
    auto one_merge = sync_merge_lock(*active);
    auto unit = Transaction::begin_or_nest(*active);
    if (!unit)
        return 0;
    auto own = active->query_row("SELECT count(*) FROM connector WHERE kind IN ('imap', 'rss')",
        [](Statement& row) { return row.column_int64(0); });
    if (own.value_or(0) > 0)
        return 0;
    auto rows = guest_connector_rows(guest);
    if (!rows)
        return 0;
    auto now = env.now_ms();
    std::int64_t adopted = 0;
    for (auto const& row : *rows) {
        auto inserted = active->execute("INSERT OR IGNORE INTO connector (id, kind, display_name, config_json,\n"
                                        "  visibility_mode, secret_ref, enabled, created_at, mail_backend)\n"
                                        "VALUES (?1, ?2, ?3, ?4, 'global', ?5, ?6, ?7, ?8)",
            row.id, row.kind, row.display_name, row.config_json, row.secret_ref, row.enabled, now, row.mail_backend);
        if (inserted)
            ++adopted;
    }
    if (!unit->commit())
        return 0;
    if (adopted)
        env.log(fmt::format("已把游客目录里的 {} 条邮箱/订阅并进当前账号", adopted));
    return adopted;
}

} // namespace Quill
