#pragma once

#include "storage/Database.h"
#include "sync/SyncDocument.h"
#include "sync/SyncExchange.h"
#include "sync/SyncRows.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The configuration sections: mail accounts, feeds and AI services with their tombstones. Secrets travel in the
// document only; they are read through the stores and written through them, never into the database.

// Every `mail_deleted` row, in force or not.
DbResult<std::vector<SyncRecord>> sync_snapshot_mail_tombstones(Connection const& connection);
// Every `ai_deleted` row by kind, base URL and model.
DbResult<std::vector<SyncRecord>> sync_snapshot_ai_tombstones(Connection const& connection);
// Removes every local AI service whose identity is the tombstone's; answers how many went.
DbResult<std::int64_t> ai_provider_apply_remote_delete(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model);

// The whole synced document of the database: accounts (with their passwords), feeds, AI services (with their
// keys), the table-backed sections, both tombstone lists; `updated_at` is `now_ms`. A secret that cannot be read
// travels as "". The first failing query fails the snapshot.
DbResult<Payload> sync_build_snapshot(Connection const& connection, std::int64_t now_ms);

// Applies a pulled document: mail tombstones, mail accounts, feeds, the table-backed sections, AI tombstones and AI
// services, in that order; answers the rows applied (accounts removed and created, feeds subscribed, AI services
// created, plus the table rows). A configuration record that its store refuses (a bad host, a feed already
// subscribed, an empty model …) is skipped with one line through `log`, as refused table rows are; a database
// failure ends the merge with what came before left written. Never touches the sync-dirty flag.
DbResult<std::int64_t> sync_merge_payload(Connection const& connection, Payload const& pulled, SyncLogSink const& log);

inline constexpr char const* SYNC_APPLIED_EVENT = "mail-sync://applied";
// `mail-sync://applied` with the count as a JSON number; a failed emit is logged. Callers call it for counts above 0.
void sync_emit_applied(SyncEnv const& env, std::int64_t count);

// The device's data key for the signed-in user: none when no key is stored, or when the key was stored for another
// user (the "owner" entry written with it), so that one account's rounds never seal with another account's key. An
// unreadable key is one standard-error line and none.
std::optional<SyncKey> sync_load_device_key(SyncEnv const& env, std::string_view user_id);
inline constexpr char const* SYNC_OWNER_ACCOUNT = "owner";

// How a push round ended without an error.
enum class PushRound {
    NoKey, // flag set
    NoSalt, // flag as it was
    MergeRefused, // the cloud copy could not be merged: flag set, nothing uploaded
    DeviceEmpty, // nothing here, something there: flag cleared
    NoWrappedKey, // flag set
    Stored, // flag cleared
    SecondClash, // flag set
};

// Why a round that ended without an error uploaded nothing, for the log; none for `Stored`.
std::optional<std::string_view> sync_push_round_not_uploaded(PushRound round);

// Refuses to sync `database` under `session` when it is not that account's own: the guest's database (between a
// sign-in and the switch to the account's folder) or another account's (a sign-in from one straight to another).
// The account's rows must not come down into it, nor its rows go up under this session.
ErrorOr<void> sync_refuse_another_scope(SyncEnv const& env, SyncSession const& session, std::string const& database);

// Merge whatever the cloud holds, then upload the sealed snapshot under the version check (one retry after a clash).
// The flag is taken before the fetch: a write during the round sets it again, and an error puts back what was taken.
ErrorOr<PushRound> sync_push_round(SyncEnv const& env, SyncSession const& session);
ErrorOr<void> sync_push(SyncEnv const& env, SyncSession const& session);
// False when the round must stop so as not to overwrite a cloud copy it could not read or merge.
bool sync_merge_before_push(SyncEnv const& env, SyncKey const& dek, std::optional<RemoteConfig> const& remote);

// One pull with its status event; answers the rows merged.
ErrorOr<std::int64_t> sync_pull(SyncEnv const& env, SyncSession const& session);
// The pull without the status event (its log lines begin "启动拉取").
ErrorOr<std::int64_t> sync_pull_merge(SyncEnv const& env, SyncSession const& session);

// The waits of the loops. `sleep` waits the given time and answers whether the loop goes on; the default sleeps
// and always goes on, so the loops never end. `wait_change` waits until the dirty flag's `changes()` differs from
// the given count (a write or a sign-in or sign-out since) and answers the same; the default waits on the flag.
struct SyncLoopOptions {
    std::function<bool(std::chrono::milliseconds)> sleep {};
    std::function<bool(std::uint64_t seen)> wait_change {};
};
inline constexpr std::chrono::milliseconds SYNC_PULL_FIRST_WAIT { 5'000 };
inline constexpr std::chrono::milliseconds SYNC_PULL_WAIT { 60'000 };
inline constexpr std::chrono::milliseconds SYNC_PUSH_WAIT { 1'500 };
// After the second failing or refused push round in a row the wait doubles (3 s, 6 s …) up to this.
inline constexpr std::chrono::milliseconds SYNC_PUSH_MAX_WAIT { 60'000 };

// The push loop's wait after `failures` failing or refused rounds in a row.
std::chrono::milliseconds sync_push_wait(int failures);

// First pull after 5 s, then one 60 s after the end of each round, while signed in.
void sync_pull_loop(SyncEnv const& env, SyncLoopOptions const& options = {});
// A push round 1.5 s after the flag was found set while someone is signed in (longer while rounds fail). With
// nothing to push (the flag clear, or nobody signed in) it sleeps until the flag is marked or the session changes.
void sync_push_loop(SyncEnv const& env, SyncLoopOptions const& options = {});

// The unlock after a password sign-in: derive the key-encryption key, unwrap the account's data key (or make the
// first one), merge the cloud document, store the keys, adopt the guest accounts and upload. Answers the rows merged.
ErrorOr<std::int64_t> sync_unlock(SyncEnv const& env, std::string_view password, SyncSession const& session);

// A mail or feed connector of the guest database.
struct GuestConnector {
    std::string id;
    std::string kind;
    std::string display_name;
    std::string config_json;
    std::optional<std::string> secret_ref;
    std::int64_t enabled { 0 };
    std::string mail_backend;
};
// The guest database's mail and feed connectors; rows that cannot be read are left out.
DbResult<std::vector<GuestConnector>> guest_connector_rows(Connection const& guest);
// Copies the guest scope's mail and feed connectors into the active database while it has none of its own; answers
// how many inserts ran (0 whenever a condition fails).
std::int64_t sync_adopt_guest_connectors(SyncEnv const& env);

} // namespace Quill
