// Page data handed over inline: base64 without padding in either alphabet.
#include "common/Crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Quill;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    // Both decoders are strict: whatever they accept is the one canonical encoding of what they answer.
    if (auto decoded = base64url_decode(text, false); decoded && base64url_encode_unpadded(*decoded) != text)
        std::abort();
    if (auto decoded = base64_decode_unpadded(text)) {
        auto encoded = base64_encode(*decoded);
        while (!encoded.empty() && encoded.back() == '=')
            encoded.pop_back();
        if (encoded != text)
            std::abort();
    }
    return 0;
}
