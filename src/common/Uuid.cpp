/*
 * Draws sixteen random bytes, stamps the version and variant bits into them and formats them as
 * hyphenated hex.
 */
#include "common/Uuid.h"

#include "common/Crypto.h"

#include <array>
#include <cstdlib>
#include <fmt/format.h>

namespace Quill {

std::string uuid_v4()
{
    std::array<unsigned char, 16> bytes {};
    if (!random_bytes(bytes.data(), bytes.size()))
        std::abort(); // no entropy source means no safe identifiers at all
    // Bytes 6 and 8 keep their remaining bits random: 0xFF becomes 0x4F and 0xBF.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    auto hex = hex_lower(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
        hex.substr(20, 12));
}

}
