#pragma once

// One account's sync: the folder lock, the scan, then the release of bodies outside the account's window.

#include "mail/Account.h"
#include "mail/FolderScan.h"

#include <cstdint>
#include <string_view>

namespace Quill {

inline constexpr std::int64_t DEFAULT_UNCONFIRMED_LIMIT = 3;

// Fails at once with "mail.sync.busy" while another sync of the folder runs in this process; otherwise scans the
// account's folder and, after a scan that answered a report, releases the bodies outside the window. Failures carry
// the underlying error's display text (a UI error string when it was coded).
ErrorOr<FolderScanReport> mail_sync_account(DbHandle const& handle, MailState& state, std::string_view connector_id,
    std::int64_t unconfirmed_limit, ScanOptions const& options = {});

// The connection settings of an IMAP account with the durations every mail operation uses: 15 s connect, 60 s read,
// 30 s write and a 600 s budget for the whole session.
Imap::ImapConnectOptions account_imap_options(AccountCredentials credentials);

// The failure text of a sync refused because the folder is already syncing.
std::string mail_sync_busy_text();

} // namespace Quill
