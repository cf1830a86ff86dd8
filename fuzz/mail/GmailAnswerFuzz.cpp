// Gmail's answers are outside input: a list page and a raw message (with its internalDate and labelIds, and the
// message inside it) must read to a value or a failure text, never a crash.
#include "common/Json.h"
#include "mail/gmail/GmailSource.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill::Gmail;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto answer = Quill::parse_json_strict(bytes, { .refuse_duplicate_keys = false });
    if (!answer)
        return 0;
    (void)gmail_read_list_page(*answer);
    if (auto message = gmail_read_raw_message(*answer))
        (void)gmail_header_from_raw(*message, 1, 0);
    return 0;
}
