#pragma once

// A logged-in session on one selected folder, the explanation of a refused login, and the few UID commands the
// mail sync needs.

#include "common/Error.h"
#include "mail/MailSource.h"
#include "mail/imap/ImapConnection.h"

#include <memory>
#include <string>
#include <string_view>

namespace Quill::Imap {

// A value in double quotes with backslash and quote escaped; CR or LF refused before anything is sent.
Result<std::string> imap_quote(std::string_view value);

// A folder name as IMAP spells it on the wire: modified UTF-7 (printable ASCII as itself, "&" as "&-", any other run
// of characters as "&", its UTF-16 in base64 with "," for "/" and no padding, then "-"). Only ill-formed UTF-8
// cannot be written so; it is refused with the offset of the first bad byte.
Result<std::string> imap_mailbox_name(std::string_view name);

bool is_gmail_address(std::string_view login);

struct LoginHint {
    std::string key; // "hint.invalid_other", ...
    std::string detail;
};

// Classifies the failure text E of a refused LOGIN. `refused` is true for a tagged NO or BAD reply.
LoginHint login_failure_hint(std::string_view failure, bool refused, std::string_view username);

// The coded mail.login failure for host, port, username and E.
Error login_failure(ImapConnectOptions const& options, std::string_view failure, bool refused);

class ImapSource final : public MailSource {
public:
    ImapSource(std::unique_ptr<ImapClient> client, std::string mailbox, Deadline deadline, std::uint32_t uid_validity,
        std::optional<std::uint32_t> uid_next, std::uint32_t exists_count);
    ~ImapSource() override;

    void drop() override;
    std::uint32_t uid_validity() const override { return m_uid_validity; }
    std::optional<std::uint32_t> uid_next() const override { return m_uid_next; }
    ErrorOr<std::vector<std::int64_t>> list_uids() override;
    ErrorOr<std::optional<MailHeader>> fetch_headers(std::int64_t uid) override;
    void prefetch_headers(std::int64_t uid) override;
    // One "UID FETCH" of the whole batch.
    std::vector<ErrorOr<std::optional<MailHeader>>> fetch_header_batch(std::span<std::int64_t const> uids) override;
    void prefetch_header_batch(std::span<std::int64_t const> uids) override;

    ErrorOr<void> set_seen(std::int64_t uid, bool seen);
    // Sends LOGOUT; failures ignored, the session stays until dropped. Its reply is awaited for the options'
    // logout_timeout at most.
    void logout();

    // What a lost connection may be opened again with, within the same budget (imap_connect_login keeps it); its
    // logout_timeout bounds LOGOUT.
    void allow_reopen(ImapConnectOptions options)
    {
        m_logout_timeout = options.logout_timeout;
        m_reopen = std::move(options);
    }

    std::uint32_t exists_count() const { return m_exists_count; }
    std::string const& mailbox() const { return m_mailbox; }
    Deadline deadline() const { return m_deadline; }
    ImapClient& client() { return *m_client; }

private:
    // A new session on the same folder in place of a lost one; refused past the deadline, without allow_reopen, or
    // when the folder's UIDVALIDITY is no longer this session's.
    ErrorOr<void> reopen();

    std::unique_ptr<ImapClient> m_client;
    std::optional<ImapConnectOptions> m_reopen;
    Milliseconds m_logout_timeout { ImapConnectOptions {}.logout_timeout };
    std::string m_mailbox;
    Deadline m_deadline;
    std::uint32_t m_uid_validity { 0 };
    std::optional<std::uint32_t> m_uid_next;
    std::uint32_t m_exists_count { 0 };
    bool m_dropped { false };
    // The header fetch sent ahead by `prefetch_headers`: its UID and its tag, or why it could not be sent.
    struct HeaderFetch {
        std::int64_t uid { 0 };
        ErrorOr<std::string> tag;
    };
    std::optional<HeaderFetch> m_header_fetch;
    struct BatchFetch {
        std::vector<std::int64_t> uids;
        ErrorOr<Result<std::string>> tag;
    };
    std::optional<BatchFetch> m_batch_fetch;
};

// Connect, LOGIN and SELECT with UIDVALIDITY required.
ErrorOr<std::unique_ptr<ImapSource>> imap_connect_login(ImapConnectOptions const& options);

ErrorOr<std::vector<std::int64_t>> imap_list_uids(ImapSource& source);
ErrorOr<std::optional<MailHeader>> imap_fetch_headers(ImapSource& source, std::int64_t uid);
// The two halves of `imap_fetch_headers`: "UID FETCH" of one UID's header items sent (the deadline checked first),
// then its reply read.
ErrorOr<std::string> send_header_fetch(ImapSource& source, std::int64_t uid);
ErrorOr<std::optional<MailHeader>> receive_header_fetch(ImapSource& source, std::int64_t uid, std::string_view tag);
ErrorOr<void> imap_set_seen(ImapSource& source, std::int64_t uid, bool seen);
void imap_logout(ImapSource& source);
// LOGOUT (failures ignored), then the connection closed and the source freed.
void imap_source_drop(std::unique_ptr<ImapSource> source);

// "UID FETCH <set> <items>": the FETCH responses of the asked UIDs (others are kept aside). An empty set sends
// nothing; a set with white space is refused before sending.
Result<std::vector<Response>> imap_uid_fetch(ImapClient& client, std::string_view uid_set, std::string_view items);
// "UID STORE <set> <item>": the FETCH responses of the asked UIDs.
Result<std::vector<Response>> imap_uid_store(ImapClient& client, std::string_view uid_set, std::string_view item);

// A UID set for ascending UIDs, runs written as ranges: { 1, 2, 3, 7 } is "1:3,7".
std::string uid_set_of(std::span<std::int64_t const> uids);

// Whether a UID lies in a set such as "1,4:7,9:*".
bool uid_set_contains(std::string_view uid_set, std::uint32_t uid);

// Fills a header record from one FETCH response's items; `now` when neither date reads.
std::optional<MailHeader> header_from_fetch(Response const& response, std::int64_t uid, std::int64_t now);

} // namespace Quill::Imap
