/*
 * Feeds literal documents to parse_feed and checks the resulting ParsedFeed or the exact error
 * text. Most tests build a document with rss(), pass it through parsed(), which reports a failure
 * and then goes on with an empty feed, and compare title, link, entries and keys. The error cases
 * go through failure() instead, while utf16le() and wide() re-encode a document so that charset
 * detection can be tried on the same content. Much of what is pinned here is precedence: which of
 * several repeated or similarly named elements supplies a field.
 */
#include "feed/FeedParse.h"
#include "common/Unicode.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

// Places the items after the channel head inside a minimal RSS 2.0 document. No namespace is
// declared, so prefixes such as dc: or content: in the items are undeclared ones.
std::string rss(std::string_view items, std::string_view channel_head = "<title>T</title>")
{
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel>" + std::string(channel_head) + std::string(items)
        + "</channel></rss>";
}

// Falls back to an empty feed on failure, as ASSERT cannot be used in a function returning a
// value. Tests therefore assert the number of entries before they index into them.
ParsedFeed parsed(std::string_view bytes, std::optional<std::string_view> charset = std::nullopt)
{
    auto feed = parse_feed(bytes, charset);
    EXPECT_TRUE(feed) << (feed ? "" : feed.error().to_string());
    return feed ? std::move(*feed) : ParsedFeed {};
}

std::string utf16le(std::string_view utf8)
{
    std::string out;
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        // next_scalar moves offset past the character it reads, which is what ends this loop.
        char32_t c = next_scalar(utf8, offset); // the fixtures stay in the basic plane
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>((c >> 8) & 0xFF);
    }
    return out;
}

// Text in code units of `width` bytes (2 or 4), in either byte order.
std::string wide(std::string_view utf8, std::size_t width, bool big_endian)
{
    std::string out;
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        char32_t c = next_scalar(utf8, offset); // the fixtures stay in the basic plane
        for (std::size_t k = 0; k < width; ++k) {
            // The k-th byte written is the k-th lowest for little endian and the k-th highest for
            // big endian. With width 2 and U+4E2D, big endian shifts by 8 and then 0 and gives 4E
            // 2D; little endian gives 2D 4E.
            auto shift = 8 * (big_endian ? width - 1 - k : k);
            out += static_cast<char>((c >> shift) & 0xFF);
        }
    }
    return out;
}

// Returns the error text, or the word "parsed" on success, so one table can hold accepted and
// refused documents side by side.
std::string failure(std::string_view bytes)
{
    auto feed = parse_feed(bytes);
    if (feed)
        return "parsed";
    EXPECT_EQ(feed.error().kind(), Error::Kind::Message);
    return feed.error().to_string();
}

} // namespace

TEST(ParseFeed, Rss)
{
    // The first item repeats or rivals several fields on purpose: two dates, a category given
    // again with blanks around it, and both dc:creator and author. The title inside <image> must
    // not be taken for the channel's own.
    auto feed = parsed(rss(R"(
        <item>
          <title> First
             post </title>
          <link>http://example.com/1</link>
          <guid isPermaLink="false"> g-1 </guid>
          <pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>
          <pubDate>Wed, 11 Jun 2003 04:00:00 GMT</pubDate>
          <description>&lt;p&gt;Hello&amp;nbsp;world&lt;/p&gt;</description>
          <category>news</category><category> news </category><category>tech</category>
          <dc:creator>Ann</dc:creator>
          <author>Bob</author>
          <enclosure url="http://example.com/a.mp3" type="audio/mpeg"/>
        </item>
        <item><link>has space /x</link><link>http://example.com/2</link>
          <description>summary</description><content:encoded><![CDATA[<b>one</b>]]></content:encoded>
          <content:encoded>  </content:encoded><content:encoded>two</content:encoded></item>
        <item/>
        <item></item>)",
        "<title>My &#x4E2D; feed</title><link>http://example.com/</link><image><title>no</title></image>"));
    EXPECT_EQ(feed.title, "My 中 feed");
    EXPECT_EQ(feed.link, "http://example.com/");
    // Four items are written but three entries expected: the two items without any content yield
    // one entry between them.
    ASSERT_EQ(feed.entries.size(), 3u);

    auto const& first = feed.entries[0];
    EXPECT_EQ(first.title, "First post");
    EXPECT_EQ(first.link, "http://example.com/1");
    EXPECT_EQ(first.guid, "g-1");
    // The key's prefix tells its source: "g:" for the guid, "u:" for the link when there is no
    // guid, and "t:" for the title plus a number when there is neither.
    EXPECT_EQ(first.guid_key, "g:g-1");
    // This is 10 June 2003, 04:00 GMT, the first of the two dates.
    EXPECT_EQ(first.published_ms, 1055217600000);
    // Two decodings in a row: XML turns &amp;nbsp; into &nbsp;, and the HTML conversion of the
    // body then turns that into a space.
    EXPECT_EQ(first.body_text, "Hello world");
    EXPECT_EQ(first.categories, (std::vector<std::string> { "news", "tech" }));
    EXPECT_EQ(first.author, "Ann");

    auto const& second = feed.entries[1];
    EXPECT_EQ(second.title, UNTITLED_ENTRY);
    EXPECT_EQ(second.link, "http://example.com/2"); // the link with a space is no link
    EXPECT_EQ(second.body_text, "two"); // the last non-empty content wins over the summary
    EXPECT_EQ(second.guid_key, "u:http://example.com/2");
    EXPECT_EQ(second.author, std::nullopt);

    auto const& third = feed.entries[2];
    EXPECT_EQ(third.guid_key, "t:(无标题):0");
    EXPECT_EQ(third.body_text, "");
}

TEST(ParseFeed, Atom)
{
    // Here the element order matters as much as the values. The self links come first and must be
    // passed over, a link without rel counts as the alternate one, and <updated> stands before
    // <published>. The last category has a blank term, so its text "y" is used, while the second
    // repeats "x" and is dropped.
    auto feed = parsed(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title type="text">Atom &amp; co</title>
  <link rel="self" href="http://example.com/feed.atom"/>
  <link href="http://example.com/"/>
  <entry>
    <title>E1</title>
    <link rel="self" href="http://example.com/e1.atom"/>
    <link rel="alternate" href="http://example.com/e1"/>
    <id>urn:e1</id>
    <updated>2003-06-10T04:00:00Z</updated>
    <published>2003-06-09T04:00:00Z</published>
    <author><name> Ann  Lee </name><email>a@x</email></author>
    <category term="x"/><category>x</category><category term=" " >y</category>
    <summary>short</summary>
    <content type="html">&lt;p&gt;long&lt;/p&gt;</content>
  </entry>
  <entry>
    <link rel="enclosure" href="http://example.com/a.mp3"/>
    <title>E2</title>
    <summary>first</summary><summary>second</summary>
    <source><title>Elsewhere</title><updated>2001-01-01T00:00:00Z</updated></source>
  </entry>
</feed>)");
    EXPECT_EQ(feed.title, "Atom & co");
    EXPECT_EQ(feed.link, "http://example.com/");
    ASSERT_EQ(feed.entries.size(), 2u);
    auto const& first = feed.entries[0];
    EXPECT_EQ(first.link, "http://example.com/e1");
    EXPECT_EQ(first.guid_key, "g:urn:e1");
    EXPECT_EQ(first.published_ms, 1055217600000); // updated came first
    EXPECT_EQ(first.author, "Ann Lee");
    EXPECT_EQ(first.categories, (std::vector<std::string> { "x", "y" }));
    EXPECT_EQ(first.body_text, "long");
    auto const& second = feed.entries[1];
    // An enclosure is no link to the entry. With neither id nor link, the key falls back to the
    // title.
    EXPECT_EQ(second.link, std::nullopt);
    EXPECT_EQ(second.title, "E2");
    // Of two summaries the first is kept, unlike content:encoded in the RSS test, where the last
    // non-empty one wins.
    EXPECT_EQ(second.body_text, "first");
    EXPECT_EQ(second.published_ms, 0); // dates inside <source> are not the entry's
    EXPECT_EQ(second.guid_key, "t:E2:0");
}

TEST(ParseFeed, EntityReferencesReachTheEntryText)
{
    // Both numeric references name the same character, as hexadecimal 4E2D is decimal 20013.
    auto feed
        = parsed(rss("<item><title>&#x4E2D;&#20013;&nbsp;&amp;</title><description>a&nbsp;b</description></item>"));
    ASSERT_EQ(feed.entries.size(), 1u);
    // References XML does not define are left for the HTML conversion of the body; a title resolves HTML names.
    EXPECT_EQ(feed.entries[0].title, "中中 &");
    EXPECT_EQ(feed.entries[0].body_text, "a b");
}

TEST(ParseFeed, Encodings)
{
    std::string const gbk_item = "<item><title>\xD6\xD0\xCE\xC4</title></item>"; // 中文
    struct Case {
        char const* what;
        std::string bytes;
        std::optional<std::string_view> charset;
    };
    // The cases set the sources of the encoding against each other: a byte-order mark beats a
    // wrong label, and the pattern of the first bytes beats a "utf-8" label. GBK without a label
    // has to be told from the content, since D6 followed by D0 is not valid UTF-8. The byte-order
    // mark of UTF-32LE begins with FF FE, which is also the mark of UTF-16LE, so the longer one
    // has to be recognised first.
    Case const cases[] = {
        { "UTF-16LE with a byte-order mark", "\xFF\xFE" + utf16le(rss("<item><title>中文</title></item>")),
            "iso-8859-1" },
        { "GBK by the charset label", rss(gbk_item), "gbk" },
        { "GBK by a single-quoted declaration",
            "<?xml version='1.0' encoding='GB2312'?><rss><channel>" + gbk_item + "</channel></rss>", std::nullopt },
        { "GBK without any label", rss(gbk_item), std::nullopt },
        { "UTF-16LE told by its first bytes", wide(rss("<item><title>中文</title></item>"), 2, false), std::nullopt },
        { "UTF-16BE told by its first bytes, over a label", wide(rss("<item><title>中文</title></item>"), 2, true),
            "utf-8" },
        { "UTF-32LE told by its first bytes", wide(rss("<item><title>中文</title></item>"), 4, false), std::nullopt },
        { "UTF-32BE told by its first bytes", wide(rss("<item><title>中文</title></item>"), 4, true), std::nullopt },
        { "UTF-32LE with a byte-order mark", wide("\uFEFF" + rss("<item><title>中文</title></item>"), 4, false),
            std::nullopt },
        { "UTF-16BE without a declaration",
            wide("<rss><channel><item><title>中文</title></item></channel></rss>", 2, true), std::nullopt },
    };
    for (auto const& c : cases) {
        auto feed = parsed(c.bytes, c.charset);
        ASSERT_EQ(feed.entries.size(), 1u) << c.what;
        EXPECT_EQ(feed.entries[0].title, "中文") << c.what;
    }
}

TEST(ParseFeed, RootElements)
{
    struct Case {
        char const* document;
        char const* result;
    };
    // The root's name is compared without regard to case or prefix, and messages repeat it as
    // written. In the <HTML> case the unclosed <br> would be an XML error, so the root has to be
    // judged before that error is raised. The depth counts open elements: four for rss, channel,
    // item and title, two once title and item are closed. Byte 20 is where the faulty tag starts,
    // after <rss> (5), <channel> (9) and <item> (6).
    Case const cases[] = {
        { "<RSS><channel/></RSS>", "parsed" },
        { "<atom:feed xmlns:atom='http://www.w3.org/2005/Atom'/>", "parsed" },
        { "<?xml version='1.0'?><rdf:RDF xmlns:rdf='x'><channel/></rdf:RDF>",
            "这是 RSS 1.0（RDF）格式，暂不支持；请改用该站的 RSS 2.0 或 Atom 地址" },
        { "<!DOCTYPE html><html><head><title>x</title></head></html>",
            "这个地址返回的是网页而不是订阅源（根元素 <html>）。请在站点上找到 RSS / Atom 链接，通常形如 /feed 或 "
            "/rss.xml" },
        { "<HTML><body><br></body></HTML>",
            "这个地址返回的是网页而不是订阅源（根元素 <HTML>）。请在站点上找到 RSS / Atom 链接，通常形如 /feed 或 "
            "/rss.xml" },
        { "<opml version='2.0'/>", "这不是订阅源：根元素是 <opml>，只接受 RSS 2.0（<rss>）或 Atom（<feed>）" },
        { "", "订阅内容是空的" },
        { "<?xml version='1.0'?>\n<!-- nothing -->\n", "订阅内容是空的" },
        { "<rss><channel><item><title>cut", "订阅内容不完整：还有 4 层元素没有闭合，可能是下载被中断" },
        { "<rss><channel><item><title>x</title></item>", "订阅内容不完整：还有 2 层元素没有闭合，可能是下载被中断" },
        { "<rss><channel><item></channel></rss>",
            "订阅内容不是合法 XML（第 20 字节附近）：结束标签 </channel> 与开始标签 <item> 不匹配" },
        { "<rss><channel><item><title", "订阅内容不是合法 XML（第 20 字节附近）：标签没有结束" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(c.document), c.result) << c.document;
}

TEST(ParseFeed, KeepsTheFirst500Entries)
{
    std::string items;
    // 100 items over the limit. The surplus is dropped from the end without an error, so the last
    // entry kept is number 499.
    for (int i = 0; i < 600; ++i)
        items += "<item><title>n" + std::to_string(i) + "</title><guid>" + std::to_string(i) + "</guid></item>";
    auto feed = parsed(rss(items));
    ASSERT_EQ(feed.entries.size(), MAX_FEED_ENTRIES);
    EXPECT_EQ(feed.entries.front().title, "n0");
    EXPECT_EQ(feed.entries.back().title, "n499");
    EXPECT_EQ(feed.entries.back().guid_key, "g:499");
}

TEST(ParseFeed, OnlyItemsUnderChannelOrFeedAreEntries)
{
    // Three titles must not get through: "inner" makes no entry of its own, "late" must not
    // overwrite "kept", and "loose" sits in an item beside the channel instead of inside it.
    auto feed = parsed("<rss><channel><title>C</title>"
                       "<item><title>kept</title><item><title>inner</title></item><title>late</title></item>"
                       "</channel><item><title>loose</title></item></rss>");
    EXPECT_EQ(feed.title, "C");
    // A nested item ends the entry it is in; what follows it is no longer part of an entry.
    ASSERT_EQ(feed.entries.size(), 1u);
    EXPECT_EQ(feed.entries[0].title, "kept");
}

TEST(ParseFeed, LongGuidGivesA300CharacterKey)
{
    // With the prefix "g:", 298 characters make a key of exactly 300, so nothing is cut. The
    // second guid has 301 characters and would give 303; cut to 300, its key equals the first one.
    // Parsing still keeps both entries, and the guid field keeps its full length.
    std::string const guid(298, 'g');
    auto feed = parsed(rss("<item><guid>" + guid + "</guid></item><item><guid>" + guid + "xyz</guid></item>"));
    ASSERT_EQ(feed.entries.size(), 2u);
    EXPECT_EQ(scalar_count(feed.entries[0].guid_key), 300u);
    EXPECT_EQ(feed.entries[0].guid_key, "g:" + guid);
    EXPECT_EQ(feed.entries[1].guid_key, feed.entries[0].guid_key);
    EXPECT_EQ(feed.entries[1].guid, guid + "xyz");
}

TEST(ParseFeed, ManyCategoriesStayDistinctAndOrdered)
{
    std::string categories;
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        categories += "<category>c" + std::to_string(i) + "</category>";
        expected.push_back("c" + std::to_string(i));
    }
    // The 30 names are given twice and c7 once more through a term attribute, 61 in all. 30 must
    // remain, in the order of first appearance.
    auto feed = parsed(rss("<item>" + categories + categories + "<category term='c7'/></item>"));
    ASSERT_EQ(feed.entries.size(), 1u);
    EXPECT_EQ(feed.entries[0].categories, expected);
}

// Atom text constructs in each of their forms, and titles that hold child elements.
TEST(ParseFeed, TextConstructsGiveTheirText)
{
    struct Case {
        char const* entry;
        char const* title;
        char const* body;
    };
    // The type decides how often text is decoded. For "html", &amp;#8217; becomes &#8217; through
    // XML and then an apostrophe through HTML, and tags are removed. For "text", &lt;b&gt; is
    // decoded once and stays visible as <b>. For "xhtml" the child elements are real markup: their
    // text is joined, paragraphs are separated by a blank line, and an escaped or CDATA "<" stays
    // a literal character.
    Case const cases[] = {
        { R"(<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Less: <b>&lt;</b> &amp; more</div></title>
             <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>One</p><p>Two &amp; <i>three</i></p></div></content>)",
            "Less: < & more", "One\n\nTwo & three" },
        { R"(<title>Plain <em>and</em> emphasised</title>)", "Plain and emphasised", "" },
        { R"(<title type="html">That&amp;#8217;s &lt;b&gt;bold&lt;/b&gt;</title>
             <summary type="html">That&amp;#8217;s &lt;i&gt;it&lt;/i&gt;</summary>)",
            "That\u2019s bold", "That\u2019s it" },
        { R"(<title type="text">a &lt;b&gt; c</title><summary type="text">x</summary>)", "a <b> c", "x" },
        { R"(<title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><![CDATA[<x>]]> y</div></title>)", "<x> y",
            "" },
    };
    for (auto const& c : cases) {
        auto feed
            = parsed(std::string(R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry>)") + c.entry + "</entry></feed>");
        ASSERT_EQ(feed.entries.size(), 1u) << c.entry;
        EXPECT_EQ(feed.entries[0].title, c.title) << c.entry;
        EXPECT_EQ(feed.entries[0].body_text, c.body) << c.entry;
    }
}

// Extension elements share local names with the feed's own; the feed's own element wins whichever comes first.
TEST(ParseFeed, TheFeedsOwnNamespaceWins)
{
    std::string_view const rss_head = R"(<rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"
        xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:p="urn:private"
        xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:atom="http://www.w3.org/2005/Atom"><channel>)";
    // Here the feed's own elements carry a prefix, so having none cannot be the test for what
    // belongs to the feed; the namespace bound to the prefix has to be.
    std::string_view const atom_head = R"(<a:feed xmlns:a="http://www.w3.org/2005/Atom"
        xmlns:media="http://search.yahoo.com/mrss/">)";
    struct Case {
        std::string document;
        char const* title;
        char const* body;
        char const* link;
    };
    // The rivals come before the feed's own element in some cases and after it in others, so
    // neither "first wins" nor "last wins" would pass them all. In the second case the title
    // nested in media:content must not replace "T". The third has no elements of its own for title
    // and body, and there the extension values are used as a fallback. The last case has a prefix
    // that was never declared, which must neither fail the parse nor win over the plain title.
    Case const cases[] = {
        { std::string(rss_head) + R"(<item><media:title>Media</media:title><itunes:summary>Itunes</itunes:summary>
            <title>Own</title><description>Own body</description><atom:link href="http://x/atom"/>
            <link>http://x/own</link></item></channel></rss>)",
            "Own", "Own body", "http://x/own" },
        { std::string(rss_head) + R"(<item><p:description>Private</p:description><title>T</title>
            <media:content url="http://x/a.jpg"><media:title>Picture</media:title></media:content>
            <description>Public</description></item></channel></rss>)",
            "T", "Public", "" },
        { std::string(rss_head) + R"(<item><itunes:title>Only extension</itunes:title>
            <dc:creator>Ann</dc:creator><p:description>Private only</p:description></item></channel></rss>)",
            "Only extension", "Private only", "" },
        { std::string(atom_head) + R"(<a:entry><media:title>Media</media:title><a:title>Own</a:title>
            <a:content type="html">&lt;b&gt;Atom&lt;/b&gt;</a:content><media:content>Media body</media:content>
            </a:entry></a:feed>)",
            "Own", "Atom", "" },
        { R"(<rss version="2.0"><channel><item><undeclared:title>U</undeclared:title><title>Own</title>
            </item></channel></rss>)",
            "Own", "", "" },
    };
    for (auto const& c : cases) {
        auto feed = parsed(c.document);
        ASSERT_EQ(feed.entries.size(), 1u) << c.document;
        EXPECT_EQ(feed.entries[0].title, c.title) << c.document;
        EXPECT_EQ(feed.entries[0].body_text, c.body) << c.document;
        // A missing link reads as an empty string here, so "" in the table means that no link is
        // expected.
        EXPECT_EQ(feed.entries[0].link.value_or(""), c.link) << c.document;
    }
}

// Names of the HTML table in plain titles, which no HTML reading follows; names HTML does not know stay.
TEST(ParseFeed, HtmlNamesInTitles)
{
    struct Case {
        char const* title;
        char const* expected;
    };
    // A name is resolved once: &amp;eacute; becomes &eacute; and is not read again. &notanentity;
    // starts with "&not", which HTML also accepts without a semicolon, yet it has to stay whole.
    // &AMP; in capitals is not defined by XML but is an HTML name.
    Case const cases[] = {
        { "Caf&eacute; &mdash; &Aacute;gua&nbsp;fresca", "Caf\u00E9 \u2014 \u00C1gua fresca" },
        { "&amp;eacute; stays written", "&eacute; stays written" },
        { "&notanentity; &AMP;", "&notanentity; &" },
    };
    for (auto const& c : cases) {
        // The same text goes in as channel title and as entry title, so both paths have to resolve
        // names alike.
        auto feed = parsed(rss(
            std::string("<item><title>") + c.title + "</title></item>", std::string("<title>") + c.title + "</title>"));
        EXPECT_EQ(feed.title, c.expected) << c.title;
        ASSERT_EQ(feed.entries.size(), 1u);
        EXPECT_EQ(feed.entries[0].title, c.expected) << c.title;
    }
}
