#pragma once

#include "ai/Tasks.h"
#include "common/Json.h"
#include "storage/Database.h"
#include "storage/DbError.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The AI digest of the unread mail of the last week: scored and ranked by the active AI service, kept in one row
// with a fingerprint of the mail it was made from, so that an unchanged mail set is answered without a model call.

inline constexpr std::int64_t DIGEST_WINDOW_MS = 604'800'000;
inline constexpr std::int64_t DIGEST_MAX_ROWS = 40;
inline constexpr std::size_t DIGEST_TITLE_CHARS = 160;
inline constexpr std::size_t DIGEST_SNIPPET_CHARS = 240;
inline constexpr std::int64_t DIGEST_IMPORTANT_ABOVE = 64;

// One selected unread message.
struct DigestRow {
    std::string id; // its uid, or its item id as text
    std::int64_t item_id { 0 };
    std::string title;
    std::string sender; // empty when the message has none
    std::string snippet;
    std::int64_t occurred_at { 0 };
    bool is_read { false };
    std::string mailbox; // the account label
};

struct MailDigestItem {
    std::string id;
    std::int64_t item_id { 0 };
    std::string subject;
    std::string from;
    std::string mailbox;
    std::string label;
    std::int64_t importance { 0 };
    std::string reason;
    std::int64_t occurred_at { 0 };
};

// The answer of `mail_digest`.
struct MailDigest {
    bool available { false };
    std::optional<std::string> reason;
    std::string headline;
    std::int64_t generated_at { 0 };
    bool stale { false };
    std::vector<MailDigestItem> items;
};

// Keys in the interface's order; `total`, `important` and each item's `tone` are derived from the items.
void to_json(Json& json, MailDigest const& digest);

// The kept row of `mail_digest`.
struct StoredDigest {
    std::string fingerprint;
    std::string lang;
    std::string payload;
    std::int64_t created_at { 0 };
};

// One accepted element of the model's `items`: a 1-based index into the rows sent.
struct DigestReplyEntry {
    std::size_t index { 0 };
    std::int64_t score { 50 };
    std::string label;
    std::string why;
};

struct DigestReply {
    std::string headline;
    std::vector<DigestReplyEntry> entries;
};

// "hot" above 84, "warm" above 64, "normal" above 44, else "cool".
std::string_view digest_tone(std::int64_t importance);

// The digest task of the interface language: "mail.digest.en" or "mail.digest". Neither is in the task list.
AiTask const& mail_digest_task(bool english);

// English when `lang`, lower-cased, is at least two bytes and begins with "en".
bool digest_lang_is_english(std::string_view lang);

// "<16 hex digits of FNV-1a 64>:<row count>" over the sorted account ids and the ids, times and read state of the
// rows in query order.
std::string digest_fingerprint(std::span<std::string const> sorted_accounts, std::span<DigestRow const> rows);

// The unread current messages of the chosen accounts within DIGEST_WINDOW_MS before `now`, newest first, at most
// DIGEST_MAX_ROWS; their texts cut to the store's bounds.
DbResult<std::vector<DigestRow>> select_digest_rows(
    Connection const& connection, std::span<std::string const> accounts, std::int64_t now);

// The numbered blocks the model reads, one per row.
std::string digest_model_input(std::span<DigestRow const> rows, bool english);

// The object between the reply's first "{" and its last "}", read by the entry rules; nothing when there is no such
// object. Entries pointing outside 1..row_count are dropped, so the result may hold none.
std::optional<DigestReply> read_digest_reply(std::string_view reply, std::size_t row_count);

// Stable order: importance descending, then newest first.
void sort_digest_items(std::vector<MailDigestItem>& items);

// The stored form of a result (no tones, no counts).
std::string digest_payload_json(MailDigest const& digest);

// A kept result as an answer dated by the row, or nothing when its payload is damaged.
std::optional<MailDigest> load_digest_payload(StoredDigest const& row, bool stale);

// The kept result marked stale, else the "model unavailable" answer.
MailDigest digest_fallback(std::optional<StoredDigest> const& row, bool english);

// Fills item ids below 1 by looking the entries' ids up as item uids; any failure leaves them as they are.
void backfill_digest_item_ids(DbHandle const& handle, std::vector<MailDigestItem>& items);

// Replaces the kept row; a failure is ignored (the fresh answer stands without it).
void store_digest(DbHandle const& handle, std::string_view fingerprint, std::string_view lang, std::string_view payload,
    std::int64_t now);

// The whole digest request, blocking (selection, cache, model call, storing). `now` is the current time in Unix
// milliseconds: the window's end and the fresh result's time.
DbResult<MailDigest> mail_digest_run(
    DbHandle const& handle, std::string_view lang, bool force, std::span<std::string const> accounts, std::int64_t now);

} // namespace Quill
