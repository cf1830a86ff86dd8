#include "common/SyncDirty.h"
#include "feed/FeedTestSupport.h"

#include <gtest/gtest.h>
#include <map>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// The file as the interface sends it: an array of byte values.
Json bytes_of(std::string_view text)
{
    Json bytes = Json::array();
    for (unsigned char c : text)
        bytes.push_back(static_cast<int>(c));
    return bytes;
}

Json counts(int added, int duplicates, int invalid, int truncated, int new_groups)
{
    return Json { { "added", added }, { "duplicates", duplicates }, { "invalid", invalid }, { "truncated", truncated },
        { "newGroups", new_groups } };
}

class OpmlImport : public FeedFixture {
protected:
    Json import(std::string_view text) { return call("feed_import_opml", { { "bytes", bytes_of(text) } }); }

    // url → group of every subscription.
    std::map<std::string, std::string> subscriptions()
    {
        std::map<std::string, std::string> out;
        for (auto const& row : call("feed_subscriptions"))
            out[row["url"].get<std::string>()] = row["group"].get<std::string>();
        return out;
    }
};

} // namespace

TEST_F(OpmlImport, AnExportWithRepeatsAndBadAddresses)
{
    std::string const long_group = "Forty-one characters make this folder lon";
    subscribe("https://old.example.com/rss", "Old", long_group.substr(0, 40));
    take_sync_dirty();

    EXPECT_EQ(import(sample("import-mixed.opml")).dump(), counts(5, 2, 1, 0, 1).dump());
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(subscriptions(),
        (std::map<std::string, std::string> {
            { "https://old.example.com/rss", long_group.substr(0, 40) },
            { "https://news.example.org/feed.xml", "Tech" },
            { "https://lab.example.net/notes", "Tech" },
            { "https://lab.example.net/notes/", "Tech" },
            { "https://pod.example.com/episodes.rss", "" },
            { "https://long.example.com/atom.xml", long_group.substr(0, 40) },
        }));
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE display_name = 'Quill News'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE display_name = 'Podcast & talk'"), 1);

    // The same file again: everything it added is now a duplicate, and nothing is written.
    EXPECT_EQ(import(sample("import-mixed.opml")).dump(), counts(0, 7, 1, 0, 0).dump());
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(OpmlImport, NewGroupsCountNamesNoSubscriptionHadBefore)
{
    EXPECT_EQ(import(sample("import-two-groups.opml")), counts(10, 0, 0, 0, 2));
    auto groups = subscriptions();
    EXPECT_EQ(groups["https://zines.example.org/rss"], "Reading");
    EXPECT_EQ(groups["https://alerts.example.com/feed.xml"], "Work/Daily");

    std::string into_existing = "<opml><body><outline text=\"Reading\">";
    for (int i = 0; i < 3; ++i)
        into_existing += fmt::format("<outline text=\"n{0}\" xmlUrl=\"https://n{0}.example.org/feed\"/>", i);
    into_existing += "</outline></body></opml>";
    EXPECT_EQ(import(into_existing), counts(3, 0, 0, 0, 0));
}

TEST_F(OpmlImport, AnExportInAChineseEncoding)
{
    EXPECT_EQ(import(sample("import-gb18030.opml")), counts(2, 0, 0, 0, 1));
    EXPECT_EQ(subscriptions(),
        (std::map<std::string, std::string> { { "https://shaonian.example.cn/feed?a=1&b=2", "科技新闻" },
            { "https://geek.example.cn/rss", "科技新闻" } }));
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE display_name = '少年派 & 朋友'"), 1);
}

TEST_F(OpmlImport, ThousandFeedsAtMost)
{
    std::string text = "<?xml version=\"1.0\"?><opml version=\"2.0\"><body>";
    for (int i = 0; i < 1005; ++i)
        text += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"https://f{0}.example.org/rss\"/>\n", i);
    text += "</body></opml>";
    EXPECT_EQ(import(text), counts(1000, 0, 0, 5, 0));
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE kind = 'rss'"), 1000);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE config_json LIKE '%f999.example.org%'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE config_json LIKE '%f1000.example.org%'"), 0);
}

TEST_F(OpmlImport, AWriteFailurePartWayKeepsWhatWasAdded)
{
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER stop_third BEFORE INSERT ON connector\n"
                                    "WHEN (SELECT count(*) FROM connector WHERE kind = 'rss') >= 2\n"
                                    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    auto text = refusal("feed_import_opml", { { "bytes", bytes_of(sample("import-two-groups.opml")) } });
    EXPECT_EQ(text, "导入中断：已新增 2 个，之后出错：数据库错误：disk is full");
    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_state"), 2);
    EXPECT_TRUE(take_sync_dirty());

    // Broken off before anything was added: the flag stays clear.
    ASSERT_TRUE(raw().execute_batch("DROP TRIGGER stop_third;\n"
                                    "CREATE TRIGGER stop_all BEFORE INSERT ON connector\n"
                                    "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    text = refusal("feed_import_opml",
        { { "bytes", bytes_of("<opml><body><outline xmlUrl=\"https://x.example.org/f\"/></body></opml>") } });
    EXPECT_EQ(text, "导入中断：已新增 0 个，之后出错：数据库错误：read-only");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(OpmlImport, FilesThatAreNoListWriteNothing)
{
    struct Case {
        std::string name;
        std::string text;
        std::string refusal; // a prefix for malformed XML, whose description is the reader's
    };
    std::vector<Case> const cases {
        { "a feed", sample("quill-news.rss"),
            "这是订阅源本身，不是订阅列表（OPML）。请用「添加」直接订阅这个地址，或在阅读器里导出 OPML 后再导入" },
        { "an atom feed", sample("lab-notes.atom"),
            "这是订阅源本身，不是订阅列表（OPML）。请用「添加」直接订阅这个地址，或在阅读器里导出 OPML 后再导入" },
        { "a web page", sample("landing-page.html"), "这个文件是网页，不是 OPML 订阅列表" },
        { "rdf", "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>",
            "这不是 OPML 订阅列表：根元素是 <rdf>，应为 <opml>" },
        { "empty", "", "OPML 文件是空的" },
        { "text only", "just some words\n", "OPML 文件是空的" },
        { "cut after two outlines",
            "<opml><body><outline text=\"A\"><outline text=\"B\"><outline xmlUrl=\"https://a.example/f\"/>",
            "OPML 内容不完整：还有 2 层 <outline> 没有闭合，文件可能被截断了" },
        { "malformed", "<opml><body><outline xmlUrl=\"https://a.example/f\"></body></opml>", "OPML 不是合法 XML（第 " },
        { "cut inside a tag", "<opml><body><outline xmlUrl=\"https://a.ex", "OPML 不是合法 XML（第 " },
    };
    for (auto const& test : cases) {
        auto text = refusal("feed_import_opml", { { "bytes", bytes_of(test.text) } });
        EXPECT_TRUE(text.starts_with(test.refusal)) << test.name << ": " << text;
    }
    for (Json element : { Json(256), Json(-1), Json(2.5), Json("a"), Json(nullptr) }) {
        Json bytes = bytes_of("<opml><body><outline xmlUrl=\"https://a.example/f\"/></body></opml>");
        bytes.push_back(element);
        auto text = refusal("feed_import_opml", { { "bytes", bytes } });
        EXPECT_TRUE(text.starts_with("invalid args `bytes` for command `feed_import_opml`")) << text;
    }
    EXPECT_FALSE(refusal("feed_import_opml", { { "bytes", "<opml/>" } }).empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 0);
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(OpmlImport, AddressesThatCannotBeReadCountAsInvalid)
{
    auto text
        = "<opml><body>"
          "<outline text=\"Broken\" xmlUrl=https://unquoted.example.org/feed />"
          "<outline text=\"Fine\" xmlUrl=\"https://fine.example.org/feed\"/>"
          "<outline text=\"Mail\" xmlUrl=\"mailto:me@example.org\"/>"
          "<outline text=\"Blank folder\" xmlUrl=\"   \"><outline xmlUrl=\"https://inner.example.org/f\"/></outline>"
          "</body></opml>";
    EXPECT_EQ(import(text), counts(2, 0, 2, 0, 1));
    EXPECT_EQ(subscriptions()["https://inner.example.org/f"], "Blank folder");
}
