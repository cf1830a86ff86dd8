#pragma once

// Mail work the user asks for one message or one account at a time: onboarding an account and fetching a body.

#include "common/Error.h"
#include "lib/CommandRegistry.h"
#include "mail/imap/ImapConnection.h"
#include "mail/imap/ImapSession.h"
#include "storage/Database.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Quill {

// Logs in, selects the folder, logs out and writes the account's folder row with the server's UIDVALIDITY (an
// existing row stays as it is); answers that UIDVALIDITY. Blocks on the network.
ErrorOr<std::int64_t> mail_account_onboard_imap(
    DbHandle const& handle, std::string_view connector_id, Imap::ImapConnectOptions const& options);

// Fetches the whole message of a stored item from its own folder without setting \Seen, decodes it and stores its
// text and HTML; answers the text. A message of an older UIDVALIDITY generation than the server's is refused
// ("mail.fetch.generation") before anything is fetched: its UID may now name another message. Blocks on the network.
ErrorOr<std::string> mail_fetch_body_imap(
    DbHandle const& handle, std::string_view connector_id, std::int64_t item_id, Imap::ImapConnectOptions options);

// Fetches the raw message of a stored Gmail item through its local UID's Gmail id, decodes it and stores its text
// and HTML; answers the text. "mail.noSourceCoords" when the item is no message of the account, "mail.gmailNoId"
// when its UID has no Gmail id. Blocks on the network.
ErrorOr<std::string> mail_fetch_body_gmail_task(
    DbHandle const& handle, std::string_view connector_id, std::int64_t item_id);

// "mail.fetch.generation": the stored message belongs to an older UIDVALIDITY generation than the server's. The one
// text of the body fetch, the AI command's fetch and the read-state pushes.
Error older_generation_error();

// Connects to a stored message's folder; refused with older_generation_error when the server's UIDVALIDITY is not
// the stored one. The one check of the body fetch and the read-state pushes.
ErrorOr<std::unique_ptr<Imap::ImapSource>> imap_open_generation(
    Imap::ImapConnectOptions options, std::string const& mailbox, std::int64_t uid_validity);

// mail_account_onboard and mail_fetch_body.
void register_mail_on_demand_commands(CommandRegistry& registry);

} // namespace Quill
