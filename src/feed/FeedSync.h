#pragma once

// Synchronising subscriptions on demand: read the address and validators, close the database, fetch
// conditionally, parse, then store and record the outcome on new connections. No connection stays open across
// the network wait.

#include "common/Json.h"
#include "common/System.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct FeedSyncResult {
    std::string id;
    bool ok { false };
    bool not_modified { false };
    std::uint64_t inserted { 0 };
    std::uint64_t skipped { 0 };
    std::uint64_t updated { 0 };
    std::optional<std::uint16_t> http_status {};
    std::optional<std::string> error {};
};

struct FeedSyncOptions {
    // The whole time one request may take (each redirect hop and route gets all of it). Default 30 s.
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    // The time stamps of stored entries and bookkeeping. Default: the wall clock.
    std::function<std::int64_t()> clock { now_ms };
};

// Keys id, ok, notModified, inserted, skipped, updated, httpStatus, error.
Json feed_sync_result_json(FeedSyncResult const& result);

// One subscription, enabled or not. The handle's path is read once: every connection of this sync opens that
// file, so a scope switch during the fetch cannot send its writes into another account's database. A fetch or
// parse failure is recorded on the subscription and then returned.
DbResult<FeedSyncResult> feed_sync_one(
    DbHandle const& handle, std::string_view connector_id, FeedSyncOptions const& options = {});

// Every enabled subscription, one after another; a failure becomes a result with `ok` false.
DbResult<std::vector<FeedSyncResult>> feed_sync_all(DbHandle const& handle, FeedSyncOptions const& options = {});

} // namespace Quill
