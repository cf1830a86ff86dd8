// The recognition helper's WAVE header reader, on files ffmpeg writes and on headers that lie.
#include "learn/asr/Wave.h"
#include "AsrSupport.h"
#include "support/TestSupport.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

Result<WaveFormat> header_of(std::string const& bytes)
{
    return parse_wave_header(std::string_view(bytes).substr(0, WAVE_HEADER_MAX_BYTES), bytes.size());
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value)
{
    for (int index = 0; index < 4; ++index)
        bytes[offset + index] = static_cast<char>(value >> (8 * index));
}

} // namespace

TEST(WaveHeader, FilesFfmpegWritesAreReadWithTheirFormat)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        std::int32_t rate;
        std::uint16_t channels;
    };
    // A second of a tone; ffmpeg adds a LIST chunk before the data, and writes more than two channels in the
    // extensible format.
    Case const cases[] = {
        { { "-ar", "16000", "-ac", "1" }, 16000, 1 },
        { { "-ar", "44100", "-ac", "2" }, 44100, 2 },
        { { "-ar", "8000", "-ac", "3" }, 8000, 3 },
    };
    int index = 0;
    for (auto const& each : cases) {
        auto file = dir / fmt::format("tone{}.wav", index++);
        std::vector<std::string> args { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=1" };
        args.insert(args.end(), each.options.begin(), each.options.end());
        for (auto const* word : { "-c:a", "pcm_s16le", "-y" })
            args.emplace_back(word);
        args.push_back(file.string());
        ASSERT_TRUE(run_tool("ffmpeg", args));
        auto bytes = read_text(file);
        auto format = header_of(bytes);
        ASSERT_TRUE(format) << format.error();
        EXPECT_EQ(format->sample_rate, each.rate);
        EXPECT_EQ(format->channels, each.channels);
        EXPECT_EQ(format->sample_bytes, 2);
        EXPECT_EQ(format->frame_bytes, each.channels * 2u);
        EXPECT_EQ(format->frames, static_cast<std::uint64_t>(each.rate));
        EXPECT_EQ(format->data_offset + format->frames * format->frame_bytes, bytes.size());

        // The first channel of the first frames, as the recogniser gets them: a rising sine, within -1 … 1.
        std::vector<float> samples(4);
        wave_first_channel(
            std::string_view(bytes).substr(format->data_offset), *format, samples.size(), samples.data());
        EXPECT_LT(samples[0], samples[1]);
        EXPECT_LT(samples[1], samples[2]);
        for (auto sample : samples)
            EXPECT_LE(std::abs(sample), 1.0f);
    }
}

TEST(WaveHeader, HeadersThatLieOrAreNotSixteenBitPcmAreRefused)
{
    TempDir dir;
    auto good_file = dir / "good.wav";
    ASSERT_TRUE(run_tool("ffmpeg",
        { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-ar", "16000", "-ac", "1", "-c:a",
            "pcm_s16le", "-y", good_file.string() }));
    auto good = read_text(good_file);
    auto data_at = good.find("data");
    ASSERT_NE(data_at, std::string::npos);
    auto float_file = dir / "float.wav";
    ASSERT_TRUE(run_tool("ffmpeg",
        { "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_f32le", "-y",
            float_file.string() }));

    auto with_size = [&](std::uint32_t declared) {
        auto bytes = good;
        put_u32(bytes, data_at + 4, declared);
        return bytes;
    };
    // A chunk of 70 KiB before the data: the header no longer fits where it is looked for.
    auto padded = good;
    std::string pad = "junk";
    pad.resize(8, '\0');
    put_u32(pad, 4, 70 * 1024);
    pad += std::string(70 * 1024, '\0');
    padded.insert(data_at, pad);

    struct Case {
        char const* what;
        std::string bytes;
        std::string error;
    };
    Case const cases[] = {
        { "data claims 2 GiB", with_size(0x80000000u), "the data chunk declares more bytes than the file holds" },
        { "data claims 4 GiB", with_size(0xFFFFFFFFu), "the data chunk declares more bytes than the file holds" },
        { "cut in the middle of the samples", good.substr(0, good.size() / 2),
            "the data chunk declares more bytes than the file holds" },
        { "float samples", read_text(float_file), "not 8, 16 or 32-bit integer PCM" },
        { "only the RIFF header", good.substr(0, 12), "no data chunk within the header" },
        { "text", "just some text, no audio\n", "not a RIFF WAVE file" },
        { "a chunk larger than the header room", padded, "a chunk before the data runs past the header" },
    };
    for (auto const& each : cases) {
        auto format = header_of(each.bytes);
        ASSERT_FALSE(format) << each.what;
        EXPECT_EQ(format.error(), each.error) << each.what;
    }
    // Less data than declared but the file longer than the data (a trailing chunk): the declared size holds.
    auto trailing = good + "LIST" + std::string(4, '\0');
    auto format = header_of(trailing);
    ASSERT_TRUE(format) << format.error();
    EXPECT_EQ(format->frames, 16000u);
}
