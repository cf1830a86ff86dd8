#include "common/Crypto.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quill;

TEST(Unicode, ScalarCountsAndTruncation)
{
    EXPECT_EQ(scalar_count("abc"), 3u);
    EXPECT_EQ(scalar_count("中文🙂"), 3u);
    // Long texts are counted eight bytes at a time: every offset of the tail and of a character across a word edge.
    std::string mixed;
    std::size_t expected = 0;
    for (int i = 0; i < 40; ++i) {
        mixed += i % 3 ? "a" : (i % 2 ? "中" : "🙂");
        ++expected;
        EXPECT_EQ(scalar_count(mixed), expected) << mixed;
    }
    EXPECT_EQ(scalar_count("\xff\xfe\x80\x80"
                           "abcdefgh"),
        10u); // ill-formed: lone lead bytes count, continuations not
    EXPECT_EQ(truncate_with_ellipsis("中文🙂ab", 3), "中文🙂…");
    EXPECT_EQ(truncate_with_ellipsis("中文", 2), "中文");
    EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(Unicode, ByteOffsetsAgreeWithDecodingOneScalarAtATime)
{
    // Every text of up to four bytes drawn from ASCII, lead, continuation and never-valid bytes (ill-formed
    // sequences advance like next_scalar), then the same behind eight ASCII bytes and before a long ASCII tail.
    constexpr unsigned char BYTES[] = { 0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE4, 0xED,
        0xEF, 0xF0, 0xF4, 0xF5, 0xFF };
    auto decoded = [](std::string_view text, std::size_t scalars) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < scalars && offset < text.size(); ++i)
            next_scalar(text, offset);
        return offset;
    };
    std::size_t const count = std::size(BYTES);
    for (std::size_t code = 0; code < count * count * count * count; ++code) {
        std::string core;
        for (std::size_t rest = code, i = 0; i < 4; ++i, rest /= count)
            core += static_cast<char>(BYTES[rest % count]);
        for (auto const& text : { core.substr(0, code % 5), "abcdefgh" + core, core + "abcdefghijklmnop" }) {
            for (std::size_t scalars = 0; scalars <= text.size() + 1; ++scalars)
                ASSERT_EQ(byte_offset_of_scalar(text, scalars), decoded(text, scalars)) << scalars;
        }
    }
}

TEST(Unicode, WhiteSpaceTrimUsesTheUnicodeProperty)
{
    // Ideographic space, no-break space, line separator and ASCII blanks all trim; a zero-width space does not.
    EXPECT_EQ(trim_white_space("\u3000\u00A0 a b\t\u2028\n"), "a b");
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
    EXPECT_EQ(trim_white_space(" \u3000 "), "");
    EXPECT_EQ(trim_white_space("中"), "中");
}

TEST(Unicode, FullLowerCaseAndValidity)
{
    EXPECT_EQ(to_lower_full("ÀÉÎ ABC Ω"), "àéî abc ω");
    EXPECT_EQ(to_lower_full("İ"), "i\u0307");
    EXPECT_TRUE(is_valid_utf8("中文"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")); // a lone surrogate
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
}

// UTF-8 decoded the plain way, one sequence at a time, as the standard's table of well-formed byte sequences reads:
// the lead byte gives the length, every further byte is 10xxxxxx, and the value must need that length, lie outside
// the surrogates and stay at most U+10FFFF.
static bool decodes_as_utf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - at < length)
            return false;
        for (std::size_t next = 1; next < length; ++next) {
            auto byte = static_cast<unsigned char>(text[at + next]);
            if ((byte & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (byte & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

TEST(Unicode, ValidityAgreesWithAPlainDecoder)
{
    using namespace std::string_literals;
    // Well-formed edges and ill-formed forms: overlongs, surrogates, values past U+10FFFF, bytes that never occur,
    // lone continuations, NUL.
    std::vector<std::string> const pieces { "a"s, "\0"s, "\x7F"s, "\xC2\x80"s, "\xDF\xBF"s, "\xE0\xA0\x80"s,
        "\xED\x9F\xBF"s, "\xEE\x80\x80"s, "\xEF\xBF\xBF"s, "\xF0\x90\x80\x80"s, "\xF4\x8F\xBF\xBF"s, "书"s, "🙂"s,
        "\xC0\x80"s, "\xC1\xBF"s, "\xE0\x9F\xBF"s, "\xF0\x8F\xBF\xBF"s, "\xED\xA0\x80"s, "\xED\xBF\xBF"s,
        "\xF4\x90\x80\x80"s, "\xF5\x80\x80\x80"s, "\xF8\x88\x80\x80\x80"s, "\xFE"s, "\xFF"s, "\x80"s, "\xBF"s,
        "\xE4\xB9"s, "\xF0\x9F\x99"s, "\xC3"s };
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> const table {
        { ""s, true },
        { "\0"s, true },
        { "\xC2\x80"s, true },
        { "\xF4\x8F\xBF\xBF"s, true },
        { "\xEF\xBF\xBE"s, true }, // a noncharacter is still a scalar value
        { "\xC0\xAF"s, false },
        { "\xE0\x80\xAF"s, false },
        { "\xED\xA0\x80"s, false },
        { "\xF4\x90\x80\x80"s, false },
        { "\xF5\x80\x80\x80"s, false },
        { "\xE4\xB9"s, false },
        { std::string(100, 'a') + "\xE4\xB9", false },
        { std::string(100, 'a') + "中" + std::string(70, '\0'), true },
    };
    for (auto const& [text, valid] : table) {
        EXPECT_EQ(decodes_as_utf8(text), valid) << testing::PrintToString(text);
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    }

    // Random texts long and short, after an ASCII run so that the first other byte falls anywhere: a third of
    // well-formed pieces (every other one with one ill-formed piece put in), a third of pieces of any kind, a third
    // of random bytes.
    std::mt19937 random(23);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 120);
    std::uniform_int_distribution<int> byte(0, 255);
    int valid = 0;
    int invalid = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text(static_cast<std::size_t>(count(random)), 'x');
        int shape = round % 3;
        for (int at = count(random); at > 0; --at) {
            if (shape == 0)
                text += pieces[pick(random) % 13];
            else if (shape == 1)
                text += pieces[pick(random)];
            else
                text += static_cast<char>(byte(random));
        }
        if (shape == 0 && round % 2 == 0)
            text.insert(text.size() * static_cast<std::size_t>(byte(random)) / 256, pieces[13 + pick(random) % 16]);
        bool expected = decodes_as_utf8(text);
        (expected ? valid : invalid) += 1;
        ASSERT_EQ(is_valid_utf8(text), expected) << testing::PrintToString(text);
    }
    EXPECT_GT(valid, 3000);
    EXPECT_GT(invalid, 3000);

    // A long valid text cut at every byte, and with each piece of a truncated sequence put in at every byte.
    std::string whole;
    for (int at = 0; at < 40; ++at)
        whole += pieces[static_cast<std::size_t>(at) % 13] + "abc";
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        auto text = whole.substr(0, cut);
        ASSERT_EQ(is_valid_utf8(text), decodes_as_utf8(text)) << cut;
        for (auto const* truncated : { "\xC3", "\xE4\xB9", "\xF0\x9F\x99" }) {
            auto broken = whole;
            broken.insert(cut, truncated);
            ASSERT_FALSE(decodes_as_utf8(broken));
            ASSERT_FALSE(is_valid_utf8(broken)) << cut;
        }
    }
}

TEST(Crypto, Sha256Base64Fnv)
{
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(*base64_decode_strict("Zm8="), "fo");
    for (auto bad : { "Zm8", "Zm=8", "Zm9=", "Z m8=", "Zm8=Zm8=" })
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
}

namespace {

// An anonymous in-memory file holding `bytes`, read position at `offset`.
int memory_file(std::string const& bytes, off_t offset = 0)
{
    int fd = ::memfd_create("sha256-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::lseek(fd, offset, SEEK_SET), offset);
    return fd;
}

} // namespace

TEST(Crypto, Sha256OfADescriptorStreamsWhatIsLeftToRead)
{
    struct Case {
        std::string bytes;
        off_t offset;
        char const* digest;
    };
    // The standard vectors; a million bytes take fifteen full reads and a short one.
    Case const cases[] = {
        { "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0,
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string(1'000'000, 'a'), 0, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
        { "xyzabc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    };
    for (auto const& c : cases) {
        int fd = memory_file(c.bytes, c.offset);
        auto digest = sha256_hex_of_fd(fd);
        ::close(fd);
        ASSERT_TRUE(digest) << c.bytes.size();
        EXPECT_EQ(*digest, c.digest) << c.bytes.size();
    }

    // A pipe hands the bytes over in pieces of its own sizes: none may be lost or read twice.
    std::string large(3 * 65536 + 4099, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 31 % 251);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        for (std::size_t done = 0; done < large.size();) {
            auto wrote = ::write(ends[1], large.data() + done, std::min<std::size_t>(1000, large.size() - done));
            if (wrote <= 0)
                break;
            done += static_cast<std::size_t>(wrote);
        }
        ::close(ends[1]);
    });
    auto piped = sha256_hex_of_fd(ends[0]);
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, sha256_hex(large));

    // A failed read answers its errno value.
    int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(sha256_hex_of_fd(folder).error(), EISDIR);
    ::close(folder);
    EXPECT_EQ(sha256_hex_of_fd(-1).error(), EBADF);
}

TEST(Crypto, Base64UrlPaddedAndUnpadded)
{
    EXPECT_EQ(base64url_encode_unpadded("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_encode_unpadded(""), "");
    struct Case {
        char const* text;
        bool padded;
        std::optional<std::string> decoded;
    };
    Case const cases[] = {
        { "-_8", false, "\xfb\xff" },
        { "-_8=", true, "\xfb\xff" },
        { "-_8=", false, std::nullopt },
        { "-_8", true, std::nullopt },
        { "+/8", false, std::nullopt },
        { "Zm9vYmFy", false, "foobar" },
        { "Zm9vYmFy", true, "foobar" },
        { "Zm9vY", false, std::nullopt }, // no whole byte in the last group
        { "Zm9", false, std::nullopt }, // bits left over
        { "", false, "" },
    };
    for (auto const& c : cases) {
        auto decoded = base64url_decode(c.text, c.padded);
        EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.decoded) << c.text << c.padded;
    }
}

TEST(Uuid, VersionFourAndUnique)
{
    std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}
