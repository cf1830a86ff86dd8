/*
 * Tests thumbnails from the bottom up: the cache key, the area average, the reduced JPEG decode,
 * the whole call with its disk cache, and finally the command that exposes it. Most pictures are
 * computed, encoded in memory and written to a temporary folder, so sizes and pixels are known
 * beforehand. Answers carry the picture as a data URL; the tests decode that payload again and
 * compare it with the reported size. Cache behaviour is judged by the `cached` flag together with
 * the number of files in the cache folder.
 */
#include "workbench/thumb/Thumbnail.h"

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// A smooth picture with some detail, so JPEG sizes and scaling errors are those of a photo.
Image generated(std::uint32_t width, std::uint32_t height, std::uint32_t channels = 3)
{
    Image image { width, height, channels, {} };
    image.pixels.resize(std::size_t(width) * height * channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Pixels lie row by row with their channels interleaved, so the index is (y × width +
            // x) × channels.
            auto* pixel = &image.pixels[(std::size_t(y) * width + x) * channels];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1u));
            // A single row has height - 1 = 0; raising the divisor to 1 keeps the 1000×1 picture
            // from dividing by zero.
            pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1u));
            // Diagonal stripes that repeat after 64 pixels; the highest value is 63 × 4 = 252,
            // which still fits a byte.
            pixel[2] = static_cast<std::uint8_t>((x + y) % 64 * 4);
            if (channels == 4)
                pixel[3] = static_cast<std::uint8_t>(x % 2 ? 128 : 255);
        }
    }
    return image;
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the bytes are on disk before the next call reads them.
void write_bytes(fs::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::path write_jpeg(fs::path const& path, std::uint32_t width, std::uint32_t height)
{
    write_bytes(path, *encode_jpeg(generated(width, height), 90));
    return path;
}

// Strips the expected prefix and decodes the rest. The checks are EXPECTs because an ASSERT needs
// a function returning void; after invalid base64 the caller gets an empty string and its own
// checks go on to fail.
std::string payload_of(std::string const& data_url, std::string_view prefix)
{
    EXPECT_TRUE(data_url.starts_with(prefix)) << data_url.substr(0, 40);
    auto decoded = base64_decode_strict(std::string_view(data_url).substr(prefix.size()));
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or("");
}

// Bitwise CRC-32 as PNG chunks carry it, starting from all ones and inverted at the end. `0 - (crc
// & 1)` is a mask: all ones when the low bit is set, otherwise zero, so the polynomial is applied
// without a branch.
std::uint32_t crc32_of(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// PNG stores integers with the high byte first: 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t value)
{
    return { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
}

// A PNG declaring width × height whose data ends after a few bytes.
std::string png_header_only(std::uint32_t width, std::uint32_t height)
{
    // The explicit length 5 keeps the zero bytes; without it the string would end at the first
    // one.
    std::string body = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // libpng reports the header once it meets the first data chunk.
    std::string data = "IDAT" + std::string("\x78\x9c\x63\x60\x00\x00", 6);
    // A chunk's length leaves out its four type letters while its checksum includes them. The
    // header body is therefore 17 bytes long but declared as 13, and the data chunk is 10 bytes
    // declared as 6. Both checksums are right, so the header is readable and the picture fails for
    // its size or its missing data.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32_of(body)) + be32(6) + data
        + be32(crc32_of(data));
}

class Thumbnails : public ::testing::Test {
protected:
    TempDir dir;
    // Just a path: the fixture doesn't create the folder.
    fs::path cache() const { return dir / "thumbs"; }
    std::vector<std::string> cache_entries() const
    {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code overload a missing folder yields an empty list instead of an
        // exception. The tests that expect no entries depend on this.
        for (auto const& entry : fs::directory_iterator(cache(), error))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

} // namespace

TEST(ThumbnailKey, FollowsTheByteLayout)
{
    // The hashed bytes are the path, two 64-bit numbers and a 32-bit side, the numbers low byte
    // first, with a bar between fields. 12345 is 0x3039 and so starts 39 30. The lengths are given
    // because the literals contain zero bytes. A change to this layout would orphan the entries
    // already in a cache.
    std::string bytes = "/tmp/é.png|";
    bytes += std::string("\x39\x30\x00\x00\x00\x00\x00\x00", 8) + "|"; // 12345
    bytes += std::string("\x00\xF1\x53\x65\x00\x00\x00\x00", 8) + "|"; // 1700000000
    bytes += std::string("\x40\x01\x00\x00", 4); // 320
    auto digest = sha256(bytes);
    // The name uses the first 16 digest bytes, which makes 32 hex digits.
    auto expected = hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), 16));
    EXPECT_EQ(thumbnail_cache_key("/tmp/é.png", 12345, 1'700'000'000, 320), expected);
    EXPECT_EQ(expected.size(), 32u);
    // Invalid UTF-8 in the path counts as U+FFFD.
    EXPECT_EQ(thumbnail_cache_key("/tmp/\xFF", 1, 2, 3), thumbnail_cache_key("/tmp/\xEF\xBF\xBD", 1, 2, 3));
}

TEST(AreaAverage, ExactOnTinyImages)
{
    Image checker { 2, 2, 3, {} };
    for (std::uint8_t value : { 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0 })
        checker.pixels.push_back(value);
    // Two black and two white pixels average to (0 + 255 + 255 + 0) / 4 = 127.5.
    auto one = scale_area_average(checker, 1, 1);
    EXPECT_EQ(one.pixels[0], 128); // 127.5 rounded half up
    // 3 → 2: each target pixel covers one and a half source pixels.
    Image row { 3, 1, 3, {} };
    for (std::uint8_t value : { 0, 0, 0, 90, 90, 90, 180, 180, 180 })
        row.pixels.push_back(value);
    auto two = scale_area_average(row, 2, 1);
    EXPECT_EQ(two.pixels[0], 30); // (0 + 0.5 × 90) / 1.5
    // Index 3 is the first channel of the second pixel.
    EXPECT_EQ(two.pixels[3], 150); // (0.5 × 90 + 180) / 1.5
}

namespace {

// A smooth photograph-like picture at any size: waves a few hundred pixels long with a little grain.
Image smooth_photo(std::uint32_t width, std::uint32_t height)
{
    Image image { width, height, 3, {} };
    image.pixels.resize(std::size_t(width) * height * 3);
    auto tau = 2 * std::numbers::pi;
    // With these amplitudes the values stay between 34 and 222 (128 ± 90 ± 4), so no area is
    // flattened at black or white, where decoding differences would be hidden.
    auto channel = [](double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)); };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The remainder is 0 to 8, hence grain from -4 to 4. It depends on the position alone,
            // so each run compares the same picture.
            auto grain = double((x * 7919u + y * 104729u) % 9) - 4.0;
            auto* pixel = &image.pixels[(std::size_t(y) * width + x) * 3];
            pixel[0] = channel(128 + 90 * std::sin(tau * x / 700) * std::cos(tau * y / 500) + grain);
            pixel[1] = channel(128 + 80 * std::sin(tau * (x + y) / 900) + grain);
            // Converting x first makes the subtraction a floating-point one; in unsigned
            // arithmetic x - y would wrap wherever y is larger.
            pixel[2] = channel(125 + 85 * std::sin(tau * (double(x) - y) / 1300) + grain);
        }
    }
    return image;
}

} // namespace

// The reduced decode (1/2, 1/4 or 1/8 while inverting the DCT, then the area average) against a full decode and the
// area average of every pixel: the same size, and per pixel only the small differences of the reduced transform.
TEST(JpegReducedDecode, MatchesAFullDecodeAndAreaAverage)
{
    TempDir dir;
    struct Case {
        std::uint32_t width, height, max;
    };
    // The reduction must leave at least the fitted size. For a side of 320, 4000 / 8 = 500 is
    // enough, and 1280 / 4 lands on it exactly, but 500 / 2 = 250 is too small, so that picture is
    // decoded in full.
    for (auto [width, height, max] : std::vector<Case> {
             { 4000, 3000, 320 }, // by 1/8
             { 3001, 1999, 320 }, // odd sides, by 1/8
             { 1280, 960, 320 }, // by 1/4 exactly
             { 641, 480, 320 }, // by 1/2, one column to average away
             { 1000, 10, 320 }, // a strip, by 1/2
             { 500, 400, 320 }, // no reduction fits
             { 200, 100, 320 }, // smaller than the side: decoded whole
         }) {
        SCOPED_TRACE(fmt::format("{}x{} to {}", width, height, max));
        auto jpeg = *encode_jpeg(smooth_photo(width, height), 92);
        auto path = dir / fmt::format("p{}x{}.jpg", width, height);
        write_bytes(path, jpeg);
        auto reduced = decode_jpeg_fitting(jpeg, max);
        // Two layers are unwrapped here: the outer one holds an error for a bad file, the inner
        // one is empty when the picture is left to the general decoder.
        ASSERT_TRUE(reduced.has_value()) << reduced.error();
        ASSERT_TRUE(reduced->has_value());
        auto full = decode_image_file(path);
        ASSERT_TRUE(full.has_value()) << full.error();
        // The reference: for 4000×3000 the full decode is averaged down to 320×240, without any
        // shortcut in the transform.
        auto fitted = fit_within(width, height, max);
        auto expected = scale_area_average(*full, fitted.width, fitted.height);
        auto const& got = **reduced;
        ASSERT_EQ(got.width, expected.width);
        ASSERT_EQ(got.height, expected.height);
        ASSERT_EQ(got.channels, 3u);
        std::array<double, 3> total {};
        int largest = 0;
        for (std::size_t i = 0; i < got.pixels.size(); ++i) {
            auto difference = std::abs(int(got.pixels[i]) - int(expected.pixels[i]));
            // Three interleaved channels, asserted above, make i % 3 the channel.
            total[i % 3] += difference;
            largest = std::max(largest, difference);
        }
        auto pixels = double(got.width) * got.height;
        // The mean per channel catches a colour shift spread thinly over the picture; the largest
        // difference catches a single bad spot that the mean would dilute.
        for (auto channel : total)
            EXPECT_LT(channel / pixels, 2.0);
        EXPECT_LE(largest, 4);
        // The thumbnail path takes the same pixels.
        auto through_file = decode_image_area_fit(path, max);
        ASSERT_TRUE(through_file.has_value());
        EXPECT_TRUE(through_file->pixels == got.pixels);
    }
}

TEST(JpegReducedDecode, RefusalsAndTheFourColourFallback)
{
    TempDir dir;
    auto jpeg = *encode_jpeg(smooth_photo(800, 600), 85);
    // Half the bytes keep the header intact, so the size is known and the failure comes from the
    // pixel data running out. The call must report that instead of returning a partly filled
    // picture.
    auto cut = decode_jpeg_fitting(std::string_view(jpeg).substr(0, jpeg.size() / 2), 64);
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().find("ends before"), std::string::npos) << cut.error();
    // Bytes that aren't JPEG are an error, not the empty result that hands a picture on to the
    // general decoder.
    EXPECT_FALSE(decode_jpeg_fitting(*encode_png(smooth_photo(8, 8)), 64).has_value());
    EXPECT_FALSE(decode_jpeg_fitting("", 64).has_value());
    // The third argument bounds the pixel count: 800 × 600 = 480,000 is one above the limit given
    // here. The message names the size.
    auto over = decode_jpeg_fitting(jpeg, 64, 479'999);
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().find("800×600"), std::string::npos) << over.error();

    // A CMYK picture is left to the general decoder, which still fits it.
    std::vector<std::uint8_t> cmyk(std::size_t(300) * 200 * 4, 0);
    for (std::size_t i = 0; i < cmyk.size(); ++i)
        cmyk[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 20 : (i / 4) % 200);
    auto* encoder = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, the library allocates the output itself. It must go back through
    // tjFree, so the bytes are copied into a string first.
    ASSERT_EQ(tjCompress2(encoder, cmyk.data(), 300, 0, 200, TJPF_CMYK, &buffer, &size, TJSAMP_444, 90, 0), 0);
    std::string four_colour(reinterpret_cast<char const*>(buffer), size);
    tjFree(buffer);
    tjDestroy(encoder);
    auto reduced = decode_jpeg_fitting(four_colour, 64);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    // Success with an empty inner value: nothing is wrong with the file, but this decoder doesn't
    // take it.
    EXPECT_FALSE(reduced->has_value());
    write_bytes(dir / "cmyk.jpg", four_colour);
    auto fitted = decode_image_area_fit(dir / "cmyk.jpg", 64);
    ASSERT_TRUE(fitted.has_value()) << fitted.error();
    EXPECT_EQ(fitted->width, 64u);
    // 200 × 64 / 300 = 42.67, rounded to the nearest whole pixel.
    EXPECT_EQ(fitted->height, 43u);
}

TEST_F(Thumbnails, SizesAndFormats)
{
    struct Case {
        std::uint32_t width, height, max;
        std::uint32_t expected_width, expected_height;
    };
    // The longer side is fitted and the other follows: 10 × 320 / 1000 = 3.2 gives 3, and 1 × 320
    // / 1000 = 0.32 is raised to 1. The requested side is held between 16 and 1600, as the rows
    // with 0 and 5000 show. A picture smaller than the side isn't enlarged.
    for (auto [width, height, max, expected_width, expected_height] : std::vector<Case> {
             { 4000, 3000, 320, 320, 240 },
             { 3000, 4000, 320, 240, 320 },
             { 1000, 10, 320, 320, 3 },
             { 1000, 1, 320, 320, 1 },
             { 4000, 3000, 0, 16, 12 },
             { 4000, 3000, 5000, 1600, 1200 },
             { 200, 100, 320, 200, 100 },
         }) {
        SCOPED_TRACE(fmt::format("{}x{} max {}", width, height, max));
        auto path = write_jpeg(dir / fmt::format("p{}x{}.jpg", width, height), width, height);
        auto thumb = make_thumbnail(cache(), path.string(), max);
        ASSERT_TRUE(thumb.has_value()) << thumb.error().to_string();
        EXPECT_EQ(thumb->width, expected_width);
        EXPECT_EQ(thumb->height, expected_height);
        // 4000×3000 appears three times under the same file name, and still nothing comes from the
        // cache, because the requested side is part of the key.
        EXPECT_FALSE(thumb->cached);
        auto decoded = decode_image_bytes(payload_of(thumb->data_url, "data:image/jpeg;base64,"), "jpeg");
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, expected_width);
        EXPECT_EQ(decoded->height, expected_height);
    }

    // Any alpha channel keeps PNG; a capital extension is accepted.
    write_bytes(dir / "alpha.PNG", *encode_png(generated(100, 80, 4)));
    auto alpha = make_thumbnail(cache(), (dir / "alpha.PNG").string(), 320);
    ASSERT_TRUE(alpha.has_value()) << alpha.error().to_string();
    EXPECT_EQ(alpha->width, 100u);
    EXPECT_EQ(alpha->height, 80u);
    auto png = decode_image_bytes(payload_of(alpha->data_url, "data:image/png;base64,"), "png");
    ASSERT_TRUE(png.has_value());
    // Four channels in the decoded thumbnail show that the transparency survived and wasn't
    // flattened.
    EXPECT_EQ(png->channels, 4u);
}

TEST_F(Thumbnails, CachedUntilTheFileChanges)
{
    auto path = write_jpeg(dir / "photo.jpg", 4000, 3000);
    auto first = make_thumbnail(cache(), path.string(), 320);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->cached);
    auto second = make_thumbnail(cache(), path.string(), 320);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->cached);
    // A hit must give the same bytes as the call that filled the entry, and the size along with
    // them.
    EXPECT_EQ(second->data_url, first->data_url);
    EXPECT_EQ(second->width, 320u);
    EXPECT_EQ(second->height, 240u);

    // A new modification time is a new key; the old entry stays.
    struct timespec times[2] = { { 1'600'000'000, 0 }, { 1'600'000'000, 0 } };
    // The second element is the modification time, the first the access time. The content stays
    // the same, so the time alone must lead to a new key.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto changed = make_thumbnail(cache(), path.string(), 320);
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(changed->cached);
    EXPECT_EQ(cache_entries().size(), 2u);

    // An entry emptied on disk is made again and rewritten.
    for (auto const& name : cache_entries())
        write_bytes(cache() / name, "");
    // Both names still exist but hold nothing, so finding the file isn't enough for a hit; an
    // empty entry has to count as a miss.
    auto regenerated = make_thumbnail(cache(), path.string(), 320);
    ASSERT_TRUE(regenerated.has_value());
    EXPECT_FALSE(regenerated->cached);
    EXPECT_EQ(regenerated->data_url, changed->data_url);
    // A hit right afterwards proves that the empty file was replaced and the picture not merely
    // returned.
    EXPECT_TRUE(make_thumbnail(cache(), path.string(), 320)->cached);
}

TEST_F(Thumbnails, Refusals)
{
    write_bytes(dir / "notes.txt", "hello");
    fs::create_directory(dir / "folder.png");
    // PNG bytes under a JPEG name are reported as undecodable; the content doesn't override the
    // extension.
    write_bytes(dir / "real-png.jpg", *encode_png(generated(40, 30)));
    write_bytes(dir / "huge.png", png_header_only(20000, 10000));
    write_bytes(dir / "garbage.png", std::string("\x89PNG\r\n\x1a\n", 8) + "no header chunk here");
    // The four characters after "GIF89a" are read as the screen size, low byte first: space and b
    // are 0x6220 = 25120, u and t are 0x7475 = 29813.
    write_bytes(dir / "screen.gif", "GIF89a but nothing after"); // a logical screen of 25120 × 29813
    // One byte more than 1 MiB.
    write_bytes(dir / "big.svg", std::string(1'048'577, ' '));
    // Opening a pipe for reading normally blocks until a writer appears, so the kind of file has
    // to be checked before it's opened; otherwise this test would hang.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);

    struct Case {
        std::string name;
        std::string expected;
    };
    for (auto const& [name, expected] : std::vector<Case> {
             { "notes.txt", "这个文件不是图片，没有缩略图" },
             { "folder.png", "这是一个目录，没有缩略图" },
             { "gone.png", "这个文件不在了，出不了缩略图" },
             { "real-png.jpg", "解不开这张图：" },
             { "huge.png", "这张图太大了（20000×10000），没有生成缩略图" },
             { "garbage.png", "读不出这张图的尺寸：" },
             { "screen.gif", "这张图太大了（25120×29813），没有生成缩略图" },
             { "big.svg", "这个 SVG 有 1048577 字节，太大，没有生成缩略图" },
             { "pipe.png", "这不是一个普通文件，没有缩略图" },
         }) {
        SCOPED_TRACE(name);
        auto thumb = make_thumbnail(cache(), (dir / name).string(), 320);
        ASSERT_FALSE(thumb.has_value());
        // Just the start is compared, since some messages go on with the decoder's own details.
        EXPECT_TRUE(thumb.error().to_string().starts_with(expected)) << thumb.error().to_string();
    }
    // A refusal leaves nothing behind in the cache.
    EXPECT_TRUE(cache_entries().empty());
}

TEST_F(Thumbnails, HugeCanvasRefusedWithoutItsMemory)
{
    write_bytes(dir / "huge.png", png_header_only(20000, 10000));
    write_bytes(dir / "huge.jpg", png_header_only(20000, 10000));
    // On Linux, writing 5 here resets the process's peak resident size to its current value.
    // Without it, a peak from an earlier test could hide an allocation made below.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto before = process_status_kib("VmHWM");
    for (auto const* name : { "huge.png", "huge.jpg" })
        EXPECT_FALSE(make_thumbnail(cache(), (dir / name).string(), 320).has_value());
    // The values are in KiB, so the allowance is 64 MiB. Decoding 20000 × 10000 pixels at three
    // bytes each would take 600 MB and break it, so the refusal has to come from the declared
    // size.
    EXPECT_LT(process_status_kib("VmHWM"), std::max<std::size_t>(before, 1) + 64 * 1024);
}

TEST_F(Thumbnails, SvgIsItsOwnBytes)
{
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
    write_bytes(dir / "small.svg", svg);
    auto thumb = make_thumbnail(cache(), (dir / "small.svg").string(), 320);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(payload_of(thumb->data_url, "data:image/svg+xml;base64,"), svg);
    // SVG files pass through without being rendered, so no pixel size is known: both sides are
    // reported as 0 and nothing is cached.
    EXPECT_EQ(thumb->width, 0u);
    EXPECT_EQ(thumb->height, 0u);
    EXPECT_FALSE(thumb->cached);
    EXPECT_TRUE(cache_entries().empty());
}

TEST_F(Thumbnails, ConcurrentCallsLeaveOneWholeEntry)
{
    auto path = write_jpeg(dir / "shared.jpg", 1200, 900);
    // One slot per thread: each writes its own element and the vector doesn't grow meanwhile, so
    // no lock is needed.
    std::vector<std::optional<ErrorOr<Thumbnail>>> answers(16);
    {
        // The threads join when this vector is destroyed at the end of the block. The answers may
        // be read only after that.
        std::vector<std::jthread> threads;
        for (auto& answer : answers)
            threads.emplace_back([&] { answer = make_thumbnail(cache(), path.string(), 320); });
    }
    for (auto& answer : answers) {
        ASSERT_TRUE(answer->has_value());
        auto decoded = decode_image_bytes(payload_of((*answer)->data_url, "data:image/jpeg;base64,"), "jpeg");
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 320u);
        EXPECT_EQ(decoded->height, 240u);
    }
    auto entries = cache_entries();
    // One file means that the callers agreed on the name and that no temporary file was left in
    // the folder.
    ASSERT_EQ(entries.size(), 1u) << fmt::format("{}", fmt::join(entries, ", "));
    EXPECT_TRUE(entries[0].ends_with(".jpg"));
    // Equal sizes show that the entry is complete and holds the plain image bytes, not their
    // base64 form.
    EXPECT_EQ(fs::file_size(cache() / entries[0]),
        payload_of(answers[0]->value().data_url, "data:image/jpeg;base64,").size());
}

class ThumbCommand : public CommandFixture {
protected:
    ThumbCommand()
        : CommandFixture({ register_workbench_commands })
    {
    }
    ScopedHome home;
};

TEST_F(ThumbCommand, AnswersThePreviewAndCachesInTheScopeFolder)
{
    auto path = write_jpeg(dir / "photo.jpg", 640, 480);
    // A missing `max` and an explicit null both mean 320.
    for (auto const& arguments :
        { Json { { "path", path.string() } }, Json { { "path", path.string() }, { "max", nullptr } } }) {
        auto answer = call("file_thumb", arguments);
        std::vector<std::string> keys;
        for (auto const& [key, value] : answer.items())
            keys.push_back(key);
        // Comparing vectors fixes the order of the keys as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string> { "dataUrl", "width", "height", "cached" }));
        EXPECT_EQ(answer["width"], 320);
        EXPECT_EQ(answer["height"], 240);
    }
    auto folder = *account_data_dir(app.paths()) / "thumbs";
    // Two calls but one entry: both forms of the default lead to the same key. The count is taken
    // before the call with 64, whose side gives a different key.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(call("file_thumb", { { "path", path.string() }, { "max", 64 } })["width"], 64);
    EXPECT_EQ(refusal("file_thumb", { { "path", (dir / "none.png").string() } }), "这个文件不在了，出不了缩略图");
}

// The pictures the system ships (icons, documentation images): each one either previews within the side or fails
// with one of the known texts.
TEST_F(Thumbnails, RealImagesFromTheSystem)
{
    std::map<std::string, int> taken;
    std::vector<fs::path> samples;
    std::error_code error;
    // Errors go into the error code and end the walk, so an unreadable spot under /usr/share
    // doesn't throw out of the test.
    for (fs::recursive_directory_iterator it("/usr/share", fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        auto extension = ascii_lower(it->path().extension().string());
        if (extension == ".png" || extension == ".jpg" || extension == ".gif" || extension == ".svg"
            || extension == ".ico" || extension == ".bmp" || extension == ".tif" || extension == ".webp") {
            // At most 40 files per extension, so that one large icon set doesn't crowd out the
            // rarer formats.
            if (taken[extension]++ < 40)
                samples.push_back(it->path());
        }
    }
    if (samples.empty())
        GTEST_SKIP() << "no images under /usr/share";
    int previews = 0;
    for (auto const& sample : samples) {
        SCOPED_TRACE(sample.string());
        auto thumb = make_thumbnail(cache(), sample.string(), 64);
        if (!thumb) {
            auto text = thumb.error().to_string();
            // Other refusals, such as a missing file or one that isn't an image, would mean that
            // the selection or the checks before decoding are at fault, so they fail the test.
            EXPECT_TRUE(text.starts_with("解不开这张图：") || text.starts_with("读不出这张图的尺寸：")) << text;
            continue;
        }
        ++previews;
        // An SVG reports 0 here and passes.
        EXPECT_LE(thumb->width, 64u);
        EXPECT_LE(thumb->height, 64u);
    }
    // Guards against a decoder that refuses nearly everything with a known text: of 41 samples at
    // least 21 must give a preview.
    EXPECT_GT(previews, int(samples.size()) / 2);
}
