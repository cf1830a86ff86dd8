// Raw messages come from any mail server and any sender: the decoder must never crash, hang or emit invalid UTF-8.
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "mail/HeaderFields.h"
#include "mail/Mime.h"

#include <cstddef>
#include <cstdint>

namespace {

void require_utf8(std::string_view text)
{
    if (!Quill::is_valid_utf8(text))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);

    MimeLimitsHit limits;
    require_utf8(mime_text_body(bytes, &limits));
    if (auto html = mime_html_part(bytes, &limits))
        require_utf8(*html);

    auto entity = mime_split_headers(bytes);
    for (auto const& header : entity.headers) {
        require_utf8(header.name);
        require_utf8(header.value);
        require_utf8(mime_decode_encoded_words(header.bytes));
        auto decoded = mime_decode_encoded_words(header.value);
        require_utf8(decoded);
        if (auto address = sender_address(decoded))
            require_utf8(*address);
        (void)normalize_message_id(decoded);
        (void)parse_rfc2822_date_ms(decoded);
        (void)parse_internal_date_ms(decoded);
    }
    auto content_type = mime_header_get(entity.headers, "content-type").value_or("text/plain");
    require_utf8(
        mime_decode_charset(mime_decode_transfer(entity.body, "quoted-printable"), mime_charset(content_type)));
    (void)mime_decode_transfer(entity.body, "base64");
    require_utf8(html_to_text(bytes));
    require_utf8(truncate_chars_ellipsis(bytes, 40));
    return 0;
}
