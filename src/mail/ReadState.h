#pragma once

// Read state: the local flag first, then \Seen pushed to the IMAP server over a connection of its own. The push is
// best effort: a failed push is reported beside the local change and never undoes it. Gmail accounts are never
// pushed to. A message is pushed only into the UIDVALIDITY generation it was stored under: after the folder's
// generation changed its UID may name another message on the server.

#include "common/Json.h"
#include "common/System.h"
#include "lib/CommandRegistry.h"
#include "mail/SyncLists.h"
#include "storage/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Rows whose state changed; an item already in the state, or no item, changes nothing.
DbResult<int> item_set_read(Connection const& connection, std::int64_t item_id, bool read, std::int64_t now = now_ms());

// Where the current instance of a message lives; none for a stale or superseded instance or a non-mail item.
DbResult<std::optional<SourceCoords>> mail_current_coords(Connection const& connection, std::int64_t item_id);

struct MarkAllReadReport {
    std::int64_t marked { 0 };
    std::int64_t pushed { 0 };
    std::vector<std::string> errors;
};
Json mark_all_read_report_json(MarkAllReadReport const& report);

// UIDs sent per UID STORE by mark-all-read.
inline constexpr std::size_t STORE_BATCH_UIDS = 200;

// Pushes \Seen for every unread current message (of one account or of all), servers first, then marks them read
// locally. Blocks on the network.
ErrorOr<MarkAllReadReport> mail_mark_all_read_run(DbHandle const& handle, std::optional<std::string> const& target);

// mail_mark_read, mail_set_read and mail_mark_all_read.
void register_mail_read_state_commands(CommandRegistry& registry);

} // namespace Quill
