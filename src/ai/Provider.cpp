/*
 * Keeps the AI services a user has configured and hands out their keys. Rows live in the
 * ai_provider table, keys in the credential store under an account name that depends on the active
 * scope, with a mutex-guarded cache in front of it. Saving a service checks the draft, writes the
 * row, then updates ai_deleted, which holds per service identity the time it was last removed and
 * last present. Loading a key tries the cache, the store, then the older unscoped name. Whoever
 * changes a key must keep store, cache and has_key in step.
 */
#include "ai/Provider.h"

#include "common/Json.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "net/HttpClientPair.h"

#include <fmt/format.h>
#include <map>
#include <mutex>

namespace Quill {

char const* ai_kind_text(AiKind kind)
{
    return kind == AiKind::Anthropic ? "anthropic" : "openai";
}

// The match is exact and case-sensitive, so "OpenAI" is refused while "openai" is accepted. The
// texts must stay the ones ai_kind_text writes, or saved rows would no longer parse.
DbResult<AiKind> ai_provider_kind_parse(std::string_view text)
{
    if (text == "openai")
        return AiKind::OpenAi;
    if (text == "anthropic")
        return AiKind::Anthropic;
    return std::unexpected(DbError::invalid(fmt::format("未知的提供方类型：{}", error_excerpt(text))));
}

// Columns are read by position, so the indexes 0 to 6 must follow the order in
// AI_PROVIDER_COLUMNS. Adding a column there means adding its read here.
DbResult<AiProvider> ai_provider_from_row(Statement& row)
{
    AiProvider provider;
    provider.id = TRY(row.column_text(0));
    auto kind = TRY(row.column_text(1));
    // The table's CHECK keeps other kinds out; a row that slipped past is read as the common shape.
    provider.kind = ai_provider_kind_parse(kind).value_or(AiKind::OpenAi);
    provider.name = TRY(row.column_text(2));
    provider.base_url = TRY(row.column_text(3));
    provider.model = TRY(row.column_text(4));
    provider.has_key = TRY(row.column_int64(5)) != 0;
    provider.is_active = TRY(row.column_int64(6)) != 0;
    return provider;
}

DbResult<std::optional<AiProvider>> ai_provider_by_id(Connection const& connection, std::string_view id)
{
    return connection.query_optional(
        fmt::format("SELECT {} FROM ai_provider WHERE id = ?1", AI_PROVIDER_COLUMNS), ai_provider_from_row, id);
}

DbResult<std::optional<AiProvider>> ai_provider_active_row(Connection const& connection)
{
    return connection.query_optional(
        fmt::format("SELECT {} FROM ai_provider WHERE is_active = 1", AI_PROVIDER_COLUMNS), ai_provider_from_row);
}

DbResult<AiProvider> ai_active_provider(Connection const& connection)
{
    auto active = TRY(ai_provider_active_row(connection));
    if (!active)
        return std::unexpected(DbError::invalid(AI_NO_PROVIDER_TEXT));
    return std::move(*active);
}

DbResult<AiProvider> ai_provider_draft_check(AiKind kind, std::string_view base_url, std::string_view model)
{
    auto base = without_trailing_slashes(trim_white_space(base_url));
    auto trimmed_model = trim_white_space(model);
    if (base.empty())
        return std::unexpected(DbError::invalid("API 地址不能为空"));
    if (trimmed_model.empty())
        return std::unexpected(DbError::invalid("模型名不能为空"));
    if (!base.starts_with("http://") && !base.starts_with("https://"))
        return std::unexpected(DbError::invalid("API 地址必须以 http:// 或 https:// 开头"));
    AiProvider draft;
    draft.kind = kind;
    draft.base_url = std::string(base);
    draft.model = std::string(trimmed_model);
    return draft;
}

// The name before any scope is added. The id "default" maps to itself, and an id such as "p5x0"
// becomes "provider:p5x0". Changing either form would cut off keys already stored under it.
static std::string unscoped_key_account(std::string_view provider_id)
{
    if (provider_id == "default")
        return "default";
    return fmt::format("provider:{}", provider_id);
}

// The scope is looked up on each call, so the same provider id gives another account name after
// the active scope changes.
std::string ai_key_account(std::string_view provider_id)
{
    return scoped_credential_account(unscoped_key_account(provider_id));
}

namespace {

// Account name -> key, or none for "looked up, nothing stored".
struct KeyCache {
    std::mutex lock;
    // Two levels of absence matter: no entry means the store has not been asked, while an entry
    // holding none means it was asked and had nothing. The second case spares a store read.
    std::map<std::string, std::optional<std::string>, std::less<>> entries;
};

KeyCache& key_cache()
{
    static KeyCache cache;
    return cache;
}

void cache_put_account(std::string account, std::optional<std::string> key)
{
    auto& cache = key_cache();
    std::lock_guard guard(cache.lock);
    cache.entries.insert_or_assign(std::move(account), std::move(key));
}

} // namespace

void ai_key_cache_put(std::string_view provider_id, std::optional<std::string> key)
{
    cache_put_account(ai_key_account(provider_id), std::move(key));
}

// The account name is worked out before the lock is taken, so the mutex covers just the map
// access.
void ai_key_cache_remove(std::string_view provider_id)
{
    auto account = ai_key_account(provider_id);
    auto& cache = key_cache();
    std::lock_guard guard(cache.lock);
    cache.entries.erase(account);
}

void ai_key_cache_clear_for_testing()
{
    auto& cache = key_cache();
    std::lock_guard guard(cache.lock);
    cache.entries.clear();
}

// Decides what an absent key means. If the row says a key was saved but the backend is the file
// one, the user gets an error telling them to enter it again; otherwise the result is a plain
// none.
static DbResult<std::optional<std::string>> no_key(AiProvider const& provider)
{
    if (provider.has_key && credential_backend_is_file())
        return std::unexpected(DbError::invalid("这一套的密钥存在系统钥匙串里，开发构建不读它（读它会每次启动都弹授权）"
                                                "。在设置里重新填一次 API 密钥即可，之后不会再弹。"));
    return std::optional<std::string>();
}

// An empty id or an id without a row gives none before the cache is consulted, so a cached key is
// not returned for a deleted provider. After that the first hit wins: cache, scoped account,
// unscoped account. Misses are cached too, which is why a change to the store must also go through
// the cache functions.
DbResult<std::optional<std::string>> ai_key_load(Connection const& connection, std::string_view provider_id)
{
    if (provider_id.empty())
        return std::optional<std::string>();
    auto provider = TRY(ai_provider_by_id(connection, provider_id));
    if (!provider)
        return std::optional<std::string>();

    auto account = ai_key_account(provider_id);
    {
        auto& cache = key_cache();
        std::unique_lock guard(cache.lock);
        auto found = cache.entries.find(account);
        if (found != cache.entries.end()) {
            // The key is copied while the lock is held, because another thread may replace or
            // erase the entry once it is released.
            if (found->second)
                return std::optional<std::string>(*found->second);
            guard.unlock();
            return no_key(*provider);
        }
    }

    // The store is read without holding the cache lock, so a slow read does not block other
    // lookups. A failed read returns its error and caches nothing, so the next call asks the store
    // again.
    auto stored = TRY(cred_read(AI_CREDENTIAL_SERVICE, account));
    if (stored) {
        cache_put_account(account, stored);
        return stored;
    }
    auto scope = scoped_account_id();
    auto unscoped = unscoped_key_account(provider_id);
    // Without a scope id, or when the scoped name equals the plain one, there is no second name to
    // try, so the miss is recorded at once.
    if (!scope || unscoped == account) {
        cache_put_account(account, std::nullopt);
        return no_key(*provider);
    }
    // A key saved before account scopes existed is carried into the signed-in scope's own name on first use.
    auto legacy = TRY(cred_read(AI_CREDENTIAL_SERVICE, unscoped));
    if (!legacy) {
        cache_put_account(account, std::nullopt);
        return no_key(*provider);
    }
    // The write under the scoped name comes before caching. If it fails, the error is returned,
    // the cache stays without an entry and the next load tries the copy again.
    TRY(cred_write(AI_CREDENTIAL_SERVICE, account, *legacy));
    cache_put_account(account, legacy);
    return legacy;
}

DbResult<void> ai_key_text_check(std::string_view key)
{
    // Reading the bytes as unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up
    // would be negative and fall below 0x20. Tab (0x09), line feed (0x0a) and DEL (0x7f) are
    // refused.
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7f)
            return std::unexpected(
                DbError::invalid("API 密钥里有换行、制表符之类的控制字符，请重新复制一次密钥再保存。"));
    }
    return {};
}

DbResult<void> ai_key_transport_check(std::string_view base_url, std::string_view key)
{
    if (is_blank(key))
        return {};
    return ai_key_transport_refusal(base_url);
}

DbResult<void> ai_key_transport_refusal(std::string_view base_url)
{
    auto base = trim_white_space(base_url);
    if (base.size() >= 7 && equals_ignoring_ascii_case(base.substr(0, 7), "http://") && !Net::is_local_host(base))
        return std::unexpected(DbError::invalid(fmt::format(
            "不能把 API 密钥用明文 http:// 发给 {}：请改用 https:// 地址（本机和局域网的服务可以用 http://）。",
            error_excerpt(base))));
    return {};
}

bool ai_same_origin(std::string_view a, std::string_view b)
{
    auto origin_of = [](std::string_view text) -> std::optional<std::string> {
        auto url = Url::parse(trim_white_space(text));
        return url ? url_origin(*url) : std::nullopt;
    };
    auto first = origin_of(a);
    // The test on the first origin is needed because two empty optionals compare equal: without
    // it, two addresses that both fail to parse would count as the same origin.
    return first && first == origin_of(b);
}

// Oldest first. The rowid settles rows created in the same millisecond, so the order stays the
// same between calls.
DbResult<std::vector<AiProvider>> ai_provider_rows(Connection const& connection)
{
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT {} FROM ai_provider ORDER BY created_at ASC, rowid ASC", AI_PROVIDER_COLUMNS)));
    std::vector<AiProvider> rows;
    while (TRY(statement.step()))
        rows.push_back(TRY(ai_provider_from_row(statement)));
    return rows;
}

// Normalises without validating, so a field can come out empty; the ai_deleted writers check for
// that. Spaces go before slashes, so "/v1/ " ends as "/v1".
AiIdentity ai_identity(std::string_view kind, std::string_view base_url, std::string_view model)
{
    return AiIdentity {
        ascii_lower(trim_white_space(kind)),
        ascii_lower(without_trailing_slashes(trim_white_space(base_url))),
        ascii_lower(trim_white_space(model)),
    };
}

// With an id this updates that row, without one it inserts a new row. Both paths mark the service
// alive in ai_deleted and read the row back, because has_key and is_active are not part of the
// draft.
DbResult<AiProvider> ai_provider_upsert(Connection const& connection, std::optional<std::string> const& id,
    std::string_view name, AiKind kind, std::string_view base_url, std::string_view model)
{
    auto draft = TRY(ai_provider_draft_check(kind, base_url, model));
    std::string display_name(trim_white_space(name));
    if (display_name.empty())
        display_name = draft.model;
    auto now = now_ms();
    char const* kind_text = ai_kind_text(kind);

    if (id) {
        // The former values must be read before the UPDATE overwrites them; they are needed below
        // to see whether the identity changed.
        auto old = TRY(ai_provider_by_id(connection, *id));
        auto changed = TRY(connection.execute(
            "UPDATE ai_provider SET kind = ?2, name = ?3, base_url = ?4, model = ?5, updated_at = ?6 WHERE id = ?1",
            *id, kind_text, display_name, draft.base_url, draft.model, now));
        if (changed == 0)
            return std::unexpected(DbError::message("这套配置已经不在了"));
        // Pointing a row at another service counts as removing the old one. A new display name, a
        // trailing "/" or a change of letter case leaves the identity equal, so nothing is marked
        // deleted.
        if (old
            && ai_identity(ai_kind_text(old->kind), old->base_url, old->model)
                != ai_identity(kind_text, draft.base_url, draft.model))
            TRY(ai_deleted_mark_deleted(connection, ai_kind_text(old->kind), old->base_url, old->model));
        TRY(ai_deleted_mark_alive(connection, kind_text, draft.base_url, draft.model));
        auto saved = TRY(ai_provider_by_id(connection, *id));
        if (!saved)
            return std::unexpected(DbError::message("保存后读不到配置"));
        return std::move(*saved);
    }

    std::optional<std::string> new_id;
    // The time stays fixed while n counts up. With now = 5000 the candidates are "p5000x0",
    // "p5000x1" and so on to "p5000x999", and the first one not in the table is taken.
    for (int n = 0; n < 1000 && !new_id; ++n) {
        auto candidate = fmt::format("p{}x{}", now, n);
        auto taken = TRY(connection.query_row(
            "SELECT count(*) FROM ai_provider WHERE id = ?1", [](Statement& row) { return row.column_int64(0); },
            candidate));
        if (taken == 0)
            new_id = std::move(candidate);
    }
    if (!new_id)
        return std::unexpected(DbError::message("无法生成新的配置 id"));
    // Counted before the INSERT, so the first service ever saved sees 0 and becomes the active
    // one; later ones start inactive.
    auto count = TRY(
        connection.query_row("SELECT count(*) FROM ai_provider", [](Statement& row) { return row.column_int64(0); }));
    TRY(connection.execute(
        "INSERT INTO ai_provider (id, kind, name, base_url, model, is_active, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        *new_id, kind_text, display_name, draft.base_url, draft.model, std::int64_t(count == 0 ? 1 : 0), now));
    TRY(ai_deleted_mark_alive(connection, kind_text, draft.base_url, draft.model));
    auto saved = TRY(ai_provider_by_id(connection, *new_id));
    if (!saved)
        return std::unexpected(DbError::message("新建后读不到配置"));
    return std::move(*saved);
}

// The order is store, cache, flag: if the store refuses the key, the cache and has_key still
// describe the former state. The cache update also replaces a remembered "no key stored", which
// would otherwise hide the new key from ai_key_load.
DbResult<void> ai_provider_set_key(Connection const& connection, std::string_view id, std::string_view key)
{
    auto trimmed = trim_white_space(key);
    if (trimmed.empty())
        return std::unexpected(DbError::message("密钥不能为空"));
    TRY(ai_key_text_check(trimmed));
    TRY(cred_write(AI_CREDENTIAL_SERVICE, ai_key_account(id), trimmed));
    ai_key_cache_put(id, std::string(trimmed));
    TRY(ai_provider_set_has_key(connection, id, true));
    auto row = TRY(ai_provider_by_id(connection, id));
    if (row)
        TRY(ai_deleted_mark_alive(connection, ai_kind_text(row->kind), row->base_url, row->model));
    return {};
}

// Checking the row first keeps an unknown id from clearing the active mark and leaving no service
// active. Both updates share one transaction, so the mark moves as one step.
DbResult<void> ai_provider_set_active(Connection const& connection, std::string_view id)
{
    auto row = TRY(ai_provider_by_id(connection, id));
    if (!row)
        return std::unexpected(DbError::message("这套配置已经不在了"));
    auto transaction = TRY(Transaction::begin_or_nest(connection));
    TRY(connection.execute("UPDATE ai_provider SET is_active = 0 WHERE is_active = 1"));
    TRY(connection.execute("UPDATE ai_provider SET is_active = 1, updated_at = ?2 WHERE id = ?1", id, now_ms()));
    return transaction.commit();
}

// Whether the row was active must be read before the DELETE. If it was, the oldest remaining
// service takes over; with none left, there is no active service. Nothing is written to ai_deleted
// here: that is a separate call to ai_deleted_mark_deleted.
DbResult<void> ai_provider_remove_row(Connection const& connection, std::string_view id)
{
    auto row = TRY(ai_provider_by_id(connection, id));
    bool was_active = row && row->is_active;
    TRY(connection.execute("DELETE FROM ai_provider WHERE id = ?1", id));
    // The row is gone either way; a key left behind in the credential store is never read for a missing row.
    [[maybe_unused]] auto deleted = ai_provider_delete_key(id);
    ai_key_cache_remove(id);
    if (!was_active)
        return {};
    auto oldest = TRY(connection.query_optional("SELECT id FROM ai_provider ORDER BY created_at ASC LIMIT 1",
        [](Statement& statement) { return statement.column_text(0); }));
    if (oldest)
        TRY(ai_provider_set_active(connection, *oldest));
    return {};
}

// Deletes under the active scope's name and leaves the cache entry and has_key alone, so the
// caller has to update those.
DbResult<void> ai_provider_delete_key(std::string_view id)
{
    return cred_delete(AI_CREDENTIAL_SERVICE, ai_key_account(id));
}

// Returns the number of rows changed, which is 0 for an unknown id and not an error.
DbResult<int> ai_provider_set_has_key(Connection const& connection, std::string_view id, bool flag)
{
    return connection.execute(
        "UPDATE ai_provider SET has_key = ?2, updated_at = ?3 WHERE id = ?1", id, std::int64_t(flag ? 1 : 0), now_ms());
}

// A column name cannot be bound as a parameter, so it is formatted into the SQL; callers pass the
// literals "deleted_at" or "alive_at". An identity without a row reads as 0, which is earlier than
// any real time.
static DbResult<std::int64_t> tombstone_time(
    Connection const& connection, char const* column, AiIdentity const& identity)
{
    auto value = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM ai_deleted WHERE kind = ?1 AND base_url = ?2 AND model = ?3", column),
        [](Statement& row) { return row.column_int64(0); }, identity.kind, identity.base_url, identity.model));
    return value.value_or(0);
}

// Raises alive_at to at least the recorded deletion. With now = 100 and deleted_at = 250 it stores
// 250, and a tie counts as present. An identity with an empty part is skipped without an error.
DbResult<void> ai_deleted_mark_alive(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model)
{
    auto identity = ai_identity(kind, base_url, model);
    if (identity.kind.empty() || identity.base_url.empty() || identity.model.empty())
        return {};
    auto now = now_ms();
    auto deleted = TRY(tombstone_time(connection, "deleted_at", identity));
    // A device whose clock is behind the recorded deletion still makes the re-added service count as present.
    auto alive = std::max(now, deleted);
    // A new row gets deleted_at 0; an existing one keeps its deleted_at. MAX means alive_at can
    // rise but not fall back.
    TRY(connection.execute(
        "INSERT INTO ai_deleted (kind, base_url, model, deleted_at, alive_at) VALUES (?1, ?2, ?3, 0, ?4) "
        "ON CONFLICT(kind, base_url, model) DO UPDATE SET alive_at = MAX(ai_deleted.alive_at, excluded.alive_at)",
        identity.kind, identity.base_url, identity.model, alive));
    return {};
}

DbResult<void> ai_deleted_mark_deleted(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model)
{
    auto identity = ai_identity(kind, base_url, model);
    if (identity.kind.empty() || identity.base_url.empty() || identity.model.empty())
        return {};
    auto now = now_ms();
    auto alive = TRY(tombstone_time(connection, "alive_at", identity));
    // Since a tie counts as present, a deletion must be strictly later than alive_at. With
    // alive_at = 120, now = 200 gives 200, while now = 120 or now = 90 gives 121.
    auto deleted = now > alive ? now : alive + 1;
    TRY(connection.execute(
        "INSERT INTO ai_deleted (kind, base_url, model, deleted_at, alive_at) VALUES (?1, ?2, ?3, ?4, 0) "
        "ON CONFLICT(kind, base_url, model) DO UPDATE SET deleted_at = MAX(ai_deleted.deleted_at, excluded.deleted_at)",
        identity.kind, identity.base_url, identity.model, deleted));
    return {};
}

} // namespace Quill
