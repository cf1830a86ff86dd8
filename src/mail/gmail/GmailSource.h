#pragma once

// A Gmail label read through the REST interface as a mail source. Gmail names messages by string ids; the folder
// scan wants IMAP's increasing integer UIDs within one UIDVALIDITY generation, so every message of an account gets a
// local UID (table mail_gmail_uid) the first time it is listed, numbered so that a larger UID is a newer message,
// and keeps it.

#include "common/Error.h"
#include "common/Json.h"
#include "common/Result.h"
#include "mail/MailSource.h"
#include "mail/gmail/GmailAuth.h"
#include "storage/Database.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill::Gmail {

// The listing's bounds: a label that needs more fails rather than being mirrored in part, because the scan would
// take every unlisted message for deleted.
inline constexpr int GMAIL_PAGE_SIZE = 500;
inline constexpr int GMAIL_MAX_PAGES = 40;
inline constexpr std::size_t GMAIL_MAX_IDS = 20'000;
// The most a Gmail answer may build when read (see JSON_ITEMS_PER_VALUE): far above a page of GMAIL_PAGE_SIZE ids.
inline constexpr std::uint64_t GMAIL_BUILD_ITEMS = 1u << 20;

// Every Gmail folder lives in this one generation.
inline constexpr std::uint32_t GMAIL_UID_VALIDITY = 1;

struct GmailRawMessage {
    std::string raw; // the whole RFC 822 message
    std::vector<std::string> label_ids;
    std::string snippet;
    std::int64_t internal_date { 0 }; // Unix ms, 0 when unknown
    std::int64_t size_estimate { 0 };
};

struct HttpAnswer {
    std::uint16_t status { 0 };
    std::string body;
};

// One GET with the session's bearer token (a local host directly, otherwise through the proxy with one direct
// retry).
ErrorOr<HttpAnswer> gmail_http_send(GmailSession& session, std::string_view url);

// The authorised GET: a 401 refreshes the access token exactly once (the new credentials are stored before they are
// used) and sends again; any status but 200 fails with a hint. `label` names the request in failure texts.
ErrorOr<Json> gmail_api_get(GmailSession& session, std::string_view url, std::string_view label);
// The same GET answering the text of the 200 answer, unread.
ErrorOr<std::string> gmail_api_get_text(GmailSession& session, std::string_view url, std::string_view label);

// The list URL of one page.
std::string gmail_list_url(std::string_view api_base, std::string_view label, std::optional<std::string> const& token);

struct GmailListPage {
    std::vector<std::string> ids; // elements without a string "id" skipped
    std::optional<std::string> next_page_token; // only a non-empty string
};
// One answer of the list request; never fails (a missing or odd "messages" lists nothing).
GmailListPage gmail_read_list_page(Json const& answer);
// The same page from the answer's text as parse_json_strict reads it (a repeated key: the last one wins); text that
// does not read fails with parse_json_strict's failure text.
Result<GmailListPage> gmail_read_list_page_text(std::string_view text);

// All message ids of a label, newest first, within the listing's bounds.
ErrorOr<std::vector<std::string>> gmail_list_ids(GmailSession& session, std::string_view label);

struct GmailUidMap {
    std::vector<std::pair<std::int64_t, std::string>> id_of_uid; // every pair of the account, ascending by UID
    std::vector<std::int64_t> uids; // those of the listed ids, ascending
    std::int64_t next_uid { 1 };
};

// Gives every listed id without a UID the next one, from the end of the (newest-first) listing, in one transaction.
ErrorOr<GmailUidMap> gmail_uid_assign(
    DbHandle const& handle, std::string_view connector_id, std::vector<std::string> const& listed);

// `internalDate` as Gmail sends it (a decimal text or an integer); 0 for anything else.
std::int64_t gmail_internal_date(Json const& value);

// The answer of the raw fetch.
ErrorOr<GmailRawMessage> gmail_read_raw_message(Json const& answer);

ErrorOr<GmailRawMessage> gmail_fetch_raw(GmailSession& session, std::string_view message_id);

// The header record of a fetched message: fields from its header block as IMAP fills them, seen and flagged from
// its labels, the date from internalDate before the Date header, `now` when neither reads.
MailHeader gmail_header_from_raw(GmailRawMessage const& message, std::int64_t uid, std::int64_t now);

class GmailSource final : public MailSource {
public:
    GmailSource(GmailSession session, GmailUidMap map);

    void drop() override;
    std::uint32_t uid_validity() const override { return GMAIL_UID_VALIDITY; }
    std::optional<std::uint32_t> uid_next() const override;
    ErrorOr<std::vector<std::int64_t>> list_uids() override { return m_map.uids; }
    ErrorOr<std::optional<MailHeader>> fetch_headers(std::int64_t uid) override;

    GmailSession& session() { return m_session; }
    // The Gmail id of a local UID of the account.
    std::optional<std::string> message_id_of(std::int64_t uid) const;
    std::int64_t next_uid() const { return m_map.next_uid; }

private:
    GmailSession m_session;
    GmailUidMap m_map;
};

// Opens a label of a Gmail account for a scan: the whole listing first, then the UID assignment; no database work
// before the listing is complete.
ErrorOr<std::unique_ptr<GmailSource>> gmail_list_messages(
    DbHandle const& handle, std::string_view connector_id, std::string_view label);

} // namespace Quill::Gmail
