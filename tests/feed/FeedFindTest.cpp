/*
 * Checks feed discovery against HTTP routes set up by each test: which addresses are requested, in
 * what order, and what comes back as candidates or as notes. A test usually gives m_server its
 * routes, calls find(), which hands a fixed catalogue list and time-outs to feed_find, and then
 * compares the result with paths_requested(). The rules pinned here form a chain: an address that
 * looks like a feed is probed alone, otherwise its page is fetched and up to three declared links
 * are tried, and catalogue rows follow when no link works. Routes must be in place before the
 * search starts.
 */
#include "common/SyncDirty.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedPeers.h"
#include "feed/FeedTestSupport.h"
#include "net/Peers.h"

#include <chrono>

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// An RSS document of `count` items; dated ones one day apart, the newest last.
std::string rss(int count, std::string const& title = "Quill Weekly", bool dated = true)
{
    // The title is padded with blanks, so an expected "Quill Weekly" also shows that titles are
    // trimmed, and an empty title reaches the parser as nothing but whitespace.
    std::string out = fmt::format("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title> {} </title>", title);
    for (int i = 0; i < count; ++i) {
        out += fmt::format("<item><title>Post {0}</title><guid>p-{0}</guid>", i);
        // The day runs from 01 to 28 and then wraps, which keeps the date valid for long feeds:
        // item 27 gets 28 December and item 28 gets 1 December again. The newest item is therefore
        // last only up to 28 items.
        if (dated)
            out += fmt::format("<pubDate>{:02} Dec 2026 08:00:00 GMT</pubDate>", 1 + i % 28);
        out += "</item>";
    }
    return out + "</channel></rss>";
}

Json feed_route(std::string body)
{
    return { { "body", std::move(body) }, { "headers", { { "Content-Type", "application/rss+xml; charset=utf-8" } } } };
}

Json page_route(std::string body)
{
    return { { "body", std::move(body) }, { "headers", { { "Content-Type", "text/html; charset=utf-8" } } } };
}

Json missing_route()
{
    return { { "status", 404 }, { "body", "no" } };
}

std::string link_tag(std::string const& href, std::string const& type = "application/rss+xml")
{
    return fmt::format(R"(<link rel="alternate" type="{}" href="{}">)", type, href);
}

// Gives the paths in the order m_server recorded them, which lets a test prove that an address was
// never asked for. Connections to m_silent do not show up here.
std::vector<std::string> paths_requested(FakeHttp& server)
{
    std::vector<std::string> paths;
    for (auto const& request : server.requests())
        paths.push_back(request["path"].get<std::string>());
    return paths;
}

// Fixture that joins the feed store of FeedFixture with two local endpoints, one that answers from
// routes and one that stays silent. The hook is given both ports, so the endpoints have to exist
// before it does.
class FeedFind : public FeedFixture {
protected:
    FeedFind()
        : m_hook({ m_server.port(), m_silent.port() })
    {
    }

    std::string url(std::string_view path, std::string_view host = "feeds.test") const
    {
        return fmt::format("http://{}:{}{}", host, m_server.port(), path);
    }

    // Runs feed_find with a catalogue that returns the same rows whatever it is asked, and one
    // time-out for both page and probes. A failed call is reported with EXPECT and yields an empty
    // result, because ASSERT cannot be used in a function that returns a value; callers should
    // check sizes before indexing.
    FeedFindResult find(std::string const& input, std::vector<std::string> catalog = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(12))
    {
        FeedDiscoveryOptions options;
        options.catalog_matches = [catalog](std::string_view) { return catalog; };
        options.probe_timeout = timeout;
        options.page_timeout = timeout;
        auto result = feed_find(*handle, input, options);
        EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
        return result ? *result : FeedFindResult {};
    }

    std::vector<std::string> candidate_urls(FeedFindResult const& result)
    {
        std::vector<std::string> urls;
        for (auto const& candidate : result.candidates)
            urls.push_back(candidate.url);
        return urls;
    }

    // Members are constructed in this order and destroyed in reverse. m_hook reads the ports of
    // m_server and m_silent in the constructor, so it must stay declared after them.
    NoProxyEnv m_no_proxy;
    FakeHttp m_server;
    SilentListener m_silent;
    PublicHostHook m_hook;
};

} // namespace

TEST_F(FeedFind, TheCommandProvesADeclaredFeed)
{
    m_server.set_routes({ { "/", page_route("<html><head>" + link_tag("/feed.xml") + "</head></html>") },
        { "/feed.xml", feed_route(rss(4)) } });
    // An unrelated subscription is stored first, so "already": false below is the outcome of a
    // comparison and not of an empty list.
    subscribe(url("/other.xml"));
    auto answer = call("feed_find", { { "input", "  " + url("/") + "  " } });
    // Comparing the dumps pins the whole answer, so an added or missing key fails too. The four
    // items are dated 1 to 4 December 2026 at 08:00 GMT, and latestMs is the last of these; the
    // sample stops at three titles of the four.
    EXPECT_EQ(answer.dump(),
        Json({ { "candidates",
                   Json::array({ Json { { "url", url("/feed.xml") }, { "title", "Quill Weekly" }, { "entries", 4 },
                       { "latestMs", 1796371200000 }, { "sample", { "Post 0", "Post 1", "Post 2" } },
                       { "via", "页面声明" }, { "already", false } } }) },
                 { "notes", Json::array() }, { "query", nullptr } })
            .dump());
    // A search stores nothing, so it must not leave the mark that there is something to sync.
    EXPECT_FALSE(take_sync_dirty());

    // U+3000 is the ideographic space: input made of it and plain blanks counts as empty, not as a
    // malformed address.
    EXPECT_EQ(refusal("feed_find", { { "input", " \u3000 " } }), "请先填一个网址或订阅地址。");
    EXPECT_EQ(refusal("feed_find", { { "input", "rust news" } }),
        "这里只接受网址或订阅地址。想找现成的订阅，去上面的订阅库里挑一个。");
    EXPECT_FALSE(refusal("feed_find", { { "input", 5 } }).empty());
}

TEST_F(FeedFind, OnlyTheFirstThreeDeclaredLinksAreTried)
{
    // The fourth link is the one that would work. If the limit of three were lost, /d.xml would
    // turn up as a candidate and in the request list.
    m_server.set_routes(
        { { "/page", page_route(link_tag("/a.xml") + link_tag("/b.xml") + link_tag("/c.xml") + link_tag("/d.xml")) },
            { "/a.xml", missing_route() }, { "/b.xml", missing_route() }, { "/c.xml", missing_route() },
            { "/d.xml", feed_route(rss(3)) } });
    auto result = find(url("/page"));
    EXPECT_TRUE(result.candidates.empty());
    ASSERT_EQ(result.notes.size(), 3u);
    EXPECT_TRUE(result.notes[0].starts_with(url("/a.xml") + "（页面声明）：订阅源返回 404")) << result.notes[0];
    EXPECT_EQ(paths_requested(m_server), (std::vector<std::string> { "/page", "/a.xml", "/b.xml", "/c.xml" }));
}

TEST_F(FeedFind, RelativeLinksResolveAgainstThePageReachedAfterRedirects)
{
    // The redirect changes both host and directory. Resolved against the final page, "feed.xml"
    // becomes /blog/feed.xml on mirror.test; against the typed address it would be /feed.xml on
    // feeds.test, which has no route.
    m_server.set_routes(
        { { "/start", { { "status", 302 }, { "headers", { { "Location", url("/blog/", "mirror.test") } } } } },
            { "/blog/", page_route(link_tag("feed.xml")) }, { "/blog/feed.xml", feed_route(rss(2)) } });
    auto result = find(url("/start"));
    EXPECT_EQ(candidate_urls(result), (std::vector<std::string> { url("/blog/feed.xml", "mirror.test") }));
    EXPECT_TRUE(result.notes.empty());
}

TEST_F(FeedFind, LinksNamingOneFeedGiveOneCandidate)
{
    // Three spellings of one feed: plain, with a trailing slash, and with https. The first one
    // declared is kept, and the empty notes show that the others were dropped before a probe,
    // since the https one would have failed on this server.
    auto page = link_tag(url("/f.xml")) + link_tag(url("/f.xml/"));
    auto https = url("/f.xml");
    https.insert(4, "s");
    page += link_tag(https);
    m_server.set_routes({ { "/", page_route(page) }, { "/f.xml", feed_route(rss(1)) } });
    auto result = find(url("/"));
    EXPECT_EQ(candidate_urls(result), (std::vector<std::string> { url("/f.xml") }));
    EXPECT_TRUE(result.notes.empty());
}

TEST_F(FeedFind, CandidatesWithMostEntriesFirstInDiscoveryOrder)
{
    // The counts are 50, 10 and 50, so sorting by entries moves B to the end, while the tie
    // between A and C must keep the order of the links.
    m_server.set_routes({ { "/", page_route(link_tag("/a.xml") + link_tag("/b.xml") + link_tag("/c.xml")) },
        { "/a.xml", feed_route(rss(50, "A")) }, { "/b.xml", feed_route(rss(10, "B")) },
        { "/c.xml", feed_route(rss(50, "C")) } });
    auto result = find(url("/"));
    ASSERT_EQ(result.candidates.size(), 3u);
    EXPECT_EQ(candidate_urls(result), (std::vector<std::string> { url("/a.xml"), url("/c.xml"), url("/b.xml") }));
    EXPECT_EQ(result.candidates[1].found.entries, 50u);
    EXPECT_EQ(result.candidates[2].found.entries, 10u);
}

TEST_F(FeedFind, PageDeclarationsOfEveryKind)
{
    // Tag and attribute names in capitals, unquoted values and a rel of several words all have to
    // be understood. In HREF=/Feed/> the last slash belongs to the value. /Feed/ and /about share
    // rel and type, so the address alone decides that the first is worth a probe and the second is
    // not.
    std::string page = R"(<HTML><HEAD><link rel="Alternate Stylesheet" type="application/rss+xml" href="/style.rss">)"
                       "<LINK REL=ALTERNATE TYPE=TEXT/HTML HREF=/Feed/>"
                       "<link rel=alternate type=text/html href=/about></HEAD></HTML>";
    m_server.set_routes({ { "/", page_route(page) }, { "/style.rss", feed_route(rss(1)) },
        { "/Feed/", feed_route(rss(2)) }, { "/about", page_route("about") } });
    auto result = find(url("/"));
    EXPECT_EQ(candidate_urls(result), (std::vector<std::string> { url("/Feed/"), url("/style.rss") }));
    auto paths = paths_requested(m_server);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/about"), 0);
}

TEST_F(FeedFind, AProbeFailsWithTheTextsOfFetchingAndParsing)
{
    std::string rdf = "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                      "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>R</title></channel>"
                      "<item><title>one</title></item></rdf:RDF>";
    // Three ways to fail, noted in link order: a valid feed without items, a format the parser
    // refuses, and a JSON document. For RDF the expected text is taken from parse_feed itself, so
    // the note must carry the parser's message unchanged.
    m_server.set_routes({ { "/",
                              page_route(link_tag("/empty.xml") + link_tag("/rdf.xml", "application/rdf+xml")
                                  + link_tag("/json", "application/feed+json")) },
        { "/empty.xml", feed_route(rss(0)) }, { "/rdf.xml", feed_route(rdf) },
        { "/json", { { "body", R"({"version":"https://jsonfeed.org/version/1.1","items":[{"id":"1"}]})" } } } });
    auto result = find(url("/"));
    EXPECT_TRUE(result.candidates.empty());
    ASSERT_EQ(result.notes.size(), 3u);
    EXPECT_EQ(result.notes[0], url("/empty.xml") + "（页面声明）：能解析，但里面一条内容都没有");
    EXPECT_EQ(result.notes[1], url("/rdf.xml") + "（页面声明）：" + parse_feed(rdf).error().to_string());
    EXPECT_TRUE(result.notes[2].starts_with(url("/json") + "（页面声明）：")) << result.notes[2];
}

TEST_F(FeedFind, APlausibleAddressIsProbedAloneAndItsPageNeverFetched)
{
    // Even though the probe fails, neither a page nor the catalogue row offered here may be tried:
    // the request list holds the single typed path.
    m_server.set_routes({ { "/news/feed", missing_route() } });
    auto result = find(url("/news/feed"), { url("/catalog.xml") });
    EXPECT_TRUE(result.candidates.empty());
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_TRUE(result.notes[0].starts_with(url("/news/feed") + "（你输入的网址）：")) << result.notes[0];
    EXPECT_EQ(paths_requested(m_server), (std::vector<std::string> { "/news/feed" }));

    m_server.reset();
    m_server.set_routes({ { "/news/feed", feed_route(rss(2, "", false)) } });
    result = find(url("/news/feed"));
    ASSERT_EQ(result.candidates.size(), 1u);
    // This refers into result, so it must not be read once result is assigned again below.
    auto const& found = result.candidates[0];
    EXPECT_EQ(found.url, url("/news/feed"));
    EXPECT_EQ(found.via, "你输入的网址");
    EXPECT_EQ(found.found.title, "feeds.test"); // no title of its own: the host
    EXPECT_EQ(found.found.latest_ms, 0);

    // Without a scheme the address is tried over https, which this server does not speak.
    result = find(fmt::format("feeds.test:{}/news/feed", m_server.port()));
    EXPECT_TRUE(result.candidates.empty());
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_TRUE(
        result.notes[0].starts_with(fmt::format("https://feeds.test:{}/news/feed（你输入的网址）：", m_server.port())))
        << result.notes[0];
}

TEST_F(FeedFind, FailedLinksThenCatalogueRowsGiveSixNotesInOrder)
{
    Json routes { { "/", page_route(link_tag("/a.xml") + link_tag("/b.xml") + link_tag("/c.xml")) } };
    // Every address fails, so nothing cuts the search short and both limits show: three links and
    // three rows make six notes. The skipped /b.xml/ does not use up a row, which is why /z.xml is
    // still reached and /w.xml is not.
    for (auto path : { "/a.xml", "/b.xml", "/c.xml", "/x.xml", "/y.xml", "/z.xml", "/w.xml" })
        routes[path] = missing_route();
    m_server.set_routes(routes);
    // The catalogue row the same as a tried link is skipped; only three rows are tried.
    auto result = find(url("/"), { url("/b.xml/"), url("/x.xml"), url("/y.xml"), url("/z.xml"), url("/w.xml") });
    EXPECT_TRUE(result.candidates.empty());
    std::vector<std::string> tried;
    // Cuts the note at the full-width colon before the reason. The colons inside the URL are ASCII
    // and do not match.
    for (auto const& note : result.notes)
        tried.push_back(note.substr(0, note.find("：")));
    EXPECT_EQ(tried,
        (std::vector<std::string> { url("/a.xml") + "（页面声明）", url("/b.xml") + "（页面声明）",
            url("/c.xml") + "（页面声明）", url("/x.xml") + "（订阅库）", url("/y.xml") + "（订阅库）",
            url("/z.xml") + "（订阅库）" }));
}

TEST_F(FeedFind, TheCatalogueIsConsultedOnlyWhenNoDeclaredFeedWorks)
{
    m_server.set_routes({ { "/", page_route(link_tag("/bad.xml") + link_tag("/good.xml")) },
        { "/bad.xml", missing_route() }, { "/good.xml", feed_route(rss(1)) }, { "/cat.xml", feed_route(rss(9)) } });
    int lookups = 0;
    FeedDiscoveryOptions options;
    options.catalog_matches = [&](std::string_view) {
        ++lookups;
        return std::vector<std::string> { url("/cat.xml") };
    };
    // Calls the layer below feed_find, whose probes keep failures and successes together in the
    // order tried. One working link is enough to leave the catalogue alone, even though the link
    // before it failed.
    auto probes = feed_discover_candidates(url("/"), VIA_TYPED, options);
    EXPECT_EQ(lookups, 0);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_FALSE(probes[0].found);
    EXPECT_TRUE(probes[1].found);

    // The page cannot be fetched: the address's own catalogue rows are tried after the page's note.
    m_server.set_routes({ { "/", { { "status", 500 } } }, { "/cat.xml", feed_route(rss(9)) } });
    // Clears the recorded requests but keeps the routes just set, so the path list at the end
    // covers the second search alone.
    m_server.reset();
    probes = feed_discover_candidates(url("/"), VIA_TYPED, options);
    EXPECT_EQ(lookups, 1);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].error, fmt::format("取页面失败（{}）：HTTP 500", url("/")));
    EXPECT_EQ(probes[0].via, "你输入的网址");
    EXPECT_EQ(probes[1].via, "订阅库");
    EXPECT_EQ(probes[1].found->entries, 9u);
    EXPECT_EQ(paths_requested(m_server), (std::vector<std::string> { "/", "/cat.xml" })); // a status is not retried
}

TEST_F(FeedFind, AlreadySubscribedApartFromSchemeCaseAndSlash)
{
    m_server.set_routes({ { "/ok.xml", feed_route(rss(1)) } });
    // Differs from the address searched in scheme, host case and trailing slash all at once; the
    // port and path are the same.
    auto stored = fmt::format("https://FEEDS.test:{}/ok.xml/", m_server.port());
    subscribe(stored);
    auto result = find(url("/ok.xml"));
    ASSERT_EQ(result.candidates.size(), 1u);
    EXPECT_TRUE(result.candidates[0].already);
}

TEST_F(FeedFind, ThePageIsCutAtOneMebibyte)
{
    std::string const tag = link_tag("/late.xml");
    // Puts the tag at byte offset `before`: 6 bytes of "<html>", then before - 6 blanks. `before`
    // must be at least 6, or the unsigned subtraction wraps.
    auto padded = [&](std::size_t before) { return "<html>" + std::string(before - 6, ' ') + tag + "</html>"; };
    // In /inside the last byte of the tag is the last byte within the limit. In /beyond the tag
    // starts one byte later and loses its closing ">", so no link is found; the cut itself is not
    // an error and leaves no note.
    m_server.set_routes({ { "/inside", page_route(padded(DISCOVERY_PAGE_LIMIT - tag.size())) },
        { "/beyond", page_route(padded(DISCOVERY_PAGE_LIMIT - tag.size() + 1)) },
        { "/late.xml", feed_route(rss(1)) } });
    EXPECT_EQ(find(url("/inside")).candidates.size(), 1u);
    auto beyond = find(url("/beyond"));
    EXPECT_TRUE(beyond.candidates.empty());
    EXPECT_TRUE(beyond.notes.empty());
}

TEST_F(FeedFind, SlowAndSilentHostsEndInNotesWithinTheTimeOuts)
{
    using namespace std::chrono;
    auto silent = [&](std::string_view path) { return fmt::format("http://feeds.test:{}{}", m_silent.port(), path); };
    // The answer would come after 1500 ms, well past the 200 ms allowed, so the page fails first
    // and the three silent catalogue rows follow: four notes.
    m_server.set_routes({ { "/slow", { { "delay_ms", 1500 }, { "body", "late" } } } });
    auto result = find(url("/slow"), { silent("/a.xml"), silent("/b.xml"), silent("/c.xml") }, milliseconds(200));
    EXPECT_TRUE(result.candidates.empty());
    ASSERT_EQ(result.notes.size(), 4u);
    EXPECT_NE(result.notes[0].find("请求超时"), std::string::npos) << result.notes[0];
    EXPECT_NE(result.notes[3].find("（订阅库）：请求超时"), std::string::npos) << result.notes[3];
    // A time-out is transient: the page was asked for twice (with no proxy set, over the direct route only).
    EXPECT_EQ(paths_requested(m_server), (std::vector<std::string> { "/slow", "/slow" }));
}

TEST_F(FeedFind, AnAbnormalEndOfTheDiscoveryBecomesANote)
{
    m_server.set_routes({ { "/", { { "status", 503 } } } });
    FeedDiscoveryOptions options;
    // The page has to fail for the catalogue to be asked at all. The return type is written out
    // because a body that only throws would be deduced as void. The exception must not escape: the
    // call still succeeds, with one note in place of what was gathered before.
    options.catalog_matches
        = [](std::string_view) -> std::vector<std::string> { throw std::runtime_error("catalogue broke"); };
    auto result = feed_find(*handle, url("/"), options);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->candidates.empty());
    EXPECT_EQ(result->notes, (std::vector<std::string> { url("/") + "（你输入的网址）：验证过程异常中断" }));
}
