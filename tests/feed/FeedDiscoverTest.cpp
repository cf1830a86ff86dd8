#include "feed/FeedDiscover.h"
#include "feed/FeedCatalog.h"

#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace Quill;

namespace {

std::vector<std::string> ids_of(std::vector<FeedCatalogEntry> const& rows)
{
    std::vector<std::string> ids;
    for (auto const& row : rows)
        ids.emplace_back(row.id);
    return ids;
}

} // namespace

TEST(FeedDiscover, TypedInputBecomesOneAddressOrTheCatalogueHint)
{
    std::string const hint = "这里只接受网址或订阅地址。想找现成的订阅，去上面的订阅库里挑一个。";
    struct Case {
        std::string input;
        std::string expected; // the address, or the refusal text
        bool ok;
    };
    std::vector<Case> const cases {
        { "example.com/feed", "https://example.com/feed", true },
        { "Example.com", "https://Example.com", true },
        { "example.com:8080/rss", "https://example.com:8080/rss", true },
        { "http://example.com/page", "http://example.com/page", true },
        { "HTTPS://Example.com/A", "HTTPS://Example.com/A", true },
        { "FEED://Example.com/Feed", "https://Example.com/Feed", true },
        { "feed://x.org", "https://x.org", true },
        { "two words", hint, false },
        { "rust\tnews", hint, false },
        { "news.com\xE3\x80\x80rss", hint, false }, // U+3000
        { "a\xC2\xA0"
          "b.com",
            hint, false }, // U+00A0
        { "a.com/\xE2\x80\xA8x", hint, false }, // U+2028
        { "a.com/\xC2\x85", hint, false }, // U+0085
        { "localhost:8080", hint, false },
        { "localhost:8080/feed.xml", hint, false },
        { "rust", hint, false },
        { "ftp://example.com/feed", hint, false },
        { "rss://example.com/feed", hint, false },
        { ".example.com/feed", hint, false },
        { "example./feed", hint, false },
        { "/example.com", hint, false },
    };
    for (auto const& test : cases) {
        auto address = feed_find_address(test.input);
        ASSERT_EQ(address.has_value(), test.ok) << test.input;
        EXPECT_EQ(address ? *address : address.error().to_string(), test.expected) << test.input;
        if (!address) {
            EXPECT_EQ(address.error().kind(), Error::Kind::Invalid);
        }
    }
}

TEST(FeedDiscover, PlausibleFeedAddresses)
{
    struct Case {
        std::string address;
        bool plausible;
    };
    std::vector<Case> const cases {
        { "https://example.com/sitemap.xml", false },
        { "https://example.com/Sitemap/feed.xml", false },
        { "https://example.com/feed/sitemap", true },
        { "https://example.com/feeds.php", false },
        { "https://example.com/feedback", false },
        { "https://example.com/blog/index.atom", true },
        { "https://example.com/index.RSS", true },
        { "https://example.com/atom.xml", true },
        { "https://example.com/RSS/", true },
        { "https://example.com/feeds/posts/default", true },
        { "https://example.com/", false },
        { "https://example.com", false },
        { "https://example.com/page?format=rss", false },
        { "https://example.com/page?x=/feed.xml", false },
        { "https://example.com/page#/feed", false },
        { "https://feed.example.com/page", false },
        { "/feed", true },
        { "feed.xml?x=1", true },
        { "/news/sitemap.xml", false },
        { "about.html", false },
        { "", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(feed_url_plausible(test.address), test.plausible) << test.address;
}

TEST(FeedDiscover, LinkTagsDeclaringFeeds)
{
    std::string const base = "https://example.com/blog/post/";
    struct Case {
        std::string name;
        std::string page;
        std::vector<std::string> links;
    };
    std::vector<Case> const cases {
        { "relative to the base", R"(<link rel="alternate" type="application/rss+xml" href="feed.xml">)",
            { "https://example.com/blog/post/feed.xml" } },
        { "capitals and unquoted values", "<LINK REL=Alternate TYPE=Application/Atom+XML HREF=/Atom.XML>",
            { "https://example.com/Atom.XML" } },
        { "a letter after the name", R"(<links rel="alternate" type="application/rss+xml" href="/a.xml">)", {} },
        { "a slash after the name", R"(<link/rel="alternate" type="application/rss+xml" href="/a.xml">)",
            { "https://example.com/a.xml" } },
        { "alternate stylesheet with a feed type",
            R"(<link rel="Alternate Stylesheet" type="application/rss+xml" href="/s.rss">)",
            { "https://example.com/s.rss" } },
        { "html type needs a plausible address",
            R"(<link rel=alternate type=text/html href=/about><link rel=alternate type=text/html href=/feed/>)",
            { "https://example.com/feed/" } },
        { "translations are not feeds", R"(<link rel="alternate" hreflang="zh" href="https://example.com/zh/">)", {} },
        { "no rel, or another word",
            R"(<link type="application/rss+xml" href="/a.xml">)"
            R"(<link rel="alternative" type="application/rss+xml" href="/b.xml">)",
            {} },
        { "type parameters and blanks",
            R"(<link rel="alternate" type="  application/atom+xml; charset=utf-8" href="/a">)",
            { "https://example.com/a" } },
        { "rdf, json feed and plain xml types",
            R"(<link rel=alternate type="application/rdf+xml" href=/a><link rel=alternate type="application/feed+json" href=/b>)"
            R"(<link rel=alternate type="text/xml" href=/c><link rel=alternate type="application/xml" href=/d>)",
            { "https://example.com/a", "https://example.com/b", "https://example.com/c", "https://example.com/d" } },
        { "sitemaps skipped", R"(<link rel="alternate" type="application/rss+xml" href="/SiteMap.xml">)", {} },
        { "only http and https kept",
            R"x(<link rel=alternate type=application/rss+xml href="javascript:alert(1)">)x"
            R"(<link rel=alternate type=application/rss+xml href="data:text/xml,<rss/>">)"
            R"(<link rel=alternate type=application/rss+xml href="ftp://example.com/feed.xml">)"
            R"(<link rel=alternate type=application/rss+xml href="  ">)"
            R"(<link rel=alternate type=application/rss+xml href="//cdn.example.org/f.xml">)",
            { "https://cdn.example.org/f.xml" } },
        { "repeats by scheme and trailing slash",
            R"(<link rel=alternate type=application/rss+xml href="http://example.com/feed">)"
            R"(<link rel=alternate type=application/rss+xml href="https://example.com/feed/">)"
            R"(<link rel=alternate type=application/rss+xml href="https://EXAMPLE.com/feed">)"
            R"(<link rel=alternate type=application/rss+xml href="https://example.com/other">)",
            { "http://example.com/feed", "https://example.com/other" } },
        { "a quoted > inside the tag",
            R"(<link title="a > b" rel='alternate' type="application/rss+xml" href='/q.xml' />)",
            { "https://example.com/q.xml" } },
        { "first attribute of a name counts",
            R"(<link rel=alternate type=application/rss+xml href=/first.xml href=/second.xml>)",
            { "https://example.com/first.xml" } },
        { "an unterminated quote ends the scan",
            R"(<link rel=alternate type=application/rss+xml href=/a.xml><link rel="alternate href=/b.xml>)"
            R"(<link rel=alternate type=application/rss+xml href=/c.xml>)",
            { "https://example.com/a.xml" } },
        { "no closing bracket", R"(<link rel=alternate type=application/rss+xml href=/a.xml)", {} },
        { "an empty name and blanks around equals",
            R"(<link ="x" rel=alternate  type = "application/rss+xml" href = "/e.xml">)",
            { "https://example.com/e.xml" } },
        { "a stray equals takes the next attribute as its value",
            R"(<link rel=alternate = href=/f.xml type=application/rss+xml>)", {} },
        { "a quote inside a name hides a > from the tag's end",
            R"(<link a"b >c" rel=alternate type=application/rss+xml href=/x.xml>)", { "https://example.com/x.xml" } },
        { "a link at the very end", "<p><link", {} },
        { "too short", "<lin", {} },
        { "in a real head",
            "<!DOCTYPE html>\n<html><head>\n<meta charset=utf-8>\n<link rel=\"stylesheet\" href=\"/s.css\">\n"
            "<link rel=\"icon\" href=\"/favicon.ico\">\n<link rel=\"alternate\" type=\"application/rss+xml\" "
            "title=\"Posts\" href=\"https://example.com/index.xml\">\n<link rel=\"canonical\" "
            "href=\"https://example.com/feed.xml\">\n</head><body><a href=\"/rss\">RSS</a></body></html>",
            { "https://example.com/index.xml" } },
    };
    for (auto const& test : cases)
        EXPECT_EQ(feed_discover_links(test.page, base), test.links) << test.name;

    EXPECT_TRUE(
        feed_discover_links(R"(<link rel=alternate type=application/rss+xml href=/a.xml>)", "not a url").empty());
}

TEST(FeedDiscover, ThousandsOfLinkTagsAreAllReturned)
{
    std::string page = "<html><head>";
    for (int i = 0; i < 3000; ++i)
        page += fmt::format(R"(<link rel="alternate" type="application/rss+xml" href="/f/{}.xml">)", i);
    auto links = feed_discover_links(page, "https://example.com/");
    ASSERT_EQ(links.size(), 3000u);
    EXPECT_EQ(links.front(), "https://example.com/f/0.xml");
    EXPECT_EQ(links.back(), "https://example.com/f/2999.xml");
}

TEST(FeedDiscover, LinksAreFoundAtEveryOffsetOfThePage)
{
    // The scanner reads the page in blocks: the same tag, preceded and followed by every length of other text, must
    // give the same answer wherever its name, its quotes and its ">" fall.
    std::string const tag = R"(<LiNk REL="x Alternate" title='a > "b' TYPE=application/rss+xml href="/f.XML">)";
    std::string const sitemap = R"(<link rel=alternate type=application/rss+xml href="/SiteMap.xml">)";
    std::vector<std::string> const found { "https://example.com/f.XML" };
    for (std::size_t before = 0; before <= 40; ++before) {
        std::string const head(before, '<');
        for (std::size_t after = 0; after <= 20; ++after) {
            std::string const tail(after, 'l');
            EXPECT_EQ(feed_discover_links(head + tag + tail, "https://example.com/"), found) << before << " " << after;
            EXPECT_TRUE(feed_discover_links(head + sitemap + tail, "https://example.com/").empty()) << before;
        }
        // Cut before its ">": no tag.
        EXPECT_TRUE(feed_discover_links(head + tag.substr(0, tag.size() - 1), "https://example.com/").empty())
            << before;
    }
}

TEST(FeedDiscover, ResolveKeepsOnlyWebAddresses)
{
    struct Case {
        std::string base;
        std::string href;
        std::optional<std::string> resolved;
    };
    std::vector<Case> const cases {
        { "https://example.com/a/b", "../feed", "https://example.com/feed" },
        { "https://example.com/a/b", "  /feed  ", "https://example.com/feed" },
        { "http://example.com/", "//other.org/x", "http://other.org/x" },
        { "https://example.com/", "https://例子.测试/rss", "https://xn--fsqu00a.xn--0zwm56d/rss" },
        { "https://example.com/", "mailto:a@example.com", std::nullopt },
        { "https://example.com/", "", std::nullopt },
        { "https://example.com/", "http://[::1", std::nullopt },
        { "no base", "/feed", std::nullopt },
    };
    for (auto const& test : cases)
        EXPECT_EQ(resolve_feed_link(test.base, test.href), test.resolved) << test.base << " " << test.href;
}

TEST(FeedCatalog, RowsInCategoryOrder)
{
    auto rows = feed_catalog();
    ASSERT_EQ(rows.size(), 48u);
    std::vector<std::pair<std::string, int>> runs;
    for (auto const& row : rows) {
        if (runs.empty() || runs.back().first != row.category)
            runs.emplace_back(std::string(row.category), 0);
        ++runs.back().second;
    }
    EXPECT_EQ(runs,
        (std::vector<std::pair<std::string, int>> {
            { "科技", 11 }, { "开发", 24 }, { "AI", 6 }, { "科研", 4 }, { "商业", 1 }, { "产品", 1 }, { "体育", 1 } }));
    EXPECT_EQ(rows.front().id, "sspai");
    EXPECT_EQ(rows.back().id, "espn");
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].id, FEED_CATALOG[i].id);

    // Every id is unique; every site is https; each feed lies where its row says relative to its site.
    std::set<std::string_view> ids;
    std::set<std::string> const subdomain_rows { "arstechnica", "cnblogs", "arxiv-ai", "arxiv-lg" };
    std::set<std::string> const other_domain_rows { "hnrss", "wsj-markets" };
    for (auto const& row : rows) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        EXPECT_TRUE(row.site.starts_with("https://")) << row.id;
        EXPECT_TRUE(row.url.starts_with(row.id.starts_with("arxiv") ? "http://" : "https://")) << row.id;
        auto feed_host = *feed_site_host(row.url);
        auto site_host = *feed_site_host(row.site);
        std::string id(row.id);
        if (subdomain_rows.contains(id)) {
            EXPECT_TRUE(feed_host.ends_with("." + site_host)) << id;
        } else if (other_domain_rows.contains(id)) {
            EXPECT_TRUE(!feed_host.ends_with(site_host) && !site_host.ends_with(feed_host)) << id;
        } else {
            EXPECT_EQ(feed_host, site_host) << id;
        }
    }
}

TEST(FeedCatalog, SiteHostKeys)
{
    std::map<std::string, std::optional<std::string>> const cases {
        { "https://www.www.Example.COM:8080/x?y#z", "example.com" },
        { "ftp://user:pw@host.example.org/path", "host.example.org" },
        { "  www.sspai.com  ", "sspai.com" },
        { "HTTPS://WWW.ÉCOLE.FR/", "école.fr" },
        { "https://a@b@c.org", "c.org" },
        { "example.com?q", "example.com" },
        { "https://localhost:8080/", std::nullopt },
        { "rust", std::nullopt },
        { "www.com", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& [address, key] : cases)
        EXPECT_EQ(feed_site_host(address), key) << address;
}

TEST(FeedCatalog, MatchesBySite)
{
    struct Case {
        std::string address;
        std::vector<std::string> ids;
    };
    std::vector<Case> const cases {
        { "https://sspai.com/", { "sspai" } },
        { "https://www.sspai.com/", { "sspai" } },
        { "sspai.com", { "sspai" } },
        { "https://sspai.com:8443/", { "sspai" } },
        { "https://reader@sspai.com/", { "sspai" } },
        { "https://sspai.com/post/123", { "sspai" } },
        { "https://sspai.com/?q=1", { "sspai" } },
        { "https://sspai.com#top", { "sspai" } },
        { "https://m.sspai.com/", { "sspai" } },
        { "https://arstechnica.com/gadgets/", { "arstechnica" } },
        { "https://news.ycombinator.com/", {} },
        { "https://arxiv.org/abs/2401.00001", { "arxiv-ai", "arxiv-lg" } },
        { "https://www.arxiv.org/", { "arxiv-ai", "arxiv-lg" } },
        { "https://export.arxiv.org/", {} },
        { "https://notsspai.com/", {} },
        { "sspai", {} },
        { "https://localhost/", {} },
    };
    for (auto const& test : cases)
        EXPECT_EQ(ids_of(feed_catalog_matches(test.address)), test.ids) << test.address;
}

TEST(FeedDiscover, PagesAsSiteGeneratorsWriteThem)
{
    struct Case {
        std::string file;
        std::string base;
        std::vector<std::string> links;
    };
    std::vector<Case> const cases {
        // The oEmbed link's type begins with text/xml, so it counts as declared; its probe fails later.
        { "wordpress.html", "https://notes.example.cn/",
            { "https://notes.example.cn/feed/", "https://notes.example.cn/comments/feed/",
                "https://notes.example.cn/wp-json/oembed/1.0/"
                "embed?url=https%3A%2F%2Fnotes.example.cn%2F&#038;format=xml" } },
        { "hugo.html", "https://field.example.org/", { "https://field.example.org/index.xml" } },
        { "ghost.html", "https://harbour.example.com/", { "https://harbour.example.com/rss/" } },
        { "blogger.html", "https://letters.example.com/",
            { "http://letters.example.com/feeds/posts/default",
                "http://letters.example.com/feeds/posts/default?alt=rss" } },
        { "jekyll.html", "https://orchard.example.io/", { "https://orchard.example.io/feed.xml" } },
        { "no-feed.html", "https://docs.example.org/manual/types.html", {} },
    };
    for (auto const& test : cases) {
        auto page
            = Testing::read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/feed/samples/pages" / test.file);
        EXPECT_EQ(feed_discover_links(page, test.base), test.links) << test.file;
    }
}
