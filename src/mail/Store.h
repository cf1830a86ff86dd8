#pragma once

#include "common/System.h"
#include "mail/MailHeader.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quill {

// Mail rows of the shared item store: one `item` row (kind "mail") and one `mail_message` row per message instance,
// with the full-text index `item_fts` kept by hand in the same transaction (storage/ItemIndex.h). Every writer here
// runs one BEGIN IMMEDIATE transaction per unit of work and leaves nothing behind when it fails.

// Bodies of this many newest messages of an account stay stored; older ones are released.
inline constexpr std::int64_t BODY_WINDOW = 100;
// Characters (scalar values) of a snippet made from a body, before its "…".
inline constexpr std::size_t SNIPPET_CHARS = 120;
// A raw HTML part larger than this is not kept; the readable text still is.
inline constexpr std::size_t BODY_HTML_MAX_BYTES = 1048576;

// What a stored header field may hold, in characters (scalar values); a longer value is cut there when stored, and
// the readers cut rows stored before this bound on reading. No real mail comes near: a subject line is limited to
// 998 bytes by the message format unless folded, and a folded one of 2,000 characters is already absurd; an address
// or a Message-ID of 1,000 characters is beyond any server's limit; To, Cc and References grow with their lists and
// get a few kilobytes. A sender can otherwise fill one field with the 64 MiB the IMAP reply allows.
inline constexpr std::size_t MAIL_TITLE_MAX_CHARS = 2000;
inline constexpr std::size_t MAIL_ADDRESS_MAX_CHARS = 1000;
inline constexpr std::size_t MAIL_ADDRESS_LIST_MAX_CHARS = 8000;
inline constexpr std::size_t MAIL_REFERENCES_MAX_CHARS = 8000;

// The header with every text field cut to the bounds above (subject, snippet, from, to, cc, Message-ID and its
// matching form, In-Reply-To, References).
MailHeader bounded_mail_header(MailHeader header);

// Where one scan attempt stores: the account, the folder, its current UIDVALIDITY and the attempt number.
struct ScanScope {
    std::string connector_id;
    std::string mailbox;
    std::int64_t uid_validity { 0 };
    std::int64_t attempt { 0 };
};

enum class HeaderStoreOutcome {
    Updated, // known coordinates, texts unchanged (flags may have changed)
    UpdatedFtsRewritten, // known coordinates, title, sender or snippet replaced
    Inserted, // a new message
    Rebound, // an instance of the migration's source generation moved to the new coordinates
};

// Stores one fetched header. `migrating` with `source_generation` (the folder's rescan_from_uid_validity) lets a
// message already stored under the old generation be re-bound by its Message-ID instead of stored twice; more than
// one candidate is audited ("weak_dedup_ambiguous") and the message stored as new.
DbResult<HeaderStoreOutcome> mail_store_upsert_header(Connection const& connection, ScanScope const& scope,
    bool migrating, std::int64_t source_generation, MailHeader const& header, std::int64_t now = now_ms());

// Stores one fetched body: the text as given, a snippet made from it when the stored one is empty, and the raw HTML
// when it is at most BODY_HTML_MAX_BYTES.
DbResult<void> mail_store_body(Connection const& connection, std::int64_t item_id, std::string_view text,
    std::optional<std::string_view> html, std::int64_t now = now_ms());

// Drops the stored bodies (text and HTML) of the listed items in one transaction and re-indexes them; answers how
// many held a body. An id without an item fails the whole call.
DbResult<std::int64_t> release_stored_body(
    Connection const& connection, std::span<std::int64_t const> item_ids, std::int64_t now = now_ms());

// Releases every stored body of the account beyond its BODY_WINDOW newest; answers how many.
DbResult<std::int64_t> mail_body_retention(
    Connection const& connection, std::string_view connector_id, std::int64_t now = now_ms());

} // namespace Quill
