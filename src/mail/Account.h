#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "common/System.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill {

// A mail account is a `connector` row of kind 'imap' (IMAP and Gmail alike; `mail_backend` tells them apart). Its
// password never enters the database: the row keeps a reference ("imap:<id>") and the secret lives in the credential
// store under that reference, prefixed by the active data scope. A deleted account leaves a tombstone in
// `mail_deleted` so the deletion travels to other devices through the cloud sync.

// The connection settings of an IMAP account.
struct AccountConfig {
    std::string host;
    std::uint16_t port { 0 };
    bool tls { false };
    std::string username; // also the account's address for tombstones
    std::string mailbox; // the one folder that is mirrored
};

// What an unreadable stored configuration is listed as.
AccountConfig default_account_config();

// The strict JSON form: an object with all five keys (extra keys ignored), or an array of the five values in field
// order. A missing, ill-typed or repeated key is refused; the port is an integer 0..65535 (1.0 is not an integer).
Result<AccountConfig> account_config_from_json(Json const& value);
// The same read from stored text.
Result<AccountConfig> account_config_from_text(std::string_view text);
// Compact, keys in the order host, port, tls, username, mailbox.
Json account_config_json(AccountConfig const& config);
std::string account_config_to_json(AccountConfig const& config);

inline constexpr std::size_t ACCOUNT_ID_MAX_BYTES = 64;

// 1 to 64 bytes of ASCII letters, digits, "-" and "_". The length is tested first (coded `mail.badId`).
ErrorOr<void> validate_account_id(std::string_view id);
// Host, user name, port 0, the POP3 ports: the first failure wins, each coded.
ErrorOr<void> account_config_validate(AccountConfig const& config);

// "imap:<id>", the reference an IMAP account's password is stored under; "gmail:<id>" for Gmail credentials.
std::string imap_secret_ref(std::string_view account_id);
std::string gmail_secret_ref(std::string_view account_id);

// The credential-store account name of a reference: "<scope id>::<ref>" while a data scope (the guest scope's
// "_guest" included) is active, else the reference itself.
std::string scoped_secret_key(std::string_view ref);

// Passwords already read, keyed by the scoped name so that the same account id in two scopes never shares one.
// Held for the life of the process; one mutex guards each lookup or change.
void mail_password_cache_put(std::string_view ref, std::string password);
std::optional<std::string> mail_password_cache_get(std::string_view ref);
void mail_password_cache_remove(std::string_view ref);
// Empties the cache, so tests in one process start alike.
void mail_password_cache_clear_for_testing();

struct AccountCredentials {
    AccountConfig config;
    std::string password;
};

// Loads an IMAP account (kind 'imap', backend 'imap') with its password for a connection: the cache, then the scoped
// credential entry, then a bare entry from before data scopes (moved to the scoped name on this read).
ErrorOr<AccountCredentials> mail_account_credentials(Connection const& connection, std::string_view id);

// Saves an IMAP account. A given password is written to the credential store (and cached) before the row; none
// keeps the stored reference. `mark_alive` revives the account's tombstone (a save by the user).
ErrorOr<void> mail_account_upsert(Connection const& connection, std::string_view id, std::string_view display_name,
    AccountConfig const& config, std::optional<std::string> const& password, bool mark_alive,
    std::int64_t now = now_ms());

// Removes an account of either backend: tombstone first, then its index entries and row (items, messages and folder
// rows follow by cascade) in one transaction, then its Gmail UID map and credential entries. A missing id succeeds.
ErrorOr<void> mail_account_remove(Connection const& connection, std::string_view id, std::int64_t now = now_ms());

// The row's `secret_ref`; none for no row or NULL.
DbResult<std::optional<std::string>> mail_account_secret_ref(Connection const& connection, std::string_view id);

struct TombstoneKey {
    std::string address;
    std::string host;
};
struct TombstoneTimes {
    std::int64_t deleted_at { 0 };
    std::int64_t alive_at { 0 };
};

// Both trimmed of Unicode white space and in full Unicode lower case.
TombstoneKey mail_tombstone_key(std::string_view address, std::string_view host);
// (0, 0) when the pair has no row.
DbResult<TombstoneTimes> mail_tombstone_read(
    Connection const& connection, std::string_view address, std::string_view host);
// Marks the pair alive after every deletion known so far (alive_at > deleted_at); an empty address does nothing.
DbResult<void> mail_tombstone_touch(
    Connection const& connection, std::string_view address, std::string_view host, std::int64_t now = now_ms());
// The merge write both times go through: each column keeps the larger of the stored and the given value.
DbResult<void> mail_tombstone_upsert(Connection const& connection, TombstoneKey const& key, TombstoneTimes times);

// The folder row an onboarded account starts with (selected); an existing row of the pair stays as it is.
DbResult<void> mail_mailbox_insert(
    Connection const& connection, std::string_view connector_id, std::string_view mailbox, std::int64_t uid_validity);

// One mail account as the account list, the sync and the assistant see it.
struct MailConnectorRow {
    std::string id;
    std::string display_name;
    bool enabled { false };
    std::string backend;
    AccountConfig config; // default_account_config() when the stored text does not read
    bool has_password { false };
    std::optional<std::int64_t> last_sync_at;
    std::optional<std::string> last_error;
    bool onboarded { false };
};

Json mail_connector_row_json(MailConnectorRow const& row);

// Every kind 'imap' connector (both backends) by creation time, then id.
DbResult<std::vector<MailConnectorRow>> mail_connectors_list(Connection const& connection);
// The account's configuration: "账号 {id} 不存在" or "配置损坏：{fault}" when it cannot be had.
ErrorOr<AccountConfig> mail_account_config_json(Connection const& connection, std::string_view id);
// "imap" or "gmail" (as stored); "账号 {id} 不存在" without such a connector.
ErrorOr<std::string> mail_backend_of(Connection const& connection, std::string_view id);

} // namespace Quill
