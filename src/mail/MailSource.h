#pragma once

#include "common/Error.h"
#include "mail/MailHeader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Quill {

// How the folder scan reads one mail folder without knowing whether it is IMAP or Gmail.
class MailSource {
public:
    virtual ~MailSource() = default;
    // Ends the source's session (IMAP: LOGOUT, failures ignored, then the connection is closed).
    virtual void drop() = 0;
    virtual std::uint32_t uid_validity() const = 0;
    virtual std::optional<std::uint32_t> uid_next() const = 0;
    // Every UID of the folder, ascending.
    virtual ErrorOr<std::vector<std::int64_t>> list_uids() = 0;
    // One message's headers; nothing when the server returned no such message.
    virtual ErrorOr<std::optional<MailHeader>> fetch_headers(std::int64_t uid) = 0;
    // Starts fetching `uid`'s headers, so the server works on them while the caller stores the previous message;
    // the next `fetch_headers(uid)` collects the answer, failures included. At most one fetch is sent ahead; a
    // source that cannot send ahead ignores this.
    virtual void prefetch_headers(std::int64_t) { }

    // The headers of several UIDs, one answer per asked UID in the asked order, as `fetch_headers` answers each.
    // A source that can asks for all of them at once; by default they are fetched one at a time, the next one sent
    // ahead while the previous answer is read.
    virtual std::vector<ErrorOr<std::optional<MailHeader>>> fetch_header_batch(std::span<std::int64_t const> uids)
    {
        std::vector<ErrorOr<std::optional<MailHeader>>> answers;
        answers.reserve(uids.size());
        for (std::size_t i = 0; i < uids.size(); ++i) {
            answers.push_back(fetch_headers(uids[i]));
            if (i + 1 < uids.size())
                prefetch_headers(uids[i + 1]);
        }
        return answers;
    }
    // Starts fetching a batch, so the server works on it while the caller stores the previous one; the next
    // `fetch_header_batch` of the same UIDs collects it. At most one batch is sent ahead; by default nothing is.
    virtual void prefetch_header_batch(std::span<std::int64_t const>) { }
};

} // namespace Quill
