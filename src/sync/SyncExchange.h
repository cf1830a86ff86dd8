#pragma once

#include "accounts/CloudApi.h"
#include "common/Error.h"
#include "common/Json.h"
#include "sync/SyncKeys.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

class App;
class DbHandle;

// The "data changed since the last push" flag as one sync context sees it.
class SyncDirtyFlag {
public:
    virtual ~SyncDirtyFlag() = default;
    virtual void mark() = 0;
    virtual bool get() const = 0;
    // Reads and clears in one step.
    virtual bool take() = 0;
    // How many times the flag was marked or the signed-in session changed.
    virtual std::uint64_t changes() const = 0;
    // Blocks until `changes()` differs from `seen`.
    virtual void wait_for_change(std::uint64_t seen) = 0;
    // Keeps the flag in `marker` across restarts (see attach_sync_dirty_marker); a marker there raises the flag.
    // Default: memory only.
    virtual void attach(std::filesystem::path const& marker) { (void)marker; }
    // A push of the database whose marker is `pushed` stored everything: the kept flag goes unless it rose again
    // meanwhile or another database is attached now. Default: nothing.
    virtual void settle(std::filesystem::path const& pushed) { (void)pushed; }
};

// Everything a sync function reaches outside itself, so that two simulated devices can run in one process. The
// real wiring comes from `sync_env_for_app`; tests fill it with their own stores and recording sinks.
inline constexpr std::size_t SYNC_MAX_ANSWER_BYTES = 256u << 20;

// The signed-in session as the sync sees it: the bearer token and the user it belongs to.
struct SyncSession {
    std::string token;
    std::string user_id;
};

// The GET and PUT of the record carry the account's whole sealed document, tens of megabytes for a large account:
// on a slow link that takes far longer than an API call's 20 s, so they end only when nothing has moved for 30 s,
// or after an hour.
inline constexpr Net::HttpStall SYNC_TRANSFER_STALL {
    .bytes_per_second = 1, .time = std::chrono::seconds(30), .ceiling = std::chrono::hours(1)
};

struct SyncEnv {
    std::shared_ptr<SyncKeyStore> keys;
    // Its `body_limit` defaults to SYNC_MAX_ANSWER_BYTES: a larger answer fails the fetch; its `stall` to
    // SYNC_TRANSFER_STALL.
    CloudApiSettings cloud { .body_limit = SYNC_MAX_ANSWER_BYTES, .stall = SYNC_TRANSFER_STALL };
    // The signed-in session; none when signed out.
    std::function<std::optional<SyncSession>()> session;
    // The key derivation of an unlock. Default: the production cost (32 MiB, about 150 ms); tests may lower it.
    ScryptParameters kdf {};
    // The active scope's database file and the guest scope's, for the adoption of guest accounts.
    std::function<Result<std::string>()> account_db_path;
    std::function<Result<std::filesystem::path>()> guest_db_path;
    std::shared_ptr<DbHandle> db;
    std::shared_ptr<SyncDirtyFlag> dirty;
    // Unix milliseconds.
    std::function<std::int64_t()> now_ms;
    // Sends an event to every window; a failure is its text.
    std::function<Result<void>(std::string_view event, Json const& payload)> emit;
    // One line of the sync log.
    std::function<void(std::string_view line)> log;
    // One line to standard error (the unreadable-key report).
    std::function<void(std::string_view line)> error_line;
};

// The process-wide flag (common/SyncDirty.h) behind the interface.
std::shared_ptr<SyncDirtyFlag> sync_process_dirty_flag();

// The credential store, the process's dirty flag, the system clock, the application's windows, mail-sync.log and
// the signed-in session.
SyncEnv sync_env_for_app(App& app, std::shared_ptr<DbHandle> db, CloudApiSettings cloud = {});

// The record the cloud service keeps for an account.
struct RemoteConfig {
    std::string salt;
    std::string wrapped_key;
    std::string payload;
    std::int64_t version { 0 };
};

// `salt` and `wrappedKey` required strings, `payload` (or "blob") an optional string, `version` an optional i64.
std::optional<RemoteConfig> remote_config_from_json(Json const& value);
// The answer body of a GET: its "config" object read as above; anything else is none.
std::optional<RemoteConfig> remote_config_from_answer(Json const& body);

inline constexpr char const* SYNC_CONFIG_PATH = "/api/mail-config";
inline constexpr char const* SYNC_STATUS_EVENT = "mail-sync://status";

// None when the service holds nothing usable (404, a malformed record); `sync.fetch` for a transport failure or
// another status.
ErrorOr<std::optional<RemoteConfig>> sync_fetch_remote(SyncEnv const& env, std::string_view token);

enum class PutOutcome { Stored, VersionClash };
// `ifVersion` is the version the upload is based on (0 when the cloud had none). `sync.put` for a transport failure
// or a status other than 200 and 409.
ErrorOr<PutOutcome> sync_put_remote(SyncEnv const& env, std::string_view token, std::string_view salt,
    std::string_view wrapped_key, std::string_view blob, std::int64_t if_version);

struct SyncStatus {
    bool ok { false };
    std::int64_t at { 0 };
    std::string error;
};
// {ok, at, error} to every window.
Result<void> sync_emit_status(SyncEnv const& env, SyncStatus const& status);
// Stamps the time; a failed emit is logged and otherwise ignored. `error` is dropped when `ok`.
void sync_notify_status(SyncEnv const& env, bool ok, std::string_view error);
void sync_notify_failure(SyncEnv const& env, std::string error);
void sync_log(SyncEnv const& env, std::string_view line);

} // namespace Quill
