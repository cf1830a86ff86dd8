#include "common/Crypto.h"
#include "common/Unicode.h"
#include "common/Uuid.h"

#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>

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
