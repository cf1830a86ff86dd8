/*
 * Keeps mail accounts in three places: a connector row for the settings, the credential store for
 * the password, and a process-wide cache in front of that store. The row holds just a reference,
 * which leads to the password under a scoped name. Saving writes the password before the row;
 * removing writes the tombstone first, then deletes the row, then the credentials and the cached
 * password. A tombstone is a pair of times for an address and host; neither goes down, and the
 * larger tells whether the account counts as deleted or alive.
 */
#include "mail/Account.h"

#include "common/Json.h"
#include "common/Unicode.h"
#include "credentials/Credentials.h"
#include "storage/ItemIndex.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace Quill {

namespace {

ErrorOr<void> coded(std::string_view code, std::initializer_list<std::string_view> params, std::string text)
{
    return std::unexpected(Error::message(ui_error_string(code, params, std::move(text))));
}

Error account_missing(std::string_view id)
{
    return Error::message(fmt::format("账号 {} 不存在", error_excerpt(id)));
}

Error config_damaged(std::string_view fault)
{
    return Error::message(fmt::format("配置损坏：{}", fault));
}

Result<std::uint16_t> port_from_json(Json const& value)
{
    // The range is tested on the 64-bit value, before the narrowing cast: 65536 would otherwise
    // turn into port 0. Port 0 itself passes here and is refused later by account_config_validate.
    auto port = TRY(json_to_int64(value));
    if (port < 0 || port > 65535)
        return fail(fmt::format("invalid value: integer `{}`, expected an integer from 0 to 65535", port));
    return static_cast<std::uint16_t>(port);
}

// The five fields in their order, whether they come by key or by position.
Result<AccountConfig> account_config_from_fields(std::array<Json const*, 5> const& fields)
{
    // Runs one reader and puts the field's name in front of its error, so a port of 70000 is
    // reported as a fault of the field port. The first bad field in the order below ends the read.
    auto field = [&](std::size_t index, std::string_view name, auto reader) -> decltype(reader(Json())) {
        auto value = reader(*fields[index]);
        if (!value)
            return fail(fmt::format("field `{}`: {}", name, value.error()));
        return value;
    };
    AccountConfig config;
    config.host = TRY(field(0, "host", json_to_string));
    config.port = TRY(field(1, "port", port_from_json));
    config.tls = TRY(field(2, "tls", json_to_bool));
    config.username = TRY(field(3, "username", json_to_string));
    config.mailbox = TRY(field(4, "mailbox", json_to_string));
    return config;
}

// The position of each key is its index in account_config_from_fields and the place of its value
// in the array form. Reordering one without the other would read, say, the port as a host.
constexpr std::array<char const*, 5> CONFIG_KEYS = { "host", "port", "tls", "username", "mailbox" };

std::mutex s_password_cache_lock;
std::map<std::string, std::string, std::less<>> s_password_cache;

} // namespace

AccountConfig default_account_config()
{
    return { .host = "", .port = 993, .tls = true, .username = "", .mailbox = "INBOX" };
}

Result<AccountConfig> account_config_from_json(Json const& value)
{
    std::array<Json const*, 5> fields {};
    if (value.is_object()) {
        for (std::size_t index = 0; index < CONFIG_KEYS.size(); ++index) {
            auto found = value.find(CONFIG_KEYS[index]);
            if (found == value.end())
                return fail(fmt::format("missing field `{}`", CONFIG_KEYS[index]));
            fields[index] = &*found;
        }
    } else if (value.is_array()) {
        if (value.size() != fields.size())
            return fail(fmt::format("invalid length {}, expected an array of 5 values", value.size()));
        for (std::size_t index = 0; index < fields.size(); ++index)
            fields[index] = &value[index];
    } else {
        return fail(fmt::format("invalid type: {}, expected an account configuration", json_type_name(value)));
    }
    return account_config_from_fields(fields);
}

Result<AccountConfig> account_config_from_text(std::string_view text)
{
    auto value = TRY(parse_json_strict(text));
    return account_config_from_json(value);
}

Json account_config_json(AccountConfig const& config)
{
    Json json = Json::object();
    json["host"] = config.host;
    json["port"] = config.port;
    json["tls"] = config.tls;
    json["username"] = config.username;
    json["mailbox"] = config.mailbox;
    return json;
}

std::string account_config_to_json(AccountConfig const& config)
{
    return json_compact(account_config_json(config));
}

ErrorOr<void> validate_account_id(std::string_view id)
{
    if (id.empty() || id.size() > ACCOUNT_ID_MAX_BYTES)
        return coded("mail.badId", {}, "账号 id 长度必须在 1–64 之间");
    // Explicit ASCII ranges keep the test independent of the locale and refuse each byte of a
    // multi-byte character. With ":" refused too, an id cannot blur the "imap:" prefix.
    bool allowed = std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!allowed)
        return std::unexpected(Error::message("账号 id 只能包含字母、数字、连字符与下划线"));
    return {};
}

ErrorOr<void> account_config_validate(AccountConfig const& config)
{
    if (trim_white_space(config.host).empty())
        return coded("mail.noHost", {}, "服务器地址不能为空");
    if (trim_white_space(config.username).empty())
        return coded("mail.noUser", {}, "用户名不能为空");
    if (config.port == 0)
        return coded("mail.badPort", {}, "端口必须大于 0");
    if (config.port == 110 || config.port == 995) {
        auto port = std::to_string(config.port);
        return coded("mail.pop3Port", { port },
            fmt::format(
                "端口 {} 是 POP3，这个应用只做 IMAP。IMAP 的隐式 TLS 端口是 993：把端口改成 993 保存后再重试。", port));
    }
    return {};
}

std::string imap_secret_ref(std::string_view account_id)
{
    return fmt::format("imap:{}", account_id);
}
std::string gmail_secret_ref(std::string_view account_id)
{
    return fmt::format("gmail:{}", account_id);
}

std::string scoped_secret_key(std::string_view ref)
{
    return scoped_credential_account(ref);
}

void mail_password_cache_put(std::string_view ref, std::string password)
{
    // The scope is resolved now, before the lock is taken, so the entry belongs to the scope
    // active at this call. After a switch of scope the same ref gives another key and misses this
    // entry.
    auto key = scoped_secret_key(ref);
    std::lock_guard lock(s_password_cache_lock);
    s_password_cache.insert_or_assign(std::move(key), std::move(password));
}

std::optional<std::string> mail_password_cache_get(std::string_view ref)
{
    auto key = scoped_secret_key(ref);
    std::lock_guard lock(s_password_cache_lock);
    auto found = s_password_cache.find(key);
    if (found == s_password_cache.end())
        return std::nullopt;
    // A copy, made while the lock is held: another thread may replace or erase the entry as soon
    // as it is released.
    return found->second;
}

void mail_password_cache_remove(std::string_view ref)
{
    auto key = scoped_secret_key(ref);
    std::lock_guard lock(s_password_cache_lock);
    s_password_cache.erase(key);
}

void mail_password_cache_clear_for_testing()
{
    std::lock_guard lock(s_password_cache_lock);
    s_password_cache.clear();
}

ErrorOr<AccountCredentials> mail_account_credentials(Connection const& connection, std::string_view id)
{
    struct Stored {
        std::string config_json;
        std::optional<std::string> secret_ref;
    };
    // Both kind and backend are asked for, so a Gmail account comes back as missing here although
    // mail_account_config_json finds it.
    auto row = TRY(connection.query_optional(
        "SELECT config_json, secret_ref FROM connector\n"
        "              WHERE id = ?1 AND kind = 'imap' AND mail_backend = 'imap'",
        [](Statement& statement) -> DbResult<Stored> {
            auto config_json = TRY(statement.column_text(0));
            auto secret_ref = TRY(statement.column_optional_text(1));
            return Stored { std::move(config_json), std::move(secret_ref) };
        },
        id));
    if (!row)
        return std::unexpected(account_missing(id));
    auto config = account_config_from_text(row->config_json);
    if (!config)
        return std::unexpected(config_damaged(config.error()));
    // Checked again on load, because the JSON reader accepts settings that cannot connect, such as
    // an empty host or port 0.
    TRY(account_config_validate(*config));
    // A NULL reference is what a first save without a password leaves. It is told apart from a
    // reference whose credential cannot be found, the failure at the end.
    if (!row->secret_ref)
        return std::unexpected(Error::message(ui_error_string("mail.noStoredPassword", {}, "该账号还没有保存密码")));
    auto const& ref = *row->secret_ref;

    // A hit skips the credential store altogether, so a password changed there by other means than
    // mail_account_upsert stays unseen while the old one is cached.
    if (auto cached = mail_password_cache_get(ref))
        return AccountCredentials { std::move(*config), std::move(*cached) };

    if (auto stored = TRY(cred_read_scoped(MAIL_CREDENTIAL_SERVICE, ref))) {
        mail_password_cache_put(ref, *stored);
        return AccountCredentials { std::move(*config), std::move(*stored) };
    }
    return std::unexpected(Error::message(fmt::format("账号「{}」没有保存的密码。{}", ref,
        credential_backend_is_file()
            ? "（开发构建把凭证存在本机文件里，不读系统钥匙串。以前存的那份还在钥匙串里，重填一次即可。）"
            : "")));
}

ErrorOr<void> mail_account_upsert(Connection const& connection, std::string_view id, std::string_view display_name,
    AccountConfig const& config, std::optional<std::string> const& password, bool mark_alive, std::int64_t now)
{
    TRY(validate_account_id(id));
    TRY(account_config_validate(config));
    if (password) {
        if (password->empty())
            return coded("mail.noPassword", {}, "密码不能为空");
        auto ref = imap_secret_ref(id);
        // Credential store, then cache, then row: if the store refuses the password, the save ends
        // with the cache and the row unchanged.
        TRY(cred_write(MAIL_CREDENTIAL_SERVICE, scoped_secret_key(ref), *password));
        mail_password_cache_put(ref, *password);
    }
    auto json = account_config_to_json(config);
    std::optional<std::string> ref;
    // Without a new password the reference already in the row is read back, because the update
    // below overwrites secret_ref with whatever is bound. A new account saved this way gets NULL.
    if (password)
        ref = imap_secret_ref(id);
    else
        ref = TRY(mail_account_secret_ref(connection, id));
    // On a conflict only the columns named after SET change: a disabled account stays disabled,
    // and created_at, which orders the account list, keeps its first value. mail_backend is in
    // neither list, so a save does not alter it on an existing row.
    TRY(connection.execute("INSERT INTO connector (id, kind, display_name, visibility_mode,\n"
                           "                                config_json, secret_ref, enabled, created_at)\n"
                           "         VALUES (?1, 'imap', ?2, 'global', ?3, ?4, 1, ?5)\n"
                           "         ON CONFLICT(id) DO UPDATE SET\n"
                           "           display_name = excluded.display_name,\n"
                           "           config_json  = excluded.config_json,\n"
                           "           secret_ref   = excluded.secret_ref,\n"
                           "           kind         = 'imap'",
        id, display_name, json, ref, now));
    if (mark_alive)
        TRY(mail_tombstone_touch(connection, config.username, config.host, now));
    return {};
}

ErrorOr<void> mail_account_remove(Connection const& connection, std::string_view id, std::int64_t now)
{
    auto text_column = [](Statement& statement) { return statement.column_text(0); };
    auto backend = connection.query_optional(
        "SELECT mail_backend FROM connector WHERE id = ?1 AND kind = 'imap'", text_column, id);
    bool is_gmail = backend && *backend && **backend == "gmail";

    auto stored = connection.query_optional(
        "SELECT config_json FROM connector WHERE id = ?1 AND kind = 'imap'", text_column, id);
    if (stored && *stored) {
        // The tombstone is keyed by address and host, which are taken from the configuration.
        // Without a row, or with one that does not parse, there is no key to write and the removal
        // goes on.
        if (auto config = account_config_from_text(**stored)) {
            auto key = mail_tombstone_key(config->username, config->host);
            if (!key.address.empty()) {
                // Written first and on its own, so a removal cut short still leaves its tombstone.
                auto times = TRY(mail_tombstone_read(connection, key.address, key.host));
                // The deletion must come out later than the last sign of life even when the clock
                // is behind: with now 1000 and alive_at 1500 the maximum is 1000, not above 1500,
                // so 1501 is written. A tie is raised by one as well.
                auto deleted_at = std::max(now, times.deleted_at);
                if (deleted_at <= times.alive_at)
                    deleted_at = times.alive_at + 1;
                TRY(mail_tombstone_upsert(connection, key, { deleted_at, times.alive_at }));
            }
        }
    }

    {
        // The cascade takes the items but not their index entries: forget those in the same unit, so that removed
        // mail stops matching and the index stays equal to its content table.
        auto unit = TRY(Transaction::begin_or_nest(connection));
        // Before the delete, while the items whose entries are to be forgotten are still in the
        // database.
        TRY(item_fts_forget_connector(connection, id));
        TRY(connection.execute("DELETE FROM connector WHERE id = ?1", id));
        TRY(unit.commit());
    }
    TRY(connection.execute("DELETE FROM mail_gmail_uid WHERE connector_id = ?1", id));

    auto ref = imap_secret_ref(id);
    auto scoped = scoped_secret_key(ref);
    // With a scope active an entry may also exist under the bare name. It is deleted as well, or a
    // later account with the same id could pick up the old password. Without a scope both names
    // are equal and one delete is enough.
    TRY(cred_delete(MAIL_CREDENTIAL_SERVICE, scoped));
    if (scoped != ref)
        (void)cred_delete(MAIL_CREDENTIAL_SERVICE, ref);
    // Takes the plain ref, as the cache adds the scope itself; passing the scoped name would add
    // it twice and miss the entry.
    mail_password_cache_remove(ref);

    if (is_gmail) {
        auto gmail_ref = gmail_secret_ref(id);
        auto gmail_scoped = scoped_secret_key(gmail_ref);
        if (cred_delete(MAIL_CREDENTIAL_SERVICE, gmail_scoped) && gmail_scoped != gmail_ref)
            (void)cred_delete(MAIL_CREDENTIAL_SERVICE, gmail_ref);
    }
    return {};
}

DbResult<std::optional<std::string>> mail_account_secret_ref(Connection const& connection, std::string_view id)
{
    // An optional within an optional: the outer one is empty for no row, the inner one for NULL.
    // Both come out as none, so callers cannot tell them apart.
    auto row = TRY(connection.query_optional(
        "SELECT secret_ref FROM connector WHERE id = ?1",
        [](Statement& statement) { return statement.column_optional_text(0); }, id));
    if (!row)
        return std::optional<std::string>();
    return std::move(*row);
}

TombstoneKey mail_tombstone_key(std::string_view address, std::string_view host)
{
    // Gives differently typed forms of one account the same row: " ABC " and "abc" both become
    // "abc". Otherwise a deletion under one spelling would not meet a save under the other.
    return { to_lower_full(trim_white_space(address)), to_lower_full(trim_white_space(host)) };
}

DbResult<TombstoneTimes> mail_tombstone_read(
    Connection const& connection, std::string_view address, std::string_view host)
{
    auto key = mail_tombstone_key(address, host);
    auto times = TRY(connection.query_optional(
        "SELECT deleted_at, alive_at FROM mail_deleted WHERE address = ?1 AND host = ?2",
        [](Statement& statement) -> DbResult<TombstoneTimes> {
            return TombstoneTimes { TRY(statement.column_int64(0)), TRY(statement.column_int64(1)) };
        },
        key.address, key.host));
    return times.value_or(TombstoneTimes {});
}

DbResult<void> mail_tombstone_touch(
    Connection const& connection, std::string_view address, std::string_view host, std::int64_t now)
{
    auto key = mail_tombstone_key(address, host);
    if (key.address.empty())
        return {};
    auto times = TRY(mail_tombstone_read(connection, key.address, key.host));
    // With now 1000 and stored times of 1501 deleted and 1500 alive, the maximum is 1500, not
    // above 1501, so 1502 is written and the account counts as alive again despite the slow clock.
    auto alive_at = std::max(now, times.alive_at);
    if (alive_at <= times.deleted_at)
        alive_at = times.deleted_at + 1;
    return mail_tombstone_upsert(connection, key, { times.deleted_at, alive_at });
}

DbResult<void> mail_tombstone_upsert(Connection const& connection, TombstoneKey const& key, TombstoneTimes times)
{
    // In the update a bare column is the stored value and excluded the given one. Stored times
    // 1501 and 1500 merged with 1400 and 1600 give 1501 and 1600, so writes may arrive in any
    // order, or twice, with the same result. The key is used as given and must come from
    // mail_tombstone_key.
    TRY(connection.execute("INSERT INTO mail_deleted (address, host, deleted_at, alive_at) VALUES (?1, ?2, ?3, ?4)\n"
                           "         ON CONFLICT(address, host) DO UPDATE SET\n"
                           "           deleted_at = MAX(deleted_at, excluded.deleted_at),\n"
                           "           alive_at   = MAX(alive_at, excluded.alive_at)",
        key.address, key.host, times.deleted_at, times.alive_at));
    return {};
}

DbResult<void> mail_mailbox_insert(
    Connection const& connection, std::string_view connector_id, std::string_view mailbox, std::int64_t uid_validity)
{
    TRY(connection.execute("INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected)\n"
                           "         VALUES (?1, ?2, ?3, 1)\n"
                           "         ON CONFLICT(connector_id, mailbox) DO NOTHING",
        connector_id, mailbox, uid_validity));
    return {};
}

Json mail_connector_row_json(MailConnectorRow const& row)
{
    Json json = Json::object();
    json["id"] = row.id;
    json["displayName"] = row.display_name;
    json["enabled"] = row.enabled;
    json["backend"] = row.backend;
    json["config"] = account_config_json(row.config);
    json["hasPassword"] = row.has_password;
    json["lastSyncAt"] = row.last_sync_at;
    json["lastError"] = row.last_error;
    json["onboarded"] = row.onboarded;
    return json;
}

DbResult<std::vector<MailConnectorRow>> mail_connectors_list(Connection const& connection)
{
    // onboarded is derived: true once the account has at least one mail_mailbox row. EXISTS keeps
    // one result row per account, where a join would give one for each folder.
    auto statement = TRY(connection.prepare("SELECT c.id, c.display_name, c.enabled, c.config_json, c.secret_ref,\n"
                                            "                c.last_sync_at, c.last_error, c.mail_backend,\n"
                                            "                EXISTS (SELECT 1 FROM mail_mailbox mb\n"
                                            "                         WHERE mb.connector_id = c.id) AS onboarded\n"
                                            "           FROM connector c\n"
                                            "          WHERE c.kind = 'imap'\n"
                                            "          ORDER BY c.created_at, c.id"));
    std::vector<MailConnectorRow> rows;
    while (TRY(statement.step())) {
        MailConnectorRow row;
        row.id = TRY(statement.column_text(0));
        row.display_name = TRY(statement.column_text(1));
        row.enabled = TRY(statement.column_int64(2)) != 0;
        // One damaged configuration must not hide the other accounts, so it is replaced by the
        // defaults; a failed column read still ends the whole list.
        row.config = account_config_from_text(TRY(statement.column_text(3))).value_or(default_account_config());
        // Tells that a reference is stored; the credential store is not asked, so the secret
        // itself may be gone.
        row.has_password = TRY(statement.column_optional_text(4)).has_value();
        row.last_sync_at = TRY(statement.column_optional_int64(5));
        row.last_error = TRY(statement.column_optional_text(6));
        row.backend = TRY(statement.column_text(7));
        row.onboarded = TRY(statement.column_int64(8)) != 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

ErrorOr<AccountConfig> mail_account_config_json(Connection const& connection, std::string_view id)
{
    // Serves both backends and skips account_config_validate: a stored port 0 comes back as it is.
    auto stored = TRY(connection.query_optional(
        "SELECT config_json FROM connector WHERE id = ?1 AND kind = 'imap'",
        [](Statement& statement) { return statement.column_text(0); }, id));
    if (!stored)
        return std::unexpected(account_missing(id));
    auto config = account_config_from_text(*stored);
    if (!config)
        return std::unexpected(config_damaged(config.error()));
    return std::move(*config);
}

ErrorOr<std::string> mail_backend_of(Connection const& connection, std::string_view id)
{
    auto backend = TRY(connection.query_optional(
        "SELECT mail_backend FROM connector WHERE id = ?1 AND kind = 'imap'",
        [](Statement& statement) { return statement.column_text(0); }, id));
    if (!backend)
        return std::unexpected(account_missing(id));
    return std::move(*backend);
}

} // namespace Quill
