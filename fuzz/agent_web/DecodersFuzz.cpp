// The two decoders that read engine links: unpadded base64url (a decoded text encodes back to the input) and the
// form value decoder (always valid UTF-8).
#include "common/Crypto.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto decoded = Quill::base64url_decode(text, false)) {
        if (Quill::base64url_encode_unpadded(*decoded) != text)
            std::abort();
    }
    if (!Quill::is_valid_utf8(Quill::form_urldecode_value(text)))
        std::abort();
    return 0;
}
