#include "learn/asr/Wave.h"

#include <cstring>

namespace Quill {

namespace {

std::uint32_t u32_at(std::string_view bytes, std::size_t offset)
{
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data() + offset);
    return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16
        | std::uint32_t(data[3]) << 24;
}

std::uint16_t u16_at(std::string_view bytes, std::size_t offset)
{
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data() + offset);
    return static_cast<std::uint16_t>(data[0] | data[1] << 8);
}

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

} // namespace

Result<WaveFormat> parse_wave_header(std::string_view head, std::uint64_t file_size)
{
    if (head.size() > file_size)
        return fail("more header than file");
    if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
        return fail("not a RIFF WAVE file");
    // The RIFF size is not used: writers that stream leave it wrong, and the data chunk's is checked below.
    WaveFormat format;
    bool have_format = false;
    std::size_t offset = 12;
    while (true) {
        if (offset + 8 > head.size())
            return fail("no data chunk within the header");
        auto const id = head.substr(offset, 4);
        std::uint64_t const size = u32_at(head, offset + 4);
        std::uint64_t const body = offset + 8;
        if (id == "data") {
            if (!have_format)
                return fail("data chunk before the format");
            if (size > file_size - body)
                return fail("the data chunk declares more bytes than the file holds");
            format.data_offset = body;
            format.frames = size / format.frame_bytes;
            return format;
        }
        if (body + size > head.size())
            return fail("a chunk before the data runs past the header");
        if (id == "fmt ") {
            if (size < 16)
                return fail("format chunk too short");
            auto tag = u16_at(head, body);
            auto const channels = u16_at(head, body + 2);
            auto const rate = u32_at(head, body + 4);
            auto const block_align = u16_at(head, body + 12);
            auto const bits = u16_at(head, body + 14);
            if (tag == FORMAT_EXTENSIBLE) {
                // The sub-format GUID begins with the plain format tag.
                if (size < 40)
                    return fail("extensible format chunk too short");
                tag = u16_at(head, body + 24);
            }
            if (tag != FORMAT_PCM || (bits != 8 && bits != 16 && bits != 32))
                return fail("not 8, 16 or 32-bit integer PCM");
            if (channels == 0 || rate == 0 || rate > 0x7FFFFFFF || block_align != channels * (bits / 8u))
                return fail("impossible format values");
            format.sample_rate = static_cast<std::int32_t>(rate);
            format.channels = channels;
            format.sample_bytes = static_cast<std::uint16_t>(bits / 8);
            format.frame_bytes = block_align;
            have_format = true;
        }
        // Chunks are padded to an even length.
        offset = static_cast<std::size_t>(body + size + (size & 1));
    }
}

void wave_first_channel(std::string_view bytes, WaveFormat const& format, std::size_t count, float* out)
{
    for (std::size_t frame = 0; frame < count; ++frame) {
        auto const at = frame * format.frame_bytes;
        if (format.sample_bytes == 1)
            out[frame] = static_cast<float>(static_cast<int>(static_cast<unsigned char>(bytes[at])) - 128) / 128.0f;
        else if (format.sample_bytes == 2)
            out[frame] = static_cast<float>(static_cast<std::int16_t>(u16_at(bytes, at))) / 32768.0f;
        else
            out[frame] = static_cast<float>(static_cast<std::int32_t>(u32_at(bytes, at))) / 2147483648.0f;
    }
}

} // namespace Quill
