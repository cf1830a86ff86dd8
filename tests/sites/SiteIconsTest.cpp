// Site icons from pages of the scripted server of the network tests: the fetch and its fallbacks, the cache by
// origin on an injected clock, the batches, and the command.
#include "sites/SiteIcons.h"
#include "common/Url.h"
#include "net/Peers.h"
#include "sites/Commands.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

class SiteIconFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }
    void SetUp() override
    {
        ASSERT_TRUE(server.ready()) << server.failure();
        server->reset();
    }

    std::string url(std::string_view path) const { return server->url(path); }
    // The same server and port under the host name localhost. The differing host makes it another
    // origin, which lets a test tell the redirected address from the requested one, or get a
    // second cache entry.
    std::string at_localhost(std::string_view path) const
    {
        return fmt::format("http://localhost:{}{}", server->port(), path);
    }
    // The icons of one page through a cache of its own, so pages of the one loopback origin do not share.
    Strings icons(std::string const& page)
    {
        SiteIconCache cache;
        return sites_fetch_icons(page, { .cache = &cache, .now = {} });
    }
    std::size_t requests_for(std::string_view path)
    {
        std::size_t count = 0;
        for (auto const& request : server->requests())
            count += request["path"] == path;
        return count;
    }

    NoProxyEnv no_proxy;
    static inline SuitePeer<FakeHttp> server;
};

Json page(std::string body, int status = 200)
{
    return { { "status", status }, { "body", std::move(body) }, { "headers", { { "Content-Type", "text/html" } } } };
}

TEST_F(SiteIconFetch, RanksThePageAndSendsTheBrowserHeaders)
{
    // The expected order differs from the page's only at the front: sizes=any moves ahead of the
    // SVG, then come 32x32, 192x192 and, last, the mask icon. The uppercase tag and the unquoted
    // attributes must be read too, and the relative any.png resolves against /five to /any.png.
    server->set_routes({
        { "/five", page(R"(<html><head><link rel=icon type=image/svg+xml href=/a.svg>
            <link rel=icon sizes=any href="any.png"><LINK REL=ICON SIZES=32x32 HREF=/32.png>
            <link rel=icon sizes=192x192 href=/192.png><link rel=mask-icon href=/mask.svg></head></html>)") },
    });
    EXPECT_EQ(icons(url("/five")),
        (Strings { url("/any.png"), url("/a.svg"), url("/32.png"), url("/192.png"), url("/mask.svg") }));
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_value(requests[0], "user-agent"), SITE_ICON_USER_AGENT);
    EXPECT_EQ(std::string_view(SITE_ICON_USER_AGENT).size(), 88u);
    EXPECT_EQ(header_value(requests[0], "accept"), "text/html,application/xhtml+xml");
}

TEST_F(SiteIconFetch, FallsBackToTheFaviconOfTheRightAddress)
{
    // For /late: the six characters of <html> and a full limit of filler precede its link, so the
    // link starts six bytes past the limit and must go unseen.
    auto filler = std::string(SITE_ICON_PAGE_LIMIT, 'a');
    // The link tag is 31 characters, so it starts 30 before the limit and only its closing > falls
    // past it. The icon must still be found; changing the path's length shifts this edge.
    auto early = std::string(SITE_ICON_PAGE_LIMIT - 30, 'a') + "<link rel=icon href=/early.png>";
    server->set_routes({
        { "/missing/page", page("<link rel=icon href=/never.png>", 404) },
        { "/plain", page("<html><body>no declarations</body></html>") },
        { "/moved", { { "status", 302 }, { "headers", { { "Location", at_localhost("/new/page") } } } } },
        { "/moved-plain", { { "status", 301 }, { "headers", { { "Location", at_localhost("/plain") } } } } },
        { "/new/page", page("<link rel=icon href=i.png>") },
        { "/loop", { { "status", 302 }, { "headers", { { "Location", "/loop" } } } } },
        { "/late", page("<html>" + filler + "<link rel=icon href=/late.png>") },
        { "/early", page(early + filler) },
        { "/bytes",
            { { "status", 200 }, { "body_hex", "fffe3c6c696e6b2072656c3d69636f6e20687265663d2f782e706e673e" } } },
    });
    // The body of the 404 declares an icon, which must not count: a failed status leads to the
    // favicon.
    EXPECT_EQ(icons(url("/missing/page")), Strings { url("/favicon.ico") });
    EXPECT_EQ(icons(url("/plain")), Strings { url("/favicon.ico") });
    // The relative i.png resolves against the page reached by the redirect, not the one requested;
    // the next check holds the favicon to the same rule.
    EXPECT_EQ(icons(url("/moved")), Strings { at_localhost("/new/i.png") });
    EXPECT_EQ(icons(url("/moved-plain")), Strings { at_localhost("/favicon.ico") });
    // Past five redirects the request fails: the requested page's favicon.
    EXPECT_EQ(icons(url("/loop")), Strings { url("/favicon.ico") });
    // The first request plus five followed redirects.
    EXPECT_EQ(requests_for("/loop"), 6u);
    EXPECT_EQ(icons(url("/late")), Strings { url("/favicon.ico") });
    EXPECT_EQ(icons(url("/early")), Strings { url("/early.png") });
    EXPECT_EQ(icons(url("/bytes")), Strings { url("/x.png") });
    // Nothing listens there: the requested page's favicon.
    auto closed = fmt::format("http://127.0.0.1:{}/x", closed_port());
    EXPECT_EQ(icons(closed), Strings { fmt::format("http://127.0.0.1:{}/favicon.ico", *Url::parse(closed)->port()) });
}

TEST_F(SiteIconFetch, OneFetchPerOriginWithinTheHour)
{
    server->set_routes(
        { { "/one", page("<link rel=icon href=/one.png>") }, { "/two", page("<link rel=icon href=/two.png>") } });
    SiteIconCache cache;
    auto now = std::chrono::steady_clock::time_point {} + 100h;
    // The clock reads the local variable by reference, so adding to now ages the cache without
    // waiting.
    SiteIconOptions options { .cache = &cache, .now = [&] { return now; } };
    EXPECT_EQ(sites_fetch_icons(url("/one"), options), Strings { url("/one.png") });
    // Another page of the same origin answers the first page's list without a request.
    now += 3599s;
    EXPECT_EQ(sites_fetch_icons(url("/two?x"), options), Strings { url("/one.png") });
    EXPECT_EQ(server->requests().size(), 1u);
    // Another port is another origin.
    EXPECT_EQ(sites_fetch_icons(at_localhost("/two"), options), Strings { at_localhost("/two.png") });
    EXPECT_EQ(server->requests().size(), 2u);
    // At 3599 s after the fetch the entry still answered; at exactly 3600 s it has expired, so
    // /two is requested and its own list is answered.
    now += 1s;
    EXPECT_EQ(sites_fetch_icons(url("/two"), options), Strings { url("/two.png") });
    EXPECT_EQ(server->requests().size(), 3u);

    // Text that is no absolute URL: an empty list, cached under the text itself; no request.
    EXPECT_EQ(sites_fetch_icons("example.com", options), Strings {});
    EXPECT_EQ(cache.fresh("example.com", now), Strings {});
    // This address does parse, so its key is the origin: the entry sits under the scheme and host
    // alone, without the final slash.
    EXPECT_EQ(sites_fetch_icons("ftp://example.com/", options), Strings {});
    EXPECT_EQ(cache.fresh("ftp://example.com", now), Strings {});
    EXPECT_EQ(server->requests().size(), 3u);
}

TEST(SiteIconKeys, OriginKeys)
{
    struct Case {
        char const* url;
        char const* key;
    };
    // Scheme and host are lowercased, and a port is dropped only when it is the scheme's default:
    // 443 for https, 80 for http, while 8080 stays. The mailto and file addresses share the key
    // null, and text that does not parse is its own key.
    Case const cases[] = {
        { "https://Example.com:443/a?b#c", "https://example.com" },
        { "http://example.com:8080/", "http://example.com:8080" },
        { "HTTP://[::1]:80/", "http://[::1]" },
        { "mailto:a@example.com", "null" },
        { "file:///tmp/x", "null" },
        { "example.com", "example.com" },
        { " https://example.com/ ", "https://example.com" },
    };
    for (auto const& each : cases)
        EXPECT_EQ(site_icon_origin_key(each.url), each.key) << each.url;
}

// Five slow fetches: four at once, and the fifth only after all four have ended.
TEST(SiteIconBatches, FourAtATimeAndEachBatchWaitsForTheLast)
{
    std::mutex lock;
    int running = 0;
    int most = 0;
    std::vector<std::string> started;
    std::vector<std::string> ended;
    auto fetch = [&](std::string const& url) {
        {
            // The inner block releases the lock before the sleep. Held through it, the fetches
            // would run one by one and most would stay at 1.
            std::lock_guard guard(lock);
            most = std::max(most, ++running);
            started.push_back(url);
        }
        // With u0 the slowest, a pool that refilled each free place would start u4 at about 20 ms
        // and end it at about 40, making ended[3] u4. Waiting for the whole batch makes it u0.
        std::this_thread::sleep_for(url == "u0" ? 80ms : 20ms);
        std::lock_guard guard(lock);
        --running;
        ended.push_back(url);
        return Strings { url + "/icon" };
    };
    Strings urls { "u0", "u1", "u2", "u3", " u4 " };
    auto items = sites_icons(urls, fetch);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 5u);
    // Items follow the input order although u0 finishes last in its batch, and " u4 " keeps its
    // blanks in both the call and the answer.
    for (std::size_t index = 0; index < urls.size(); ++index)
        EXPECT_EQ((*items)[index], (SiteIcons { urls[index], { urls[index] + "/icon" } }));
    EXPECT_EQ(most, 4);
    EXPECT_EQ(started.back(), " u4 ");
    // The slowest of the first batch ended before the fifth started.
    EXPECT_EQ(ended[3], "u0");
    EXPECT_EQ(sites_icons({}, fetch)->size(), 0u);

    auto throwing = [](std::string const& url) -> Strings {
        if (url == "bad")
            throw std::runtime_error("boom");
        return {};
    };
    // One throwing fetch fails the whole call with its message; the lists of a and c are not
    // returned.
    EXPECT_EQ(sites_icons({ "a", "bad", "c" }, throwing), fail(std::string("boom")));
}

class SiteIconCommand : public CommandFixture {
protected:
    SiteIconCommand()
        : CommandFixture({ register_sites_commands })
    {
    }
};

TEST_F(SiteIconCommand, AnswersOneItemPerUrlInOrder)
{
    EXPECT_EQ(call("sites_icons", { { "urls", Json::array() } }), Json::array());
    auto answer = call("sites_icons", { { "urls", { " not a url ", "mailto:x@example.com" } } });
    EXPECT_EQ(answer.dump(), R"([{"url":" not a url ","icons":[]},{"url":"mailto:x@example.com","icons":[]}])");
    // A bare string is not taken as a list of one; the refusal names the argument.
    EXPECT_NE(refusal("sites_icons", { { "urls", "https://example.com/" } }).find("urls"), std::string::npos);
}

} // namespace
