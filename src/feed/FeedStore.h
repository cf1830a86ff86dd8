#pragma once

// Subscriptions and their entries in the account database. A subscription is a `connector` row of kind 'rss' (its
// address only in config_json's "url") with one `feed_state` row; an entry is an `item` of kind 'feed' with one
// `feed_entry` row and one `item_fts` row. Entries are added and updated by synchronisation and leave only with
// their subscription. Every writer is one IMMEDIATE transaction: a failed call leaves nothing behind.

#include "common/Json.h"
#include "common/System.h"
#include "feed/FeedParse.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::size_t FEED_STORE_BATCH = 50;
inline constexpr std::size_t FEED_SNIPPET_CHARS = 500;
inline constexpr std::size_t FEED_GROUP_CHARS = 40;

inline constexpr char const* FEED_ALREADY_SUBSCRIBED = "这个地址已经订阅过了";
inline constexpr char const* FEED_NEEDS_HTTP = "订阅地址必须以 http:// 或 https:// 开头";
inline constexpr char const* FEED_SUBSCRIPTION_MISSING = "这个订阅不存在（可能已被删除）";
inline constexpr char const* FEED_ENTRY_MISSING = "这条订阅条目不存在";

struct FeedStoreCounts {
    std::uint64_t inserted { 0 };
    std::uint64_t skipped { 0 };
    std::uint64_t updated { 0 };
};

struct FeedSubscriptionRow {
    std::string id;
    std::string title;
    std::string url;
    bool enabled { true };
    std::string group;
    std::optional<std::int64_t> last_sync_at;
    std::optional<std::int64_t> last_success_at;
    std::int64_t consecutive_failures { 0 };
    std::optional<std::string> last_error;
    std::int64_t entry_count { 0 };
    std::int64_t unread_count { 0 };
};

struct FeedEntryRow {
    std::int64_t item_id { 0 };
    std::string title;
    std::optional<std::string> link;
    std::optional<std::string> author;
    std::int64_t published_ms { 0 };
    std::string snippet;
    bool is_read { false };
};

struct FeedEntryDetail {
    std::int64_t item_id { 0 };
    std::string title;
    std::optional<std::string> link;
    std::optional<std::string> author;
    std::int64_t published_ms { 0 };
    std::string body_text;
    bool is_read { false };
};

// Keys in the order the interface reads them; absent values are null.
Json feed_subscription_json(FeedSubscriptionRow const& row);
Json feed_entry_json(FeedEntryRow const& row);
Json feed_entry_detail_json(FeedEntryDetail const& detail);
Json feed_subscriptions_json(std::span<FeedSubscriptionRow const> rows);
Json feed_entries_json(std::span<FeedEntryRow const> rows);

// The 50 newest entries of the batch (equal times keep their batch order): new keys are inserted, stored entries
// whose title, author, snippet, body, link or time differ are rewritten together with their index row.
DbResult<FeedStoreCounts> store_feed_entries(Connection const& connection, std::string_view connector_id,
    std::span<ParsedFeedEntry const> entries, std::int64_t now = now_ms());

// Bookkeeping of one fetch. A success stores the validators (absent ones as NULL), clears the failure count and
// both error texts, and renames the subscription to the feed's title when that is not blank.
DbResult<void> feed_record_success(Connection const& connection, std::string_view connector_id,
    std::optional<std::string> const& etag, std::optional<std::string> const& last_modified, std::uint16_t status,
    std::optional<std::string> const& feed_title, std::int64_t now = now_ms());
DbResult<void> feed_record_failure(Connection const& connection, std::string_view connector_id,
    std::optional<std::uint16_t> status, std::string_view error, std::int64_t now = now_ms());

// A new subscription to the trimmed address, refused when that exact address is already subscribed (checked
// inside the write transaction, so two callers cannot both pass). An empty title names it after the host; without
// a group the subscription is ungrouped.
DbResult<std::string> subscribe_feed_url(Connection const& connection, std::string_view address, std::string_view title,
    std::optional<std::string_view> group, std::int64_t now = now_ms());
// Removes the subscription with its state and entries, and their index rows. False when there was none.
DbResult<bool> remove_feed_subscription(Connection const& connection, std::string_view connector_id);

// White space collapsed to single spaces, controls dropped, at most 40 characters; blank gives "".
std::string normalize_feed_group(std::string_view group);

// Every subscription, newest first, with its entry and unread counts.
DbResult<std::vector<FeedSubscriptionRow>> feed_subscription_rows(Connection const& connection);
std::optional<FeedSubscriptionRow> feed_find_row_by_url(
    std::vector<FeedSubscriptionRow> rows, std::string_view address);

// The address without surrounding blanks, trailing "/", one leading "https://", "http://" or "feed://", in ASCII
// lower case: two addresses with the same key name the same feed.
std::string feed_url_key(std::string_view address);
bool feed_url_same(std::string_view first, std::string_view second);

// Entry lists, newest first. `feed_entries_of` takes every entry when the limit is 0 or below; the recent lists
// give 20 then, and never more than 200.
DbResult<std::vector<FeedEntryRow>> feed_entries_of(
    Connection const& connection, std::string_view connector_id, std::int64_t limit);
DbResult<std::vector<FeedEntryRow>> feed_recent_entries(Connection const& connection, std::int64_t limit);
DbResult<std::vector<FeedEntryRow>> feed_unread_recent_entries(
    Connection const& connection, std::int64_t limit, std::optional<std::string_view> connector_id);
DbResult<FeedEntryDetail> feed_entry_detail(Connection const& connection, std::int64_t item_id);

// The link as an item stores it: an absolute http(s) URL as written, nothing for anything else (a script or data
// link from a hostile feed never reaches the interface).
std::optional<std::string> feed_entry_link(std::optional<std::string> const& link);

} // namespace Quill
