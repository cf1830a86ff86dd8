// Gmail's answers are outside input: a list page and a raw message (with its internalDate and labelIds, and the
// message inside it) must read to a value or a failure text, never a crash; a list page read from its text is the
// page read from the value.
#include "common/Json.h"
#include "mail/gmail/GmailSource.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill::Gmail;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto answer = Quill::parse_json_strict(bytes, { .refuse_duplicate_keys = false });
    // The list page read from the text must be the one read from the value, and fail where the value does not read.
    auto page = gmail_read_list_page_text(bytes);
    if (!answer) {
        if (page || page.error() != answer.error())
            std::abort();
        return 0;
    }
    auto from_value = gmail_read_list_page(*answer);
    if (!page || page->ids != from_value.ids || page->next_page_token != from_value.next_page_token)
        std::abort();
    if (auto message = gmail_read_raw_message(*answer))
        (void)gmail_header_from_raw(*message, 1, 0);
    return 0;
}
