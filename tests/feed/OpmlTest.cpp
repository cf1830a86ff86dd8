#include "feed/Opml.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

std::string opml(std::string_view body)
{
    return "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head><title>subs</title></head><body>" + std::string(body)
        + "</body></opml>";
}

OpmlFeedList read(std::string_view bytes)
{
    auto list = read_opml(bytes);
    EXPECT_TRUE(list) << (list ? "" : list.error());
    return list ? std::move(*list) : OpmlFeedList {};
}

std::string describe(OpmlFeedList const& list)
{
    std::string out;
    for (auto const& feed : list.feeds)
        out += feed.url + "|" + feed.title + "|" + feed.group + "\n";
    return out;
}

} // namespace

TEST(Opml, FoldersBecomeGroups)
{
    auto list = read(opml(R"(
      <outline title="A">
        <outline text="B">
          <outline type="rss" text="One" xmlUrl="http://one/feed"/>
          <outline title="Two" text="ignored" xmlUrl=" http://two/feed ">
            <outline xmlUrl="http://inside-a-feed/"/>
          </outline>
        </outline>
        <outline title=" " text="   "><outline xmlUrl="http://no-level/" title="  " text="T"/></outline>
        <outline text="Empty"/>
        <outline xmlUrl="http://after-empty/"/>
      </outline>
      <outline xmlUrl="http://top/"/>)"));
    EXPECT_EQ(describe(list),
        "http://one/feed|One|A/B\n"
        "http://two/feed|Two|A/B\n"
        "http://inside-a-feed/||A/B\n"
        "http://no-level/|T|A\n"
        "http://after-empty/||A\n"
        "http://top/||\n");
    EXPECT_EQ(list.truncated, 0u);
}

TEST(Opml, AttributeSpellingsAndValues)
{
    auto list = read(opml(R"(
      <outline xmlurl="http://a/"/>
      <outline xmlUrl="http://b/"/>
      <outline XMLURL="http://c/"/>
      <outline ns:xmlUrl="http://d/"/>
      <outline text="Folder" xmlUrl="   "><outline xmlUrl="http://e/?x=1&amp;y=2" title="&#x4E2D; &lt;3"/></outline>
      <outline xmlUrl="http://f/" xmlUrl="http://repeat/"/>
      <outline xmlUrl="http://g/" xmlurl="http://later/"/>
      <outline xmlUrl="http://h/&nbsp;" title="T"/>
      <outline xmlUrl=http://unquoted/ />)"));
    EXPECT_EQ(describe(list),
        "http://a/||\n"
        "http://b/||\n"
        "http://c/||\n"
        "http://d/||\n"
        "http://e/?x=1&y=2|中 <3|Folder\n"
        "http://f/||\n"
        "http://later/||\n"
        "http://h/&nbsp;|T|\n");
    EXPECT_EQ(list.unreadable, 1u);
}

// Hand-written lists put bare "&" in addresses and titles; every feed outline ends up either read or counted.
TEST(Opml, BareAmpersandsAndUnreadableAddresses)
{
    struct Case {
        char const* outline;
        char const* feeds;
        std::size_t unreadable;
    };
    Case const cases[] = {
        { R"(<outline xmlUrl="http://x/rss?a=1&b=2" title="News"/>)", "http://x/rss?a=1&b=2|News|\n", 0 },
        { R"(<outline xmlUrl="http://x/?q=a&amp;b" title="Tom & Jerry"/>)", "http://x/?q=a&b|Tom & Jerry|\n", 0 },
        { R"(<outline xmlUrl="http://x/?a=&#38;&" title="&;&#;"/>)", "http://x/?a=&&|&;&#;|\n", 0 },
        { R"(<outline xmlUrl="http://x/?&unknown;" title="R&D"/>)", "http://x/?&unknown;|R&D|\n", 0 },
        { R"(<outline xmlUrl="http://x/?a&copy;" text="Caf&eacute; &amp;eacute;"/>)",
            "http://x/?a&copy;|Caf\u00E9 &eacute;|\n", 0 },
        { R"(<outline xmlUrl=http://x/unquoted title="U"/>)", "", 1 },
        { R"(<outline text="Folder" xmlUrl/><outline xmlUrl="http://y/"/>)", "http://y/||\n", 0 },
    };
    for (auto const& c : cases) {
        auto list = read(opml(c.outline));
        EXPECT_EQ(describe(list), c.feeds) << c.outline;
        EXPECT_EQ(list.unreadable, c.unreadable) << c.outline;
    }
}

TEST(Opml, CollectsAtMost1000Feeds)
{
    std::string body;
    for (int i = 0; i < 1005; ++i)
        body += "<outline xmlUrl=\"http://f/" + std::to_string(i) + "\"/>";
    auto list = read(opml(body));
    ASSERT_EQ(list.feeds.size(), MAX_OPML_FEEDS);
    EXPECT_EQ(list.feeds.back().url, "http://f/999");
    EXPECT_EQ(list.truncated, 5u);
}

TEST(Opml, Refusals)
{
    struct Case {
        std::string bytes;
        char const* error;
    };
    Case const cases[] = {
        { "", "OPML 文件是空的" },
        { "just some text\n", "OPML 文件是空的" },
        { "<?xml version='1.0'?><!-- no element -->", "OPML 文件是空的" },
        { "<opml><body><outline text='A'><outline text='B'>",
            "OPML 内容不完整：还有 2 层 <outline> 没有闭合，文件可能被截断了" },
        { "<opml><body><outline text='A'><outline text='B' xmlUrl=\"http://",
            "OPML 不是合法 XML（第 30 字节附近）：标签没有结束" },
        { "<opml><body></outline></body></opml>",
            "OPML 不是合法 XML（第 12 字节附近）：结束标签 </outline> 与开始标签 <body> 不匹配" },
        { "<rss version='2.0'><channel/></rss>",
            "这是订阅源本身，不是订阅列表（OPML）。请用「添加」直接订阅这个地址，或在阅读器里导出 OPML 后再导入" },
        { "<feed xmlns='http://www.w3.org/2005/Atom'/>",
            "这是订阅源本身，不是订阅列表（OPML）。请用「添加」直接订阅这个地址，或在阅读器里导出 OPML 后再导入" },
        { "<!DOCTYPE html><HTML><body></body></HTML>", "这个文件是网页，不是 OPML 订阅列表" },
        { "<rdf:RDF xmlns:rdf='x'/>", "这不是 OPML 订阅列表：根元素是 <rdf>，应为 <opml>" },
    };
    for (auto const& c : cases) {
        auto list = read_opml(c.bytes);
        ASSERT_FALSE(list) << c.bytes;
        EXPECT_EQ(list.error(), c.error) << c.bytes;
    }
}

TEST(Opml, RootSpellings)
{
    for (std::string_view root : { "OPML", "x:opml" }) {
        auto text = "<" + std::string(root) + "><body><outline xmlUrl='http://a/'/></body></" + std::string(root) + ">";
        EXPECT_EQ(read(text).feeds.size(), 1u) << root;
    }
    // Outlines count wherever they stand, and other open elements at the end do not matter.
    auto list = read("<opml><outline xmlUrl='http://a/'/><body>");
    EXPECT_EQ(list.feeds.size(), 1u);
}

TEST(Opml, DecodesLikeAFeed)
{
    // GBK bytes under a declaration, and UTF-16LE with a byte-order mark.
    auto gbk = read("<?xml version='1.0' encoding='gbk'?><opml><body><outline text='\xD6\xD0\xCE\xC4' "
                    "xmlUrl='http://a/'/></body></opml>");
    ASSERT_EQ(gbk.feeds.size(), 1u);
    EXPECT_EQ(gbk.feeds[0].title, "中文");
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string_view("<opml><outline xmlUrl='http://u/'/></opml>")) {
        utf16 += c;
        utf16 += '\0';
    }
    auto wide = read(utf16);
    ASSERT_EQ(wide.feeds.size(), 1u);
    EXPECT_EQ(wide.feeds[0].url, "http://u/");
}

TEST(Opml, DeepGroupsEndWhereTheStoredNameIsDecided)
{
    std::string body;
    for (int i = 0; i < 20; ++i)
        body += "<outline text='abcde'>";
    body += "<outline xmlUrl='http://deep/'/>";
    for (int i = 0; i < 20; ++i)
        body += "</outline>";
    auto list = read(opml(body));
    ASSERT_EQ(list.feeds.size(), 1u);
    // 41 characters of names: more than the 40 a stored group keeps.
    EXPECT_EQ(list.feeds[0].group, "abcde/abcde/abcde/abcde/abcde/abcde/abcde/abcde/a");
}
