// feed_subscribe: the preset catalogue and its look-up, and subscriptions against the scripted server standing in
// for public feed hosts.

#include "DataFixture.h"
#include "feed/FeedPeers.h"
#include "feed/FeedStore.h"
#include "net/Peers.h"

#include <fmt/format.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

TEST(FeedPresets, LookUpByKeyAliasNameAndKeyFragment)
{
    struct Case {
        std::string_view text;
        std::optional<std::string_view> key;
    };
    // Several keys contain "markets", and the first in catalogue order wins. The blank text has to
    // be turned away before the search by fragment, since an empty string is contained in any key.
    Case const cases[] = {
        { "彭博", "bloomberg-markets" }, // an alias
        { "markets", "cnbc-markets" }, // the first key that contains it
        { "NIKKEI", "nikkei-asia" }, // an alias after lower-casing
        { "  WallStreetCN ", "wallstreetcn" }, // a key
        { "BBC Business", "bbc-business" }, // an alias of two words
        { "科技", "bloomberg-tech" }, // the display name contains it
        { "头条", "marketwatch-top" },
        { "politics", "bloomberg-politics" },
        { "Financial TIMES", "ft" },
        { "nope", std::nullopt },
        { "  ", std::nullopt },
    };
    for (auto const& each : cases) {
        auto found = find_feed_preset(each.text);
        // The key is wrapped in an optional so that a miss can be compared like a hit, with
        // nullopt equal to nullopt.
        EXPECT_EQ(found ? std::optional(found->key) : std::nullopt, each.key) << each.text;
    }
    auto presets = feed_presets();
    // Asserted because the lines below index up to 10. Indexes start at 0, so presets[1] is number
    // 2 in the printed catalogue and presets[10] is number 11.
    ASSERT_EQ(presets.size(), FEED_PRESET_COUNT);
    EXPECT_EQ(presets[1].url, "https://feeds.bloomberg.com/markets/news.rss");
    EXPECT_EQ(presets[10].lang, "中");
}

// An RSS document of `count` items, one day apart, the newest last.
std::string rss(int count)
{
    std::string out = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Quill Weekly</title>";
    // Item i is dated December 1 + i, so Post 4 of five falls on the 5th. With the newest last, an
    // answer that lists the newest first cannot simply follow the order of the document. The dates
    // are valid up to 31 items.
    for (int i = 0; i < count; ++i)
        out += fmt::format("<item><title>Post {0}</title><guid>p-{0}</guid><pubDate>{1:02} Dec 2026 08:00:00 "
                           "GMT</pubDate></item>",
            i, 1 + i);
    return out + "</channel></rss>";
}

Json route(std::string body, std::string type)
{
    return { { "body", std::move(body) }, { "headers", { { "Content-Type", std::move(type) } } } };
}

// The links are relative to the root of the host, so the tool has to resolve them against the page
// address before it can list or fetch them.
std::string page_with_links(int count)
{
    std::string page = "<html><head>";
    for (int i = 0; i < count; ++i)
        page += fmt::format(R"(<link rel="alternate" type="application/rss+xml" href="/feeds/{}.xml">)", i);
    return page + "</head><body>hi</body></html>";
}

class FeedSubscribe : public DataFixture {
protected:
    // The hook needs the port of the running server. Members are built in the order of their
    // declaration, so m_server has to stay declared before m_hook.
    FeedSubscribe()
        : m_hook({ m_server.port() })
    {
    }
    // The base set-up comes first, since it prepares the stores and the account and registers the
    // tools with default options. Registering again afterwards puts the five-second limits in
    // force.
    void SetUp() override
    {
        DataFixture::SetUp();
        DataToolOptions options;
        options.discovery.page_timeout = std::chrono::seconds(5);
        options.sync.timeout = std::chrono::seconds(5);
        register_tools(options);
        auto origin = fmt::format("http://feeds.test:{}", m_server.port());
        // All nine origins point at the one scripted server, so the preset addresses differ in
        // their paths alone and the routes below can serve them.
        set_feed_preset_hosts({ origin, origin, origin, origin, origin, origin, origin, origin, origin });
        // Of the feeds the pages link to, just number 0 has a route, because no test fetches
        // another. The two 404 routes answer alike and differ in their paths, which matters in
        // RefusedAddressesAndFailedFetches.
        m_server.set_routes({ { "/markets/news.rss", route(rss(5), "application/rss+xml") },
            { "/feeds/0.xml", route(rss(2), "application/rss+xml") },
            { "/ten", route(page_with_links(10), "text/html; charset=utf-8") },
            { "/one", route(page_with_links(1), "text/html; charset=utf-8") },
            { "/none", route("<html><head></head></html>", "text/html") },
            { "/gone.xml", { { "status", 404 }, { "body", "no" } } },
            { "/missing-page", { { "status", 404 }, { "body", "no" } } } });
    }
    // The preset hosts outlive the fixture, so they are reset here; otherwise later tests would be
    // sent to the port of a server that is gone.
    void TearDown() override
    {
        set_feed_preset_hosts({});
        DataFixture::TearDown();
    }
    std::string url(std::string_view path) const
    {
        return fmt::format("http://feeds.test:{}{}", m_server.port(), path);
    }
    std::int64_t subscriptions() { return scalar("SELECT count(*) FROM connector WHERE kind = 'rss'"); }

    NoProxyEnv m_no_proxy;
    FakeHttp m_server;
    PublicHostHook m_hook;
    // The feed gives its times in GMT and the answers print local time, so 08:00 stays 08:00 only
    // with the zone fixed.
    ScopedTimeZone m_zone { "UTC" };
};

TEST_F(FeedSubscribe, APresetIsSubscribedSyncedAndItsNewestTitlesListed)
{
    // The blanks around the name must not keep the preset from being found.
    auto answer = text("feed_subscribe", { { "preset", " 彭博 " } });
    // The number is assigned when the subscription is stored, so it is read back from the database
    // to build the expected answer.
    auto id = raw().query_row("SELECT id FROM connector WHERE kind = 'rss'",
        [](Statement& row) { return DbResult<std::string>(row.column_text(0)); });
    ASSERT_TRUE(id);
    // All five items are new and unread, but the answer lists just the three newest: Post 4, 3 and
    // 2.
    EXPECT_EQ(answer,
        fmt::format(
            "已把《Quill Weekly》加进订阅（编号 {}）。\n地址：{}\n立刻同步了一次：新增 5 条，跳过 0 条（已存在），更新 "
            "0 "
            "条。\n现在这个源共 5 条，其中未读 5 条。\n最新的几条：\n1. 《Post 4》（2026-12-05 08:00）\n2. 《Post "
            "3》（2026-12-04 08:00）\n3. 《Post 2》（2026-12-03 08:00）\n把这些标题告诉用户（他有哪条想看，用 "
            "feed_read 读正文）。以后问「这个源有什么新的」用 feed_overview。",
            *id, url("/markets/news.rss")));

    // The same address again: the existing subscription, synchronised once more.
    auto again = text("feed_subscribe", { { "url", url("/markets/news.rss") } });
    // The first call used the preset and this one the address. The same number in the answer shows
    // that both lead to one subscription.
    EXPECT_TRUE(again.starts_with(fmt::format("已把《Quill Weekly》加进订阅（编号 {}）。", *id))) << again;
    EXPECT_NE(again.find("立刻同步了一次："), std::string::npos) << again;
    EXPECT_EQ(subscriptions(), 1);
}

TEST_F(FeedSubscribe, TheCatalogueAndUnknownPresets)
{
    // A call without arguments lists the catalogue and counts as a success, unlike an unknown
    // preset.
    auto catalogue = run("feed_subscribe");
    EXPECT_TRUE(catalogue.ok);
    EXPECT_TRUE(catalogue.text.starts_with("内置的国际财经订阅源（都是 2026-11-07 "
                                           "实测返回条目的，条数即当天实测）：\n1. cnbc-markets — CNBC · 市场（英，30 "
                                           "条，纯市场/财经，更新最勤，正文有摘要）\n   "
        + url("/id/10000664/device/rss/rss.html") + "\n2. bloomberg-markets"))
        << catalogue.text;
    EXPECT_NE(catalogue.text.find("\n11. wallstreetcn — 华尔街见闻（中，"), std::string::npos);
    EXPECT_NE(catalogue.text.find("\n挑一条再调用一次本工具：feed_subscribe(preset="), std::string::npos);

    // The name is quoted without the blanks that the first call below puts around it.
    auto const refusal = std::string(
        "没有叫「Reuters」的内置源。可用的 preset：\"cnbc-markets\"、\"bloomberg-markets\"、"
        "\"bloomberg-tech\"、\"bloomberg-politics\"、\"wsj-markets\"、\"ft\"、\"bbc-business\"、"
        "\"nikkei-asia\"、\"marketwatch-top\"、\"scmp-business\"、\"wallstreetcn\"（也都接受中文名，"
        "例如「彭博」「华尔街见闻」）。\n不带 preset、不带 url 调用一次本工具，会把目录连地址一起列出来。");
    EXPECT_EQ(failure("feed_subscribe", { { "preset", " Reuters " } }), refusal);
    // Refused even with a usable address beside it.
    EXPECT_EQ(failure("feed_subscribe", { { "preset", "Reuters" }, { "url", url("/markets/news.rss") } }), refusal);
    // Neither the catalogue nor a refusal may leave a subscription behind.
    EXPECT_EQ(subscriptions(), 0);
}

TEST_F(FeedSubscribe, PagesOfferingFeeds)
{
    auto ten = text("feed_subscribe", { { "url", url("/ten") } });
    std::string listed;
    // The answer gives the full count of 10 but lists the first eight links, numbered from 1 while
    // the paths start at 0.
    for (int i = 0; i < 8; ++i)
        listed += fmt::format("{}. {}\n", i + 1, url(fmt::format("/feeds/{}.xml", i)));
    EXPECT_EQ(ten,
        fmt::format("「{}」里有 10 "
                    "个订阅入口，需要用户选一个：\n{}把这几个列给用户问「订哪个」，再用他选中的那一条调用一次本工具。"
                    "**不要替他挑**：多个入口常常是「全部 / 只要快讯 / 某个栏目」，选错了用户会收到一堆不想要的东西。",
            url("/ten"), listed));
    // With several links the choice is left to the user, so nothing is stored yet.
    EXPECT_EQ(subscriptions(), 0);

    // A page with a single link needs no choice: the link is followed at once, and the address
    // stored is that of the feed, not of the page. Its feed holds two items, hence 2 new ones.
    auto one = text("feed_subscribe", { { "url", url("/one") }, { "title", "Mine" }, { "group", "财经" } });
    EXPECT_NE(one.find(fmt::format("\n地址：{}\n立刻同步了一次：新增 2 条", url("/feeds/0.xml"))), std::string::npos)
        << one;
    EXPECT_EQ(subscriptions(), 1);

    EXPECT_TRUE(
        failure("feed_subscribe", { { "url", url("/none") } })
            .starts_with(fmt::format("「{}」这个页面里没有订阅入口（既没有 rel=alternate 的 <link>", url("/none"))));
}

// The group is passed on as given, blank included, and left out when absent: the store then files it ungrouped.
TEST_F(FeedSubscribe, GroupAsGivenOrLeftOut)
{
    struct Case {
        std::string path;
        std::optional<std::string> group;
        std::string stored;
    };
    // Each case has its own path and so its own subscription. The last shows that blanks are
    // trimmed at the ends and that a run of them inside, here blank, tab, blank, becomes one. Its
    // feed answers 404, and the group is stored all the same.
    Case const cases[] = {
        { "/markets/news.rss", std::nullopt, "" },
        { "/feeds/0.xml", "   ", "" },
        { "/gone.xml", " 财经 \t 新闻 ", "财经 新闻" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.path);
        Json arguments = { { "url", url(entry.path) } };
        // The key is added only when the case has a group, which keeps an absent group apart from
        // a blank one.
        if (entry.group)
            arguments["group"] = *entry.group;
        (void)run("feed_subscribe", arguments);
        // Address and group are matched in one query, so the count is 1 only if this very feed has
        // the expected group.
        EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM feed_state JOIN connector ON connector.id = connector_id "
                                     "WHERE json_extract(config_json, '$.url') = '{}' AND group_name = '{}'",
                      url(entry.path), entry.stored)),
            1);
    }
}

TEST_F(FeedSubscribe, RefusedAddressesAndFailedFetches)
{
    struct Case {
        std::string url;
        std::string prefix;
    };
    // The first four are refused for the address itself, the last because the page could not be
    // opened. /missing-page and /gone.xml both answer 404, yet the one fails and the other, below,
    // stays subscribed, so the path decides whether an address is opened as a page first.
    Case const cases[] = {
        { "ftp://feeds.test/rss.xml", "这个订阅地址不能用：" },
        { "http://192.168.1.10/feed.xml", "这个订阅地址不能用：拒绝访问内网 / 回环地址 192.168.1.10。" },
        { "http://printer.local/feed.xml", "这个订阅地址不能用：拒绝访问本机主机名 printer.local。" },
        { "http://10.0.0.2/start", "这个订阅地址不能用：拒绝访问内网 / 回环地址 10.0.0.2。" },
        { url("/missing-page"), "这个地址打不开：" },
    };
    for (auto const& each : cases) {
        auto answer = failure("feed_subscribe", { { "url", each.url } });
        EXPECT_TRUE(answer.starts_with(each.prefix)) << each.url << ": " << answer;
    }
    EXPECT_EQ(subscriptions(), 0);

    // A feed that cannot be fetched stays subscribed; the answer says so.
    auto gone = text("feed_subscribe", { { "url", url("/gone.xml") } });
    // The call succeeds although nothing was fetched, so the text of the answer is what tells the
    // user about it.
    EXPECT_NE(gone.find("但它这次**没有抓到内容**："), std::string::npos) << gone;
    EXPECT_EQ(subscriptions(), 1);
}

} // namespace
