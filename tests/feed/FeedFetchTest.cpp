#include "feed/FeedFetch.h"
#include "common/UiLanguage.h"
#include "feed/FeedPeers.h"
#include "net/Peers.h"
#include "net/PublicHost.h"

#include <gtest/gtest.h>
#include <ranges>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MIB16 = 16 * 1024 * 1024;
// The loopback address a test proxy's own connections leave from.
constexpr char const* PROXY_SIDE = "127.0.0.2";

ErrorOr<FetchedFeed> fetch(std::string const& url, std::optional<std::string> etag = std::nullopt,
    std::optional<std::string> last_modified = std::nullopt, std::chrono::milliseconds timeout = 5s)
{
    return feed_fetch(url, etag, last_modified, timeout);
}

std::string failure_text(ErrorOr<FetchedFeed> const& result)
{
    return result ? std::string("(success)") : result.error().to_string();
}

std::string feed_url(FakeHttp const& server, std::string_view path, std::string_view host = "feeds.test")
{
    return fmt::format("http://{}:{}{}", host, server.port(), path);
}

int count_lines(std::string const& log, std::string_view prefix)
{
    int count = 0;
    for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        ++count;
    return count;
}

Json redirect_to(std::string const& location, int status = 302)
{
    return Json { { "status", status }, { "headers", { { "Location", location } } } };
}

Json feed_route(std::string body = "<rss version=\"2.0\"><channel/></rss>")
{
    return Json { { "body", std::move(body) }, { "headers", { { "Content-Type", "application/rss+xml" } } } };
}

} // namespace

TEST(FeedUrl, RequireHttp)
{
    struct Case {
        char const* input;
        std::optional<std::string> result;
        char const* error;
    };
    Case const cases[] = {
        { "https://example.com/feed.xml", "https://example.com/feed.xml", nullptr },
        { "  FEED://Example.com/Feed?a=1 \u3000", "https://Example.com/Feed?a=1", nullptr },
        { "\tRSS://Example.com/x\n", "https://Example.com/x", nullptr },
        { "HTTP://Example.COM:80/", "HTTP://Example.COM:80/", nullptr },
        { "", std::nullopt, "订阅地址不能为空" },
        { " \u00a0\t", std::nullopt, "订阅地址不能为空" },
        { " ftp://example.com/feed ", std::nullopt, "只支持 http / https 的订阅地址：ftp://example.com/feed" },
        { "feed:https://example.com/", std::nullopt, "只支持 http / https 的订阅地址：feed:https://example.com/" },
        { "RSS:example.com", std::nullopt, "只支持 http / https 的订阅地址：RSS:example.com" },
        { "example.com/feed", std::nullopt, "只支持 http / https 的订阅地址：example.com/feed" },
        { "javascript:alert(1)", std::nullopt, "只支持 http / https 的订阅地址：javascript:alert(1)" },
        { "http://", std::nullopt, "订阅地址缺少主机名：http://" },
        { " HTTPS:// ", std::nullopt, "订阅地址缺少主机名：HTTPS://" },
        { "feed://", std::nullopt, "订阅地址缺少主机名：feed://" },
    };
    for (auto const& c : cases) {
        auto result = feed_url_require_http(c.input);
        if (c.result) {
            ASSERT_TRUE(result) << c.input;
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result) << c.input;
            EXPECT_EQ(result.error().kind(), Error::Kind::Invalid) << c.input;
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

TEST(FeedFetch, AddressesThatAreNotPublicHostsSendNothing)
{
    NoProxyEnv env;
    FakeHttp server;
    // libcurl would reach the server under every one of these names if a request went out.
    std::vector<std::string> overrides;
    for (char const* name : { "printer.local", "localhost", "LOCALHOST.", "localhost.", "nas.home.arpa", "db.internal",
             "xn--fsqu00a.local" })
        overrides.push_back(fmt::format("{}:{}:127.0.0.1", name, server.port()));
    Net::set_resolve_overrides_for_testing(overrides);
    auto port = server.port();
    struct Case {
        std::string url;
        std::string error;
    };
    std::string const public_only = "订阅地址与搜索结果只允许指向公网主机。";
    std::vector<Case> const cases = {
        { fmt::format("http://127.0.0.1:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://0x7f.1:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://2130706433:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://127.1:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://127.0.0.1.:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://example.com@127.0.0.1:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://user:secret@10.0.0.1:{}/", port), "拒绝访问内网 / 回环地址 10.0.0.1。" + public_only },
        { "http://192.0.0.9/", "拒绝访问内网 / 回环地址 192.0.0.9。" + public_only },
        { "http://100.64.1.1/", "拒绝访问内网 / 回环地址 100.64.1.1。" + public_only },
        { "http://169.254.169.254/latest/meta-data/", "拒绝访问内网 / 回环地址 169.254.169.254。" + public_only },
        { fmt::format("http://[::1]:{}/", port), "拒绝访问内网 / 回环地址 [::1]。" + public_only },
        { "http://[::ffff:10.0.0.1]/", "拒绝访问内网 / 回环地址 [::ffff:10.0.0.1]。" + public_only },
        { "http://[64:ff9b::a00:1]/", "拒绝访问内网 / 回环地址 [64:ff9b::a00:1]。" + public_only },
        { fmt::format("http://printer.local:{}/", port), "拒绝访问本机主机名 printer.local。" + public_only },
        { fmt::format("http://LOCALHOST.:{}/", port), "拒绝访问本机主机名 localhost.。" + public_only },
        { fmt::format("http://localhost:{}/", port), "拒绝访问本机主机名 localhost。" + public_only },
        { fmt::format("http://nas.home.arpa:{}/", port), "拒绝访问本机主机名 nas.home.arpa。" + public_only },
        { fmt::format("http://db.internal:{}/", port), "拒绝访问本机主机名 db.internal。" + public_only },
        { fmt::format("http://例子.local:{}/", port), "拒绝访问本机主机名 xn--fsqu00a.local。" + public_only },
        // Judged after IDNA mapping: full-width letters and circled digits are the names and numbers they stand for.
        { fmt::format("http://ｌｏｃａｌｈｏｓｔ:{}/", port), "拒绝访问本机主机名 localhost。" + public_only },
        { fmt::format("http://①②⑦.0.0.1:{}/", port), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { "http://exa mple.com/", "地址无法解析：http://exa mple.com/（" },
    };
    for (auto const& c : cases) {
        auto result = fetch(c.url);
        ASSERT_FALSE(result) << c.url;
        if (c.url.find("exa mple") == std::string::npos) {
            EXPECT_EQ(result.error().to_string(), c.error) << c.url;
            EXPECT_EQ(result.error().kind(), Error::Kind::Remote) << c.url;
        } else {
            EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
            EXPECT_EQ(result.error().kind(), Error::Kind::Invalid);
        }
    }
    Net::set_resolve_overrides_for_testing({});
    EXPECT_TRUE(server.requests().empty());
}

TEST(FeedFetch, NamesAreResolvedOnceAndEveryAddressChecked)
{
    NoProxyEnv env;
    Net::PublicHostTestHook hook;
    auto ip = [](char const* text) { return *Net::IpAddress::parse(text); };
    hook.resolver.add("mixed.test", std::vector { ip("93.184.216.34"), ip("10.1.2.3"), ip("::1") });
    hook.resolver.add("v6.test", std::vector { ip("fd00::5") });
    hook.resolver.add("empty.test", std::vector<Net::IpAddress> {});
    hook.resolver.add("broken.test", fail("Name or service not known"));
    hook.resolver.add("home.arpa", fail("Name or service not known"));
    PublicHostHook scope(std::move(hook));
    struct Case {
        char const* url;
        char const* error;
    };
    Case const cases[] = {
        { "http://mixed.test/", "主机 mixed.test 解析到内网 / 回环地址 10.1.2.3，已拒绝访问" },
        { "https://v6.test/", "主机 v6.test 解析到内网 / 回环地址 fd00::5，已拒绝访问" },
        { "http://empty.test/", "主机 empty.test 没有解析到任何地址" },
        { "http://broken.test/", "无法解析主机 broken.test：Name or service not known" },
        // The bare name passes the name rule and goes on to resolution.
        { "http://home.arpa/", "无法解析主机 home.arpa：Name or service not known" },
    };
    for (auto const& c : cases) {
        auto result = feed_guarded_get({ .url = c.url, .accept = "*/*" });
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().error.to_string(), c.error);
        EXPECT_FALSE(result.error().transient);
    }
}

TEST(FeedFetch, LoopbackIsRefusedWithoutTheTestHook)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/feed.xml", feed_route() } });
    auto refused = fetch(server.url("/feed.xml"));
    EXPECT_EQ(failure_text(refused), "拒绝访问内网 / 回环地址 127.0.0.1。订阅地址与搜索结果只允许指向公网主机。");
    PublicHostHook hook({ server.port() });
    auto fetched = fetch(server.url("/feed.xml"));
    ASSERT_TRUE(fetched) << failure_text(fetched);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FeedFetch, AFeedWithItsValidatorsAndCharset)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/feed.xml",
        { { "body", "<rss/>" }, { "etag", "\"v2\"" }, { "last_modified", "Wed, 16 Dec 2026 10:00:00 GMT" },
            { "headers", { { "Content-Type", "application/rss+xml; Charset=\"GB2312\"" } } } } } });
    PublicHostHook hook({ server.port() });
    auto fetched = fetch(feed_url(server, "/feed.xml"));
    ASSERT_TRUE(fetched) << failure_text(fetched);
    EXPECT_EQ(fetched->body, "<rss/>");
    EXPECT_EQ(fetched->status, 200);
    EXPECT_FALSE(fetched->not_modified);
    EXPECT_EQ(fetched->final_url, feed_url(server, "/feed.xml"));
    EXPECT_EQ(fetched->etag, "\"v2\"");
    EXPECT_EQ(fetched->last_modified, "Wed, 16 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(fetched->charset, "gb2312");

    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_value(sent[0], "Accept"), std::string(FEED_ACCEPT));
    EXPECT_EQ(header_value(sent[0], "Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_EQ(header_value(sent[0], "User-Agent"), "velmorune/0.4.0 (RSS reader)");
    EXPECT_EQ(header_value(sent[0], "Host"), fmt::format("feeds.test:{}", server.port()));
    EXPECT_FALSE(header_value(sent[0], "Accept-Encoding"));
    EXPECT_FALSE(header_value(sent[0], "If-None-Match"));
    EXPECT_FALSE(header_value(sent[0], "If-Modified-Since"));
}

TEST(FeedFetch, ValidatorsGoWithTheFirstRequestOnlyAndA304GivesThemBack)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/old", redirect_to("/feed.xml", 301) },
        { "/feed.xml", { { "body", "<rss/>" }, { "etag", "\"v2\"" }, { "last_modified", "Tue, 15 Dec 2026" } } } });
    PublicHostHook hook({ server.port() });

    auto redirected = fetch(feed_url(server, "/old"), "  \"v1\" ", "Mon, 14 Dec 2026");
    ASSERT_TRUE(redirected) << failure_text(redirected);
    EXPECT_EQ(redirected->final_url, feed_url(server, "/feed.xml"));
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header_value(sent[0], "If-None-Match"), "\"v1\"");
    EXPECT_EQ(header_value(sent[0], "If-Modified-Since"), "Mon, 14 Dec 2026");
    auto names = header_names(sent[0]);
    EXPECT_LT(std::ranges::find(names, "If-None-Match"), std::ranges::find(names, "If-Modified-Since"));
    EXPECT_FALSE(header_value(sent[1], "If-None-Match"));
    EXPECT_FALSE(header_value(sent[1], "If-Modified-Since"));
    EXPECT_EQ(header_value(sent[1], "Accept"), std::string(FEED_ACCEPT));

    struct Case {
        std::optional<std::string> etag;
        std::optional<std::string> last_modified;
        bool not_modified;
    };
    Case const cases[] = {
        { " \"v2\"\t", std::nullopt, true },
        { std::nullopt, "Tue, 15 Dec 2026", true },
        { "\"v2\"", "stale date", true },
        { "\"v1\"", "Tue, 15 Dec 2026", false },
        { "  ", " ", false },
    };
    for (auto const& c : cases) {
        server.reset();
        auto result = fetch(feed_url(server, "/feed.xml"), c.etag, c.last_modified);
        ASSERT_TRUE(result) << failure_text(result);
        EXPECT_EQ(result->not_modified, c.not_modified);
        auto request = server.requests()[0];
        if (!c.not_modified) {
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->etag, "\"v2\"");
            continue;
        }
        EXPECT_EQ(result->status, 304);
        EXPECT_TRUE(result->body.empty());
        EXPECT_FALSE(result->charset);
        // The validators that were sent, trimmed, not anything the 304 said.
        auto trimmed = [](std::optional<std::string> const& value) -> std::optional<std::string> {
            if (!value || trim_white_space(*value).empty())
                return std::nullopt;
            return std::string(trim_white_space(*value));
        };
        EXPECT_EQ(result->etag, trimmed(c.etag));
        EXPECT_EQ(result->last_modified, trimmed(c.last_modified));
        EXPECT_EQ(header_value(request, "If-None-Match"), trimmed(c.etag));
    }
    // Blank validators are not sent at all.
    EXPECT_FALSE(header_value(server.requests()[0], "If-None-Match"));
    EXPECT_FALSE(header_value(server.requests()[0], "If-Modified-Since"));
}

TEST(FeedFetch, RedirectsAreFollowedByHandUpToTheLimit)
{
    NoProxyEnv env;
    Json routes = Json::object();
    for (int i = 0; i < 11; ++i)
        routes[fmt::format("/r{}", i)] = redirect_to(fmt::format("/r{}", i + 1), i % 2 ? 301 : 307);
    routes["/r11"] = feed_route();
    routes["/nowhere"] = Json { { "status", 301 } };
    routes["/relative/a/b"] = redirect_to("../c?x=1");
    routes["/relative/c"] = feed_route();
    routes["/control"] = redirect_to("/r11\x01");
    routes["/loop"] = redirect_to("/loop");
    routes["/bad"] = redirect_to("http://exa mple.com/");
    routes["/not-modified"] = Json { { "status", 304 } };
    FakeHttp server(routes);
    PublicHostHook hook({ server.port() });

    // From /r1 there are ten redirects to /r11; from /r0 the eleventh 3xx fails.
    auto ten = fetch(feed_url(server, "/r1"));
    ASSERT_TRUE(ten) << failure_text(ten);
    EXPECT_EQ(ten->final_url, feed_url(server, "/r11"));
    auto eleven = fetch(feed_url(server, "/r0"));
    EXPECT_EQ(failure_text(eleven), fmt::format("重定向次数过多（上限 10）：{}", feed_url(server, "/r10")));
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/loop"))),
        fmt::format("重定向次数过多（上限 10）：{}", feed_url(server, "/loop")));

    auto none = feed_guarded_get({ .url = feed_url(server, "/r10"), .accept = "*/*", .max_redirects = 0 });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().error.to_string(), fmt::format("重定向次数过多（上限 0）：{}", feed_url(server, "/r10")));
    auto zero_plain = feed_guarded_get({ .url = feed_url(server, "/r11"), .accept = "*/*", .max_redirects = 0 });
    ASSERT_TRUE(zero_plain);
    EXPECT_EQ(zero_plain->status, 200);

    EXPECT_EQ(failure_text(fetch(feed_url(server, "/nowhere"))),
        fmt::format("{} 返回了 301，但没有 Location 头", feed_url(server, "/nowhere")));
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/control"))),
        fmt::format("{} 返回了 302，但没有 Location 头", feed_url(server, "/control")));
    EXPECT_TRUE(failure_text(fetch(feed_url(server, "/bad"))).starts_with("重定向地址无效：http://exa mple.com/（"));

    auto relative = fetch(feed_url(server, "/relative/a/b"));
    ASSERT_TRUE(relative) << failure_text(relative);
    EXPECT_EQ(relative->final_url, feed_url(server, "/relative/c?x=1"));

    // A 304 is an answer, not a redirect.
    auto not_modified = feed_guarded_get({ .url = feed_url(server, "/not-modified"), .accept = "*/*" });
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status, 304);
}

TEST(FeedFetch, RedirectsAreCheckedAgainAtTheNextHop)
{
    NoProxyEnv env;
    FakeHttp other;
    int port = 0;
    FakeHttp server;
    port = server.port();
    std::string const public_only = "订阅地址与搜索结果只允许指向公网主机。";
    struct Case {
        std::string location;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "http://10.0.0.1/feed", "拒绝访问内网 / 回环地址 10.0.0.1。" + public_only },
        { fmt::format("http://[::1]:{}/feed", port), "拒绝访问内网 / 回环地址 [::1]。" + public_only },
        { fmt::format("http://127.0.0.1:{}/feed", other.port()), "拒绝访问内网 / 回环地址 127.0.0.1。" + public_only },
        { fmt::format("http://localhost:{}/feed", port), "拒绝访问本机主机名 localhost。" + public_only },
        { "http://169.254.169.254/latest/meta-data/", "拒绝访问内网 / 回环地址 169.254.169.254。" + public_only },
        { "file:///etc/passwd", "只允许 http / https 地址，收到 file" },
        { "data:text/xml,<rss/>", "只允许 http / https 地址，收到 data" },
        { "JavaScript:alert(1)", "只允许 http / https 地址，收到 javascript" },
        { "ftp://example.com/feed", "只允许 http / https 地址，收到 ftp" },
    };
    Json routes = Json::object();
    for (std::size_t i = 0; i < cases.size(); ++i)
        routes[fmt::format("/go{}", i)] = redirect_to(cases[i].location);
    server.set_routes(routes);
    PublicHostHook hook({ port });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto result = feed_guarded_get({ .url = feed_url(server, fmt::format("/go{}", i)), .accept = "*/*" });
        ASSERT_FALSE(result) << cases[i].location;
        EXPECT_EQ(result.error().error.to_string(), cases[i].error);
        EXPECT_FALSE(result.error().transient);
    }
    EXPECT_EQ(server.requests().size(), cases.size());
    EXPECT_TRUE(other.requests().empty());
}

TEST(FeedFetch, BodyLimitEmptyBodyAndGzip)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/exact", { { "size", MIB16 } } }, { "/over", { { "size", MIB16 + 1 } } },
        { "/endless", { { "endless", true } } }, { "/empty", { { "body", "" } } },
        { "/gzip",
            { { "body_hex", "1f8b0800000000000203cb48cdc9c9070086a6103605000000" },
                { "headers", { { "Content-Type", "application/xml" } } } } },
        { "/one", { { "body_hex", "1f" } } } });
    PublicHostHook hook({ server.port() });

    auto exact = fetch(feed_url(server, "/exact"));
    ASSERT_TRUE(exact) << failure_text(exact);
    EXPECT_EQ(exact->body.size(), MIB16);
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/over"))),
        fmt::format("订阅源正文超过 16 MiB 上限（{}）。这个地址可能不是一个订阅源。", feed_url(server, "/over")));
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/endless"))),
        fmt::format("订阅源正文超过 16 MiB 上限（{}）。这个地址可能不是一个订阅源。", feed_url(server, "/endless")));
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/empty"))),
        fmt::format("订阅源返回了空响应（{}）", feed_url(server, "/empty")));
    EXPECT_EQ(failure_text(fetch(feed_url(server, "/gzip"))),
        fmt::format("订阅源返回了 gzip 压缩内容，但当前构建未启用解压（{}）", feed_url(server, "/gzip")));
    auto one = fetch(feed_url(server, "/one"));
    ASSERT_TRUE(one) << failure_text(one);
    EXPECT_EQ(one->body, "\x1f");
}

TEST(FeedFetch, BrokenAnswers)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/cut", { { "body", "<rss>" }, { "declared_length", 100 } } },
        { "/trickle", { { "body", std::string(100, 'x') }, { "trickle_ms", 50 } } },
        { "/odd-validators",
            { { "body", "<rss/>" }, { "etag", "\"caf\u00e9\"" }, { "last_modified", "Wed,\u00a016 Dec 2026" } } } });
    PublicHostHook hook({ server.port() });

    auto cut = fetch(feed_url(server, "/cut"));
    EXPECT_TRUE(failure_text(cut).starts_with(fmt::format("读取 {} 的响应失败：", feed_url(server, "/cut"))))
        << failure_text(cut);

    auto trickle = feed_guarded_get({ .url = feed_url(server, "/trickle"), .accept = "*/*", .timeout = 400ms });
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error().error.to_string(),
        fmt::format("请求超时（{}），订阅源响应太慢或网络不通", feed_url(server, "/trickle")));
    EXPECT_TRUE(trickle.error().transient);

    auto odd = fetch(feed_url(server, "/odd-validators"));
    ASSERT_TRUE(odd) << failure_text(odd);
    EXPECT_FALSE(odd->etag);
    EXPECT_FALSE(odd->last_modified);
}

TEST(FeedFetch, StatusMessagesInBothLanguages)
{
    NoProxyEnv env;
    struct Case {
        int status;
        char const* chinese;
        char const* english;
    };
    Case const cases[] = {
        { 400, "请求被拒绝，地址可能不正确", "the request was rejected — the address may be wrong" },
        { 401, "这个订阅源需要登录，不是公开源", "this feed needs a login, it is not public" },
        { 403, "站点拒绝访问，可能被反爬或 Cloudflare 拦下",
            "the site refused the request — bot protection or Cloudflare" },
        { 404, "地址不存在，检查订阅链接", "no such address — check the feed link" },
        { 410, "地址已永久失效", "the address is permanently gone" },
        { 429, "请求过于频繁，稍后再试", "too many requests — try again later" },
        { 500, "订阅源服务器出错", "the feed server is failing" },
        { 599, "订阅源服务器出错", "the feed server is failing" },
        { 418, "请求被拒绝", "the request was refused" },
        { 600, "请求被拒绝", "the request was refused" },
    };
    Json routes = Json::object();
    for (auto const& c : cases)
        routes[fmt::format("/s{}", c.status)] = Json { { "status", c.status }, { "body", "x" } };
    FakeHttp server(routes);
    PublicHostHook hook({ server.port() });
    for (bool english : { false, true }) {
        UiEnglish language(english);
        for (auto const& c : cases) {
            auto url = feed_url(server, fmt::format("/s{}", c.status));
            auto result = fetch(url);
            auto expected = english ? fmt::format("Feed returned {} ({})（{}）", c.status, c.english, url)
                                    : fmt::format("订阅源返回 {}（{}）（{}）", c.status, c.chinese, url);
            EXPECT_EQ(failure_text(result), expected);
            EXPECT_EQ(result.error().kind(), Error::Kind::Remote);
        }
    }
}

TEST(FeedFetch, SmallOperations)
{
    struct CharsetCase {
        std::optional<std::string_view> value;
        std::optional<std::string> charset;
    };
    CharsetCase const charsets[] = {
        { std::nullopt, std::nullopt },
        { "application/rss+xml", std::nullopt },
        { "text/xml; charset=UTF-8", "utf-8" },
        { "text/xml;CHARSET=\"GB2312\"", "gb2312" },
        { "text/xml; charset = \" Big5 \" ", "big5" },
        { "text/xml; charset=", std::nullopt },
        { "text/xml; charset=\"\"; charset=latin1", "latin1" },
        { "text/xml; format=flowed; charset=iso-8859-1; charset=utf-8", "iso-8859-1" },
        { "text/xml; xcharset=utf-8", std::nullopt },
        { "charset=utf-16", "utf-16" },
        { ";;;", std::nullopt },
        { "text/xml; charset=a=b", "a=b" },
    };
    for (auto const& c : charsets)
        EXPECT_EQ(content_type_charset(c.value), c.charset) << c.value.value_or("(none)");

    std::vector<std::pair<std::string, std::string>> headers { { "ETag", "\"a\tb\"" }, { "X-Bin", "a\x01" },
        { "X-High", "caf\xc3\xa9" }, { "X-Del", "a\x7f" }, { "Empty", "" }, { "etag", "second" } };
    EXPECT_EQ(header_text(headers, "etag"), "\"a\tb\"");
    EXPECT_FALSE(header_text(headers, "x-bin"));
    EXPECT_FALSE(header_text(headers, "X-High"));
    EXPECT_FALSE(header_text(headers, "X-Del"));
    EXPECT_EQ(header_text(headers, "empty"), "");
    EXPECT_FALSE(header_text(headers, "missing"));

    struct TransportCase {
        Net::HttpErrorKind kind;
        char const* text;
    };
    TransportCase const transports[] = {
        { Net::HttpErrorKind::Timeout, "请求超时（http://a.test/），订阅源响应太慢或网络不通" },
        { Net::HttpErrorKind::Connect, "连接不上 http://a.test/，请检查网络与地址（境外源可能需要代理）" },
        { Net::HttpErrorKind::Redirect, "重定向次数过多（http://a.test/）" },
        { Net::HttpErrorKind::Body, "响应解码失败（http://a.test/）" },
        { Net::HttpErrorKind::Request, "请求失败（http://a.test/）：reset ← Failure when receiving data" },
        { Net::HttpErrorKind::Resolve, "请求失败（http://a.test/）：reset ← Failure when receiving data" },
    };
    for (auto const& c : transports) {
        auto error = fetch_transport_error_text(
            "http://a.test/", Net::HttpError { c.kind, "reset", { "Failure when receiving data" } });
        EXPECT_EQ(error.to_string(), c.text);
        EXPECT_EQ(error.kind(), Error::Kind::Remote);
    }
}

TEST(FeedFetch, PreferDirectHostsHoldsAtMost256)
{
    PreferDirectHosts hosts;
    for (int i = 0; i < 300; ++i)
        hosts.insert(fmt::format("h{}.test", i));
    EXPECT_EQ(hosts.size(), 256u);
    EXPECT_TRUE(hosts.contains("h255.test"));
    EXPECT_FALSE(hosts.contains("h256.test"));
    hosts.insert("h0.test");
    EXPECT_EQ(hosts.size(), 256u);
    hosts.remove("h0.test");
    hosts.insert("late.test");
    EXPECT_TRUE(hosts.contains("late.test"));
    EXPECT_FALSE(hosts.contains("h0.test"));
    hosts.insert("again.test");
    EXPECT_FALSE(hosts.contains("again.test"));
}

TEST(FeedRoutes, ProxyBlockThenDirectPutsTheHostFirstOnTheDirectRoute)
{
    // A pinned hop reaches the proxy as a tunnel, so the proxy judges it by the tunnel's target, and a server tells
    // the proxy's connections from direct ones by the address they leave from (a tunnel adds no Via header).
    FakeHttp server(Json { { "/feed.xml", feed_route() } });
    FakeHttp flip(Json { { "/flip",
        { { "status", 403 }, { "body", "no" }, { "from", { { PROXY_SIDE, feed_route("<rss>proxied</rss>") } } } } } });
    Tinyproxy proxy(
        { .filtered = { fmt::format("^127\\.0\\.0\\.1:{}$", server.port()) }, .outgoing_address = PROXY_SIDE });
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    PublicHostHook hook({ server.port(), flip.port() });
    auto url = fmt::format("http://127.0.0.1:{}/feed.xml", server.port());
    auto tunnel_to = [](FakeHttp const& target) { return fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", target.port()); };

    StderrCapture capture;
    capture.start();
    auto first = fetch(url);
    auto log = capture.stop();
    ASSERT_TRUE(first) << failure_text(first);
    EXPECT_TRUE(prefer_direct_hosts().contains("127.0.0.1"));
    EXPECT_EQ(log, "[feed] 127.0.0.1 走系统代理被挡（403），换另一条拿到 200，以后这条 host 优先走它\n");
    EXPECT_EQ(proxy.request_lines(), std::vector { tunnel_to(server) });
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]["peer"], "127.0.0.1");

    // The next call for that host goes direct first: one request, no proxy, no line.
    server.reset();
    capture.start();
    ASSERT_TRUE(fetch(url));
    EXPECT_EQ(capture.stop(), "");
    EXPECT_EQ(proxy.request_lines().size(), 1u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]["peer"], "127.0.0.1");

    // Now the direct route is blocked and the proxy gets through: the host leaves the set.
    capture.start();
    auto flipped = fetch(fmt::format("http://127.0.0.1:{}/flip", flip.port()));
    log = capture.stop();
    ASSERT_TRUE(flipped) << failure_text(flipped);
    EXPECT_EQ(flipped->body, "<rss>proxied</rss>");
    EXPECT_EQ(log, "[feed] 127.0.0.1 走直连被挡（403），换另一条拿到 200，以后这条 host 优先走它\n");
    EXPECT_FALSE(prefer_direct_hosts().contains("127.0.0.1"));
    EXPECT_EQ(proxy.request_lines(), (std::vector { tunnel_to(server), tunnel_to(flip) }));
    auto requests = flip.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["peer"], "127.0.0.1");
    EXPECT_EQ(requests[1]["peer"], PROXY_SIDE);
}

TEST(FeedRoutes, BlockedOnBothRoutesKeepsTheFirstAnswer)
{
    FakeHttp server(Json { { "/gone", { { "status", 451 }, { "body", "direct" } } } });
    Tinyproxy proxy({ .basic_auth = std::pair { "reader", "s3cret" } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    PublicHostHook hook({ server.port() });
    auto result = feed_guarded_get({ .url = fmt::format("http://127.0.0.1:{}/gone", server.port()), .accept = "*/*" });
    ASSERT_TRUE(result);
    // 407 over the proxy (it wants a login for the tunnel), then 451 directly: the proxy's answer stays and nothing
    // is learnt.
    EXPECT_EQ(result->status, 407);
    EXPECT_TRUE(header_text(result->headers, "proxy-authenticate"));
    EXPECT_EQ(proxy.request_lines(), std::vector { fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server.port()) });
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(prefer_direct_hosts().size(), 0u);
}

TEST(FeedRoutes, TheProxyIsSentToTheCheckedAddress)
{
    FakeHttp checked(Json { { "/feed.xml", feed_route("<rss>public</rss>") } });
    FakeHttp secret(Json { { "/feed.xml", feed_route("<rss>LOOPBACK-SECRET</rss>") } });
    // The proxy's own lookup of the name answers another address than the one checked, as a rebinding name server
    // would.
    FakeProxy proxy(
        Json { { fmt::format("feeds.test:{}", checked.port()), fmt::format("127.0.0.1:{}", secret.port()) } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    PublicHostHook hook({ checked.port() });
    auto fetched = fetch(feed_url(checked, "/feed.xml"));
    ASSERT_TRUE(fetched) << failure_text(fetched);
    EXPECT_EQ(fetched->body, "<rss>public</rss>");
    EXPECT_TRUE(secret.requests().empty());
    EXPECT_EQ(proxy.lines(), Json::array({ fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", checked.port()) }));
    ASSERT_EQ(checked.requests().size(), 1u);
    EXPECT_EQ(header_value(checked.requests()[0], "Host"), fmt::format("feeds.test:{}", checked.port()));
}

TEST(FeedRoutes, DeadProxyGivesOneLineAndTheDirectAnswer)
{
    FakeHttp server(Json { { "/feed.xml", feed_route() } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    PublicHostHook hook({ server.port() });
    StderrCapture capture;
    capture.start();
    // The user name and password of the address never reach a log line.
    auto fetched = fetch(fmt::format("http://reader:s3cret@feeds.test:{}/feed.xml", server.port()));
    auto log = capture.stop();
    ASSERT_TRUE(fetched) << failure_text(fetched);
    EXPECT_EQ(count_lines(log, "[feed]"), 1) << log;
    EXPECT_TRUE(log.starts_with("[feed] 系统代理这条路不通（")) << log;
    EXPECT_TRUE(log.ends_with("），换另一条重试一次\n")) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("reader"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FeedRoutes, ConnectFailureThenABlockingStatusReturnsThatStatus)
{
    FakeHttp server(Json { { "/feed.xml", { { "status", 403 }, { "body", "blocked" } } } });
    NoProxyEnv env;
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    PublicHostHook hook({ server.port() });
    StderrCapture capture;
    capture.start();
    auto guarded = feed_guarded_get({ .url = feed_url(server, "/feed.xml"), .accept = "*/*" });
    auto fetched = fetch(feed_url(server, "/feed.xml"));
    auto log = capture.stop();
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->status, 403);
    EXPECT_EQ(failure_text(fetched),
        fmt::format(
            "订阅源返回 403（站点拒绝访问，可能被反爬或 Cloudflare 拦下）（{}）", feed_url(server, "/feed.xml")));
    // One switch line per call and no retry beyond it.
    EXPECT_EQ(count_lines(log, "[feed]"), 2) << log;
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(prefer_direct_hosts().size(), 0u);
}

TEST(FeedRoutes, ATimeOutOnBothRoutesIsTransient)
{
    SilentListener silent;
    NoProxyEnv env;
    PublicHostHook hook({ silent.port() });
    auto url = fmt::format("http://feeds.test:{}/feed.xml", silent.port());
    auto result = feed_guarded_get({ .url = url, .accept = "*/*", .timeout = 300ms });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().transient);
    EXPECT_EQ(result.error().error.to_string(), fmt::format("请求超时（{}），订阅源响应太慢或网络不通", url));

    // A closed port: a failed connection, transient as well.
    auto closed = closed_port();
    PublicHostHook closed_hook({ closed });
    auto refused = feed_guarded_get({ .url = fmt::format("http://feeds.test:{}/", closed), .accept = "*/*" });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().transient);
    EXPECT_TRUE(refused.error().error.to_string().starts_with("连接不上 "));
}

TEST(FeedProxy, NoAddressTheGuardCannotCheckReachesThisMachineThroughTinyproxy)
{
    // This machine's own name resolves, for tinyproxy, to the loopback server holding the secret; the guard's table
    // does not know it, as a name that only the proxy's resolver knows.
    FakeHttp secret(Json { { "/secret", { { "body", "LOOPBACK-SECRET" } } } });
    auto machine = own_host_name();
    auto secret_url = fmt::format("http://{}:{}/secret", machine, secret.port());
    Tinyproxy proxy;
    {
        // The control: without the guard, tinyproxy does reach the secret under that name.
        NoProxyEnv env;
        env.set("http_proxy", proxy.url());
        Net::HttpRequest request(Net::BodyLimit { 1 << 20 });
        request.url = secret_url;
        auto direct_proxy = make_client(Net::ProxyMode::System).send(request);
        ASSERT_TRUE(direct_proxy) << Net::error_chain_text(direct_proxy.error());
        ASSERT_EQ(direct_proxy->body, "LOOPBACK-SECRET") << "the machine's name must lead tinyproxy to 127.0.0.1";
        secret.reset();
    }
    auto before = proxy.request_lines().size();
    FakeHttp bouncer(Json { { "/feed.xml", redirect_to(secret_url) } });
    Net::PublicHostTestHook hook;
    hook.loopback_ports = { static_cast<std::uint16_t>(bouncer.port()) };
    hook.resolver.add("fake.test", std::vector { *Net::IpAddress::parse("198.18.0.7") });
    hook.resolver.add("bounce.test", std::vector { *Net::IpAddress::parse("127.0.0.1") });
    PublicHostHook scope(std::move(hook));
    struct Case {
        std::string url;
        std::string error;
    };
    std::vector<Case> const cases {
        { secret_url, fmt::format("无法解析主机 {}：no such name in the table", machine) },
        { fmt::format("http://fake.test:{}/secret", secret.port()),
            "主机 fake.test 解析到内网 / 回环地址 198.18.0.7，已拒绝访问" },
        { fmt::format("http://bounce.test:{}/feed.xml", bouncer.port()),
            fmt::format("无法解析主机 {}：no such name in the table", machine) },
    };
    for (char const* variable : { "HTTP_PROXY", "http_proxy", "ALL_PROXY" }) {
        NoProxyEnv env;
        env.set(variable, proxy.url());
        for (auto const& c : cases) {
            StderrCapture capture;
            capture.start();
            EXPECT_EQ(failure_text(fetch(c.url)), c.error) << c.url << " " << variable;
            auto streamed = feed_guarded_get({ .url = c.url, .accept = "*/*" });
            EXPECT_FALSE(streamed) << c.url;
            auto log = capture.stop();
            EXPECT_EQ(log.find("交给系统代理"), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(secret.requests().empty());
    // Only the redirecting server's pinned tunnels went through the proxy, never a name or the secret's port.
    for (auto const& line : proxy.request_lines() | std::views::drop(before))
        EXPECT_EQ(line, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", bouncer.port()));
}
