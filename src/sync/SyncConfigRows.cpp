#include "ai/Provider.h"
#include "common/Unicode.h"
#include "common/Uuid.h"
#include "feed/FeedStore.h"
#include "mail/Account.h"
#include "sync/SyncDrivers.h"
#include "sync/SyncMerge.h"

#include <fmt/format.h>
#include <map>
#include <set>

namespace Quill {

namespace {

using MailKey = std::pair<std::string, std::string>;

MailKey mail_key(std::string_view address, std::string_view host)
{
    auto key = mail_tombstone_key(address, host);
    return { std::move(key.address), std::move(key.host) };
}

using AiKey = std::tuple<std::string, std::string, std::string>;

AiKey ai_key(std::string_view kind, std::string_view base_url, std::string_view model)
{
    auto identity = ai_identity(kind, base_url, model);
    return { std::move(identity.kind), std::move(identity.base_url), std::move(identity.model) };
}

struct Times {
    std::int64_t deleted_at { 0 };
    std::int64_t alive_at { 0 };
    bool in_force() const { return deleted_at > alive_at; }
};

// A store's refusal of one pulled configuration record (values its checks refuse, a constraint, a secret the
// credential store would not take) skips that record; a failure of the database itself ends the merge.
bool config_record_refused(Error const& error)
{
    return is_record_refusal(error) || (error.kind() != Error::Kind::Sqlite && error.kind() != Error::Kind::Stopped);
}

// Runs one record's store work: refused records are logged and count 0.
template<typename Work>
DbResult<std::int64_t> apply_config_record(
    SyncLogSink const& log, std::string_view section, std::string_view id, Work&& work)
{
    auto result = work();
    if (result)
        return *result;
    if (!config_record_refused(result.error()))
        return std::unexpected(result.error());
    log(sync_refused_record_line(section, id, result.error()));
    return 0;
}

// Whether an account of the key is stored; read inside the transaction that would create it.
DbResult<bool> mail_account_present(Connection const& connection, MailKey const& key)
{
    for (auto const& row : TRY(mail_connectors_list(connection)))
        if (mail_key(row.config.username, row.config.host) == key)
            return true;
    return false;
}

// Whether a service of the key is stored; read inside the transaction that would create it.
DbResult<bool> ai_service_present(Connection const& connection, AiKey const& key)
{
    for (auto const& row : TRY(ai_provider_rows(connection)))
        if (ai_key(ai_kind_text(row.kind), row.base_url, row.model) == key)
            return true;
    return false;
}

SyncRecord mail_entry(MailConnectorRow const& row, std::string secret)
{
    auto entry = make_sync_record(SYNC_MAIL_ENTRY);
    entry.set("address", row.config.username);
    entry.set("display_name", row.display_name);
    entry.set("backend", row.backend);
    entry.set("host", row.config.host);
    entry.set("port", std::int64_t(row.config.port));
    entry.set("tls", row.config.tls);
    entry.set("mailbox", row.config.mailbox);
    entry.set("secret", std::move(secret));
    return entry;
}

DbResult<std::vector<SyncRecord>> snapshot_mail(Connection const& connection)
{
    std::vector<SyncRecord> entries;
    for (auto const& row : TRY(mail_connectors_list(connection))) {
        std::string secret;
        if (row.backend != "gmail") {
            if (auto credentials = mail_account_credentials(connection, row.id))
                secret = std::move(credentials->password);
        }
        entries.push_back(mail_entry(row, std::move(secret)));
    }
    return entries;
}

DbResult<std::vector<SyncRecord>> snapshot_feeds(Connection const& connection)
{
    std::vector<SyncRecord> entries;
    for (auto const& row : TRY(feed_subscription_rows(connection))) {
        auto entry = make_sync_record(SYNC_FEED_ENTRY);
        entry.set("url", row.url);
        entry.set("title", row.title);
        entry.set("group", row.group);
        entry.set("enabled", row.enabled);
        entries.push_back(std::move(entry));
    }
    return entries;
}

DbResult<std::vector<SyncRecord>> snapshot_ai(Connection const& connection)
{
    std::vector<SyncRecord> entries;
    for (auto const& row : TRY(ai_provider_rows(connection))) {
        auto key = ai_key_load(connection, row.id);
        auto entry = make_sync_record(SYNC_AI_ENTRY);
        entry.set("kind", std::string(ai_kind_text(row.kind)));
        entry.set("name", row.name);
        entry.set("base_url", row.base_url);
        entry.set("model", row.model);
        entry.set("secret", key && *key ? std::move(**key) : std::string());
        entry.set("active", row.is_active);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Steps 1 to 3 of the merge: the pulled mail tombstones, then the pulled accounts.
DbResult<std::int64_t> merge_mail(Connection const& connection, Payload const& pulled, SyncLogSink const& log)
{
    std::map<MailKey, MailConnectorRow> local;
    for (auto& row : TRY(mail_connectors_list(connection)))
        local.insert_or_assign(mail_key(row.config.username, row.config.host), std::move(row));
    std::map<MailKey, Times> graves;
    std::set<MailKey> deleted;
    for (auto const& grave : TRY(sync_snapshot_mail_tombstones(connection))) {
        auto key = mail_key(grave.text("address"), grave.text("host"));
        Times times { grave.integer("deleted_at"), grave.integer("alive_at") };
        if (times.in_force())
            deleted.insert(key);
        graves.insert_or_assign(std::move(key), times);
    }

    std::int64_t applied = 0;
    for (auto const& grave : pulled.deleted_mail) {
        auto key = mail_key(grave.text("address"), grave.text("host"));
        if (key.first.empty())
            continue;
        Times merged { grave.integer("deleted_at"), grave.integer("alive_at") };
        if (auto found = graves.find(key); found != graves.end()) {
            merged.deleted_at = std::max(merged.deleted_at, found->second.deleted_at);
            merged.alive_at = std::max(merged.alive_at, found->second.alive_at);
        }
        TRY(mail_tombstone_upsert(
            connection, { key.first, key.second }, { grave.integer("deleted_at"), grave.integer("alive_at") }));
        if (!merged.in_force())
            continue;
        if (auto found = local.find(key); found != local.end()) {
            TRY(mail_account_remove(connection, found->second.id));
            local.erase(found);
            ++applied;
        }
        deleted.insert(std::move(key));
    }

    for (auto const& entry : pulled.mail) {
        auto key = mail_key(entry.text("address"), entry.text("host"));
        if (deleted.contains(key))
            continue;
        auto const& secret = entry.text("secret");
        if (auto found = local.find(key); found != local.end()) {
            // Only a missing password is filled in; names, settings and a stored password stay as they are here.
            auto const& row = found->second;
            if (!row.has_password && !secret.empty())
                (void)mail_account_upsert(connection, row.id, row.display_name, row.config, secret, false);
            continue;
        }
        AccountConfig config;
        config.host = entry.text("host");
        config.port = std::uint16_t(entry.integer("port"));
        config.tls = entry.flag("tls");
        config.username = entry.text("address");
        config.mailbox = entry.text("mailbox").empty() ? std::string("INBOX") : entry.text("mailbox");
        auto id = uuid_v4();
        auto password = secret.empty() ? std::nullopt : std::optional<std::string>(secret);
        auto created = TRY(apply_config_record(log, "mail", entry.text("address"), [&]() -> DbResult<std::int64_t> {
            // The check and the insert in one transaction: a writer on another connection cannot add the same
            // account between them.
            auto unit = TRY(Transaction::begin_or_nest(connection));
            if (TRY(mail_account_present(connection, key)))
                return 0;
            TRY(mail_account_upsert(connection, id, entry.text("display_name"), config, password, true));
            TRY(unit.commit());
            return 1;
        }));
        if (created == 0)
            continue;
        applied += created;
        // A second record of the same account in this section must not create a second account.
        MailConnectorRow row;
        row.id = id;
        row.config = config;
        row.has_password = password.has_value();
        local.insert_or_assign(std::move(key), std::move(row));
    }
    return applied;
}

// Step 4: the feeds that are missing here, matched by the trimmed, lower-cased address.
DbResult<std::int64_t> merge_feeds(Connection const& connection, Payload const& pulled, SyncLogSink const& log)
{
    auto address_key = [](std::string_view url) { return to_lower_full(trim_white_space(url)); };
    std::set<std::string> known;
    for (auto const& row : TRY(feed_subscription_rows(connection)))
        known.insert(address_key(row.url));
    std::int64_t applied = 0;
    for (auto const& entry : pulled.feeds) {
        auto key = address_key(entry.text("url"));
        if (known.contains(key))
            continue;
        auto created = TRY(apply_config_record(log, "feeds", entry.text("url"), [&]() -> DbResult<std::int64_t> {
            TRY(subscribe_feed_url(connection, entry.text("url"), entry.text("title"), entry.text("group")));
            return 1;
        }));
        applied += created;
        if (created)
            known.insert(std::move(key));
    }
    return applied;
}

// Step 6: the pulled AI tombstones, times below 0 taken as 0.
DbResult<void> merge_ai_tombstones(Connection const& connection, Payload const& pulled)
{
    auto statement = TRY(SyncStatement::prepare(connection,
        "INSERT INTO ai_deleted (kind, base_url, model, deleted_at, alive_at) VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT (kind, base_url, model) DO UPDATE SET deleted_at = max(deleted_at, excluded.deleted_at),\n"
        "  alive_at = max(alive_at, excluded.alive_at)"));
    for (auto const& grave : pulled.deleted_ai) {
        auto [kind, base_url, model] = ai_key(grave.text("kind"), grave.text("base_url"), grave.text("model"));
        if (kind.empty() || base_url.empty() || model.empty())
            continue;
        TRY(statement.run(kind, base_url, model, std::max<std::int64_t>(grave.integer("deleted_at"), 0),
            std::max<std::int64_t>(grave.integer("alive_at"), 0)));
    }
    return {};
}

// Steps 7 and 8: local services under a tombstone in force go; pulled services missing here are created with
// their key and active flag.
DbResult<std::int64_t> merge_ai(Connection const& connection, Payload const& pulled, SyncLogSink const& log)
{
    std::map<AiKey, Times> graves;
    for (auto const& grave : TRY(sync_snapshot_ai_tombstones(connection)))
        graves.insert_or_assign(ai_key(grave.text("kind"), grave.text("base_url"), grave.text("model")),
            Times { grave.integer("deleted_at"), grave.integer("alive_at") });
    for (auto const& [key, times] : graves) {
        if (times.in_force())
            TRY(ai_provider_apply_remote_delete(connection, std::get<0>(key), std::get<1>(key), std::get<2>(key)));
    }

    std::set<AiKey> local;
    for (auto const& row : TRY(ai_provider_rows(connection)))
        local.insert(ai_key(ai_kind_text(row.kind), row.base_url, row.model));
    std::int64_t applied = 0;
    for (auto const& entry : pulled.ai) {
        auto key = ai_key(entry.text("kind"), entry.text("base_url"), entry.text("model"));
        if (auto grave = graves.find(key); grave != graves.end() && grave->second.in_force())
            continue;
        if (local.contains(key))
            continue;
        auto kind = ai_provider_kind_parse(entry.text("kind"));
        if (!kind)
            continue;
        auto created = TRY(apply_config_record(log, "ai", entry.text("base_url"), [&]() -> DbResult<std::int64_t> {
            // A record that is skipped creates nothing: the row, its key and its active flag go in one transaction,
            // which also holds the check that the service is still missing.
            auto unit = TRY(Transaction::begin_or_nest(connection));
            if (TRY(ai_service_present(connection, key)))
                return 0;
            auto provider = TRY(ai_provider_upsert(
                connection, std::nullopt, entry.text("name"), *kind, entry.text("base_url"), entry.text("model")));
            auto completed = [&]() -> DbResult<void> {
                if (!entry.text("secret").empty())
                    TRY(ai_provider_set_key(connection, provider.id, entry.text("secret")));
                if (entry.flag("active"))
                    TRY(ai_provider_set_active(connection, provider.id));
                return unit.commit();
            }();
            if (!completed) {
                // The row is undone with the transaction; a key already in the credential store goes with it.
                (void)ai_provider_delete_key(provider.id);
                ai_key_cache_remove(provider.id);
                return std::unexpected(completed.error());
            }
            return 1;
        }));
        if (created)
            local.insert(key);
        applied += created;
    }
    return applied;
}

} // namespace

DbResult<std::vector<SyncRecord>> sync_snapshot_mail_tombstones(Connection const& connection)
{
    return sync_read_rows(
        connection, "SELECT address, host, deleted_at, alive_at FROM mail_deleted", SYNC_DELETED_MAIL);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_ai_tombstones(Connection const& connection)
{
    return sync_read_rows(connection,
        "SELECT kind, base_url, model, deleted_at, alive_at FROM ai_deleted ORDER BY kind, base_url, model",
        SYNC_AI_GRAVE);
}

DbResult<std::int64_t> ai_provider_apply_remote_delete(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model)
{
    auto [kind_key, url_key, model_key] = ai_key(kind, base_url, model);
    auto ids = TRY(connection.query_all(
        "SELECT id FROM ai_provider WHERE lower(kind) = ?1\n"
        "  AND lower(rtrim(trim(base_url), '/')) = ?2 AND lower(trim(model)) = ?3",
        [](Statement& row) { return row.column_text(0); }, kind_key, url_key, model_key));
    for (auto const& id : ids)
        TRY(ai_provider_remove_row(connection, id));
    return std::int64_t(ids.size());
}

DbResult<Payload> sync_build_snapshot(Connection const& connection, std::int64_t now_ms)
{
    auto mail = TRY(snapshot_mail(connection));
    auto feeds = TRY(snapshot_feeds(connection));
    auto ai = TRY(snapshot_ai(connection));
    auto payload = TRY(sync_snapshot_db_rows(connection));
    payload.mail = std::move(mail);
    payload.feeds = std::move(feeds);
    payload.ai = std::move(ai);
    payload.deleted_mail = TRY(sync_snapshot_mail_tombstones(connection));
    payload.updated_at = now_ms;
    payload.deleted_ai = TRY(sync_snapshot_ai_tombstones(connection));
    payload.v = SYNC_DOCUMENT_VERSION;
    return payload;
}

DbResult<std::int64_t> sync_merge_payload(Connection const& connection, Payload const& pulled, SyncLogSink const& log)
{
    auto one_merge = sync_merge_lock(connection);
    std::int64_t applied = TRY(merge_mail(connection, pulled, log));
    applied += TRY(merge_feeds(connection, pulled, log));
    applied += TRY(sync_merge_db_rows(connection, pulled, log));
    TRY(merge_ai_tombstones(connection, pulled));
    applied += TRY(merge_ai(connection, pulled, log));
    return applied;
}

void sync_emit_applied(SyncEnv const& env, std::int64_t count)
{
    if (auto emitted = env.emit(SYNC_APPLIED_EVENT, Json(count)); !emitted)
        env.log(fmt::format("广播刷新事件失败（忽略）：{}", emitted.error()));
}

} // namespace Quill
