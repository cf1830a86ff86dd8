#pragma once

#include <cstdint>
#include <string_view>

namespace Quill {

// SipHash-1-3 (one compression round per block, three finalisation rounds) with both 64-bit key halves zero.
// Stable across runs and builds, so it can name files that outlive the process.
std::uint64_t siphash13_zero_key(std::string_view bytes);

} // namespace Quill
