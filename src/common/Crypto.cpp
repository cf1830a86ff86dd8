#include "common/Crypto.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace Quill {

Sha256Digest sha256(std::string_view bytes)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string hex_lower(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

std::expected<std::string, int> sha256_hex_of_fd(int fd)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(ENOMEM);
    std::vector<unsigned char> buffer(65536);
    while (true) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

static constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes)
{
    // Written by index into a buffer of the final size: the cloud snapshot is tens of megabytes.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    auto* target = out.data();
    std::size_t i = 0;
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t chunk = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        target[0] = base64_alphabet[(chunk >> 18) & 63];
        target[1] = base64_alphabet[(chunk >> 12) & 63];
        target[2] = base64_alphabet[(chunk >> 6) & 63];
        target[3] = base64_alphabet[chunk & 63];
        target += 4;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t chunk = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    target[0] = base64_alphabet[(chunk >> 18) & 63];
    target[1] = base64_alphabet[(chunk >> 12) & 63];
    target[2] = rest == 2 ? base64_alphabet[(chunk >> 6) & 63] : '=';
    target[3] = '=';
    return out;
}

static int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

Result<std::string> base64_decode_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return fail("base64: length is not a multiple of 4");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return fail("base64: data after padding");
            values[j] = base64_value(c);
            if (values[j] < 0)
                return fail(fmt::format("base64: invalid character at {}", i + j));
        }
        if (padding == 1 && text[i + 3] != '=')
            return fail("base64: misplaced padding");
        std::uint32_t chunk = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out += static_cast<char>((chunk >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((chunk >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(chunk & 0xFF);
        if ((padding == 1 && (chunk & 0xFF) != 0) || (padding == 2 && (chunk & 0xFFFF) != 0))
            return fail("base64: non-canonical trailing bits");
    }
    return out;
}

std::string base64url_encode_unpadded(std::string_view bytes)
{
    auto text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

namespace {

// Pads a text of the standard alphabet that carries no "=" and decodes it strictly.
Result<std::string> decode_unpadded_standard(std::string standard)
{
    if (standard.size() % 4 == 1)
        return fail("base64: invalid length");
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64_decode_strict(standard);
}

} // namespace

Result<std::string> base64url_decode(std::string_view text, bool padded)
{
    std::string standard;
    standard.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' || c == '/' || (c == '=' && !padded))
            return fail(fmt::format("base64: invalid character at {}", i));
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    if (!padded)
        return decode_unpadded_standard(std::move(standard));
    return base64_decode_strict(standard);
}

Result<std::string> base64_decode_unpadded(std::string_view text)
{
    if (auto padding = text.find('='); padding != std::string_view::npos)
        return fail(fmt::format("base64: invalid character at {}", padding));
    return decode_unpadded_standard(std::string(text));
}

std::uint64_t fnv1a_64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

Result<void> random_bytes(void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(fmt::format("getrandom: {}", std::strerror(errno)));
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace Quill
