// A loopback listener accepts any local client: whatever bytes arrive as the browser's request end in one of the
// three outcomes, never a crash.
#include "mail/gmail/GmailSignIn.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    if (bytes.size() > Quill::Gmail::OAUTH_REQUEST_LIMIT)
        bytes = bytes.substr(0, Quill::Gmail::OAUTH_REQUEST_LIMIT);
    auto outcome = Quill::Gmail::read_redirect_request(bytes, "0f8fad5b-d9cb-469f-a165-70867728950e");
    (void)Quill::Gmail::oauth_redirect_page(outcome.page);
    return 0;
}
