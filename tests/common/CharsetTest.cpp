#include "common/Charset.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(Charset, Labels)
{
    struct Case {
        char const* label;
        std::optional<Encoding> encoding;
    };
    Case const cases[] = {
        { "utf-8", Encoding::Utf8 }, { " UTF8\t", Encoding::Utf8 }, { "GB2312", Encoding::Gbk },
        { "gbk", Encoding::Gbk }, { "GB18030", Encoding::Gb18030 }, { "big5", Encoding::Big5 },
        { "iso-8859-1", Encoding::Windows1252 }, { "us-ascii", Encoding::Windows1252 },
        { "iso-2022-jp", Encoding::Iso2022Jp }, { "utf-16", Encoding::Utf16Le }, { "shift_jis", Encoding::ShiftJis },
        { "iso-2022-kr", Encoding::Replacement }, { "x-user-defined", Encoding::XUserDefined },
        { "utf-7", std::nullopt }, { "", std::nullopt },
        { "\u00A0utf-8", std::nullopt }, // only ASCII white space is trimmed
    };
    for (auto const& c : cases)
        EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
    EXPECT_EQ(encoding_name(Encoding::Gbk), "GBK");
    EXPECT_EQ(encoding_name(Encoding::XUserDefined), "x-user-defined");
}

TEST(Charset, Decoders)
{
    struct Case {
        std::string bytes;
        Encoding encoding;
        std::string text;
    };
    Case const cases[] = {
        { "\xD6\xD0\xCE\xC4", Encoding::Gbk, "中文" },
        { "\x81\x30\x81\x30", Encoding::Gb18030, "\u0080" },
        { "\xA4\xA4\xA4\xE5", Encoding::Big5, "中文" },
        { "\x1B$BF|K\\\x1B(B", Encoding::Iso2022Jp, "日本" },
        { "\x93\xfa\x96\x7b", Encoding::ShiftJis, "日本" },
        { "\xE9t\xE9", Encoding::Windows1252, "été" },
        { "\x80", Encoding::Windows1252, "€" },
        { std::string("\x2D\x4E\x87\x65", 4), Encoding::Utf16Le, "中文" },
        { std::string("\x4E\x2D\x65\x87", 4), Encoding::Utf16Be, "中文" },
        { std::string("\x3D\xD8\x00\xDE", 4), Encoding::Utf16Le, "😀" },
        { std::string("\x3D\xD8\x41\x00", 4), Encoding::Utf16Le, "\uFFFDA" }, // lone high surrogate
        { std::string("\x41\x00\x42", 3), Encoding::Utf16Le, "A\uFFFD" }, // odd last byte
        { "a\xFF"
          "b",
            Encoding::Utf8, "a\uFFFDb" },
        { "abc", Encoding::Replacement, "\uFFFD" },
        { "", Encoding::Replacement, "" },
        { "\x41\xF8", Encoding::XUserDefined, "A\uF7F8" },
        { "\xA1", Encoding::Gbk, "\uFFFD" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_bytes(c.bytes, c.encoding), c.text) << encoding_name(c.encoding);
}

TEST(Charset, ByteOrderMarksOverrideTheLabel)
{
    EXPECT_EQ(decode_bytes_with_bom(std::string("\xFF\xFE\x2D\x4E", 4), Encoding::Gbk), "中");
    EXPECT_EQ(decode_bytes_with_bom(std::string("\xFE\xFF\x4E\x2D", 4), Encoding::Utf8), "中");
    EXPECT_EQ(decode_bytes_with_bom("\xEF\xBB\xBF\xE4\xB8\xAD", Encoding::Windows1252), "中");
    EXPECT_EQ(decode_bytes_with_bom("\xD6\xD0", Encoding::Gbk), "中");
    EXPECT_TRUE(decodes_cleanly("\xD6\xD0", Encoding::Gbk));
    EXPECT_FALSE(decodes_cleanly("\xD6", Encoding::Utf8));
}

TEST(Charset, LongTextsDecodeWholeAcrossTheConversionBuffer)
{
    // Every split of a surrogate pair between two rounds of the converter's buffer, and a text of several rounds.
    for (std::size_t lead : { 32766u, 32767u, 32768u, 65535u }) {
        SCOPED_TRACE(lead);
        std::string gb(lead, 'a');
        gb += "\x94\x39\xFC\x36\xCA\xE9"; // U+1F600 then 书
        auto text = decode_bytes(gb, Encoding::Gb18030);
        EXPECT_EQ(text, std::string(lead, 'a') + "\U0001F600书");
    }
    std::string many;
    for (int i = 0; i < 100'000; ++i)
        many += "\xCA\xE9";
    std::string expected;
    for (int i = 0; i < 100'000; ++i)
        expected += "书";
    EXPECT_EQ(decode_bytes(many, Encoding::Gb18030), expected);
}
