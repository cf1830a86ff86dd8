#pragma once

#include "common/Result.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace Quill {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of what an open descriptor has left to read, as `sha256_hex` writes it, fed in 64 KiB reads so a
// file of any size is never held whole; the errno value of a failed read.
std::expected<std::string, int> sha256_hex_of_fd(int fd);
std::string hex_lower(std::string_view bytes);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding required, no white space, no stray characters, canonical trailing bits.
Result<std::string> base64_decode_strict(std::string_view text);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding.
std::string base64url_encode_unpadded(std::string_view bytes);
// The URL-safe alphabet, strict as above: `padded` requires canonical "=" padding, otherwise any "=" is refused.
Result<std::string> base64url_decode(std::string_view text, bool padded);
// The standard alphabet without padding, strict as above: any "=" is refused.
Result<std::string> base64_decode_unpadded(std::string_view text);

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// Cryptographically secure random bytes from the operating system.
Result<void> random_bytes(void* buffer, std::size_t length);

} // namespace Quill
