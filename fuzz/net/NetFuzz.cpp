// Texts from outside that the network and account code reads: URLs judged for the proxy, the stored session,
// the IP services' answers.
#include "accounts/Session.h"
#include "geo/CountryDetection.h"
#include "net/HttpClientPair.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)Quill::Net::is_local_host(text);
    if (auto session = Quill::parse_stored_session(text)) {
        // What was read must be written back and read again unchanged.
        auto again = Quill::parse_stored_session(Quill::json_pretty(Quill::stored_session_to_json(*session)));
        if (!again || again->token != session->token || again->user.id != session->user.id
            || again->synced_at != session->synced_at)
            std::abort();
    }
    if (auto code = Quill::country_code_from_body(text)) {
        if (code->size() != 2 || (*code)[0] < 'A' || (*code)[0] > 'Z' || (*code)[1] < 'A' || (*code)[1] > 'Z')
            std::abort();
    }
    return 0;
}
