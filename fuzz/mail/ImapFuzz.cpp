// What an IMAP server or a proxy sends is outside input: the response reader and the two tunnel reply readers must
// end every byte string in a value or a failure text, never a crash, a hang or an allocation of an announced size.
#include "mail/imap/ImapConnection.h"
#include "mail/imap/ImapResponse.h"
#include "mail/imap/ImapSession.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Replays the fuzz bytes as what the peer answers; writes are swallowed.
class ReplayStream final : public Quill::Imap::Stream {
public:
    explicit ReplayStream(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    Quill::Result<std::size_t> read_some(char* buffer, std::size_t size) override
    {
        std::size_t take = std::min(size, m_bytes.size());
        std::memcpy(buffer, m_bytes.data(), take);
        m_bytes.remove_prefix(take);
        return take;
    }
    Quill::Result<void> write_all(std::string_view) override { return {}; }

private:
    std::string_view m_bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill::Imap;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    for (auto const& response : read_all_responses(bytes)) {
        if (!response)
            continue;
        (void)capability_list(*response);
        (void)fetch_uid(*response);
        (void)header_from_fetch(*response, 1, 0);
    }
    // The wire form, literals in place, as the greeting and the tests parse it.
    if (auto whole = parse_response(bytes))
        (void)fetch_uid(*whole);
    ReplayStream socks(bytes);
    (void)socks5_tunnel(socks, "imap.example.com", 993);
    ReplayStream http(bytes);
    (void)http_connect_tunnel(http, "imap.example.com", 993);
    return 0;
}
