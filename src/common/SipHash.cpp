#include "common/SipHash.h"

#include <bit>

namespace Quill {

namespace {

struct SipState {
    std::uint64_t v0 { 0x736f6d6570736575ULL };
    std::uint64_t v1 { 0x646f72616e646f6dULL };
    std::uint64_t v2 { 0x6c7967656e657261ULL };
    std::uint64_t v3 { 0x7465646279746573ULL };

    void round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t block)
    {
        v3 ^= block;
        round();
        v0 ^= block;
    }
};

std::uint64_t load_le(unsigned char const* bytes, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

} // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes)
{
    // With a zero key the initial state is the four constants unchanged.
    SipState state;
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t offset = 0; offset < whole; offset += 8)
        state.absorb(load_le(data + offset, 8));
    std::uint64_t last = load_le(data + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56);
    state.absorb(last);
    state.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

} // namespace Quill
