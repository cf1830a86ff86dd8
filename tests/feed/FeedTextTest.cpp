// Decoding feed bytes, dates and the small text rules entries are made with.
#include "common/Unicode.h"
#include "common/TextShape.h"
#include "feed/FeedParse.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

// Writes no byte order mark; the caller puts one in front. next_scalar moves the offset on, which
// ends the loop. Each unit goes out low byte first, so U+4E2D becomes 2D 4E.
std::string utf16le(std::string_view utf8)
{
    std::string out;
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        char32_t c = next_scalar(utf8, offset);
        auto unit = [&](std::uint16_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        };
        // Above U+FFFF a character takes two units, ten bits in each. U+1F600 less 0x10000 is
        // 0xF600, which gives D83D and DE00.
        if (c >= 0x10000) {
            unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

// Not valid UTF-8, since 0xD0 cannot continue the sequence that 0xD6 opens. The GB18030 fallback
// case rests on this.
constexpr std::string_view GBK_ZHONGWEN = "\xD6\xD0\xCE\xC4"; // 中文

} // namespace

// A byte order mark wins over the label, and the label over the declaration. An unknown label also
// rules the declaration out, while a blank one counts as none. What remains is read as UTF-8, or
// as GB18030 if it is invalid.
TEST(DecodeFeedText, ChoosesTheEncoding)
{
    // With 150 of these spaces the declaration ends at byte 180 and is honoured; with all 200 it
    // starts at byte 207 and is ignored.
    std::string const padding(200, ' ');
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string_view> charset;
        std::string text;
    };
    // The bytes C3 A9 read as é in UTF-8 but as two characters in windows-1252, so the output
    // shows which decoder ran.
    Case const cases[] = {
        { "UTF-16LE mark beats the label", "\xFF\xFE" + utf16le("<a>中</a>"), "gbk", "<a>中</a>" },
        { "UTF-16BE mark", std::string("\xFE\xFF\x4E\x2D", 4), std::nullopt, "中" },
        { "UTF-8 mark removed", "\xEF\xBB\xBF<a/>", "gbk", "<a/>" },
        { "GBK label", "<a>" + std::string(GBK_ZHONGWEN) + "</a>", " GBK ", "<a>中文</a>" },
        { "label beats the declaration", "<?xml encoding=\"windows-1252\"?>\xC3\xA9", "utf-8",
            "<?xml encoding=\"windows-1252\"?>é" },
        { "single-quoted declaration", "<?xml version='1.0' encoding='gbk'?>" + std::string(GBK_ZHONGWEN), std::nullopt,
            "<?xml version='1.0' encoding='gbk'?>中文" },
        { "declaration with spaces", "<?xml encoding = \" windows-1252 \" ?>\xE9", std::nullopt,
            "<?xml encoding = \" windows-1252 \" ?>é" },
        { "declaration within 200 bytes honoured",
            "<!--" + padding.substr(0, 150) + "-->encoding='windows-1252'\xC3\xA9", std::nullopt,
            "<!--" + padding.substr(0, 150) + "-->encoding='windows-1252'Ã©" },
        { "declaration after byte 200 ignored", "<!--" + padding + "--><?xml encoding='windows-1252'?>\xC3\xA9",
            std::nullopt, "<!--" + padding + "--><?xml encoding='windows-1252'?>é" },
        { "unknown label skips the declaration", "<?xml encoding='windows-1252'?>\xC3\xA9", "x-nothing",
            "<?xml encoding='windows-1252'?>é" },
        { "invalid UTF-8 falls back to GB18030", "<a>" + std::string(GBK_ZHONGWEN) + "</a>", "x-nothing",
            "<a>中文</a>" },
        { "empty label counts as none", "<?xml encoding='gbk'?>" + std::string(GBK_ZHONGWEN), "  ",
            "<?xml encoding='gbk'?>中文" },
        { "unrecognised declaration", "<?xml encoding='klingon'?>\xC3\xA9", std::nullopt,
            "<?xml encoding='klingon'?>é" },
        { "declared UTF-16 on ASCII bytes", "<?xml encoding='UTF-16'?><a>\xC3\xA9</a>", std::nullopt,
            "<?xml encoding='UTF-16'?><a>é</a>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_feed_text(c.bytes, c.charset), c.text) << c.what;
}

TEST(ParseFeedDate, Formats)
{
    struct Case {
        char const* text;
        std::optional<std::int64_t> ms;
    };
    std::int64_t const june10 = 1055203200000; // 2003-06-10T00:00:00Z
    std::int64_t const hour = 3600000;
    // Expected times are in UTC, so 04:00 +0200 is hour 2 and 04:00 EDT is hour 8. A missing zone
    // is refused in the form with a month name but means UTC in the numeric ones. Fractions are
    // cut to milliseconds, and second 60 runs into the next day. A result of exactly 0 counts as
    // no date, though a time before 1970 is kept.
    Case const cases[] = {
        { "Tue, 10 Jun 2003 04:00:00 GMT", june10 + 4 * hour },
        { "  10 jun 2003 04:00 +0200 ", june10 + 2 * hour },
        { "Tue, 10 Jun 03 04:00:00 EDT", june10 + 8 * hour },
        { "Tue, 10 Jun 2003 04:00:00 PST", june10 + 12 * hour },
        { "Tue, 10 Jun 2003 04:00:00", std::nullopt },
        { "2003-06-10T04:00:00+08:00", june10 - 4 * hour },
        { "2003-06-10t04:00:00.5Z", june10 + 4 * hour + 500 },
        { "2003-06-10 04:00:00.123456-01:30", june10 + 5 * hour + 30 * 60000 + 123 },
        { "2003-06-10T23:59:60Z", june10 + 24 * hour },
        { "2003-06-10 04:00:00", june10 + 4 * hour },
        { "2003-06-10T04:00:00", june10 + 4 * hour },
        { "2003/06/10 04:00:00", june10 + 4 * hour },
        { "2003-6-9", june10 - 24 * hour },
        { "2003/06/10", june10 },
        { "2003年06月10日", june10 },
        { "2003-06-10", june10 },
        { "10/06/2003", std::nullopt },
        { "2003-02-30", std::nullopt },
        { "2003-06-10T04:00", std::nullopt },
        { "1970-01-01T00:00:00Z", std::nullopt },
        { "1969-12-31", -24 * hour },
        { "", std::nullopt },
        { "soon", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_feed_date(c.text), c.ms) << c.text;
}

TEST(FeedText, NormaliseAndTruncate)
{
    // The ideographic and the no-break space count as white space too.
    EXPECT_EQ(normalize_feed_text("\u3000 a \n\t b\u00A0c  "), "a b c");
    EXPECT_EQ(normalize_feed_text(" \n "), "");
    EXPECT_EQ(truncate_chars("中文abc", 3), "中文a");
    EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

TEST(FeedText, GuidKeys)
{
    struct Case {
        char const* what;
        std::string guid;
        std::optional<std::string> link;
        std::string title;
        std::int64_t published;
        std::string key;
    };
    Case const cases[] = {
        { "guid first", " abc ", "http://x.com/", "T", 5, "g:abc" },
        { "link without fragment and slashes", "", " http://Example.com/a///#frag ", "T", 0, "u:http://example.com/a" },
        { "slashes never cut below 10 characters", "", "http://a.b///", "T", 0, "u:http://a.b" },
        { "relative link as written", "", "/p/1#x", "T", 0, "u:/p/1#x" },
        { "title and date", "", std::nullopt, " A \n B ", 42, "t:A B:42" },
        { "untitled", "", "  ", "(无标题)", 0, "t:(无标题):0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(feed_guid_key(c.guid, c.link, c.title, c.published), c.key) << c.what;

    // The key holds at most 300 characters, prefix included: 2 plus 298 just fits. Guids that
    // differ only after that point get the same key.
    std::string long_guid;
    for (int i = 0; i < 298; ++i)
        long_guid += "中";
    auto key = feed_guid_key(long_guid, std::nullopt, "", 0);
    EXPECT_EQ(scalar_count(key), 300u);
    EXPECT_EQ(key, "g:" + long_guid);
    auto longer = feed_guid_key(long_guid + "文文", std::nullopt, "", 0);
    EXPECT_EQ(longer, key);
}

TEST(FeedText, PickLink)
{
    struct Case {
        std::vector<std::pair<char const*, char const*>> attributes;
        char const* text;
        std::optional<std::string> link;
    };
    // An href counts when rel is absent, empty or alternate. Any other rel yields no link, even if
    // there is text. A blank href falls back to the text, which must hold no inner space.
    Case const cases[] = {
        { { { "href", " http://a/ " } }, "", "http://a/" },
        { { { "rel", "alternate" }, { "href", "http://a/" } }, "", "http://a/" },
        { { { "rel", "" }, { "href", "http://a/" } }, "", "http://a/" },
        { { { "rel", "self" }, { "href", "http://a/" } }, "http://text/", std::nullopt },
        { { { "rel", "enclosure" }, { "href", "http://a.mp3" } }, "", std::nullopt },
        { { { "href", " " } }, " http://text/ ", "http://text/" },
        { {}, "http://a/ b", std::nullopt },
        { {}, "  ", std::nullopt },
    };
    for (auto const& c : cases) {
        FeedAttributes attributes;
        for (auto const& [name, value] : c.attributes)
            attributes.set(name, value);
        EXPECT_EQ(pick_feed_link(attributes, c.text), c.link) << c.text;
    }
}

TEST(FeedText, HtmlToText)
{
    struct Case {
        char const* html;
        char const* text;
    };
    // An unknown entity stays as written, and a "<" that opens no tag is text. A ">" inside a
    // quoted attribute does not end the tag. White space survives only inside pre.
    Case const cases[] = {
        { "<p>a</p><p>b</p>", "a\n\nb" },
        { "<table><tr><td>x</td><td>y</td></tr></table>", "x y" },
        { "a<script>x<y</SCRIPT>b", "ab" },
        { "a &lt; b &zz; c&nbsp;d", "a < b &zz; c d" },
        { "&#x41;&#66;", "AB" },
        { "a  \n b<pre>x  y\n z</pre>", "a b\nx  y\n z" },
        { "1 < 2 <a href=\"x>y\">link</a>", "1 < 2 link" },
        { "<style>p{}</style>", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(FeedText, AttributeMapKeepsTheLastValue)
{
    FeedAttributes attributes;
    for (int i = 0; i < 40; ++i)
        attributes.set("n" + std::to_string(i), std::to_string(i));
    // Overwrites one early and the final name of forty, so replacing must work at both ends.
    attributes.set("n3", "later");
    attributes.set("n39", "last");
    EXPECT_EQ(attributes.find("n3"), "later");
    EXPECT_EQ(attributes.find("n39"), "last");
    EXPECT_EQ(attributes.find("n20"), "20");
    EXPECT_EQ(attributes.find("n40"), std::nullopt);
    // After clearing, old values must not show through when a name is used again.
    attributes.clear();
    EXPECT_EQ(attributes.find("n3"), std::nullopt);
    attributes.set("n3", "fresh");
    EXPECT_EQ(attributes.find("n3"), "fresh");
}
