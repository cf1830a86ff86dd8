#include "agent/web/WebFetch.h"
#include "agent/Tools.h"
#include "agent_web/WebPeers.h"

#include <fmt/format.h>

namespace Quill::Testing {
namespace {

class WebFetchTest : public WebFixture {
protected:
    ToolOutcome fetch(std::string const& url)
    {
        return dispatch_agent_tool(*handle, "web_fetch", Json { { "url", url } }.dump());
    }
};

TEST_F(WebFetchTest, AddressesAndPagesAnswerAsTheTableSays)
{
    auto jump
        = [&](std::string const& path) { return fmt::format("<script>location.href=\"{}\";</script>", page(path)); };
    fake.set_routes(Json {
        { "/plain", html_route("<html><body><p>a</p><p>b</p></body></html>") },
        { "/j1", html_route(jump("/j2")) },
        { "/j2", html_route(jump("/j3")) },
        { "/j3", html_route(jump("/j4")) },
        { "/early",
            html_route(fmt::format("<p>see url={}\"</p><meta http-equiv=\"refresh\" content=\"0; URL='{}'\">",
                page("/plain"), page("/late"))) },
        { "/late", html_route("<p>late</p>") },
        { "/relative", html_route("<script>location.href=\"/elsewhere\"</script><p>stays</p>") },
        { "/missing", html_route("<p>gone</p>", 404) },
        { "/huge", Json { { "body", "<p>x</p>" }, { "declared_length", 4'000'001 } } },
        { "/limit", Json { { "size", 4'000'000 } } },
        { "/endless", Json { { "endless", true } } },
        { "/gbk", Json { { "body_hex", "3c703ec4e3bac33c2f703e" } } },
        { "/scripts", html_route("<SCRIPT>alert(1)</SCRIPT><p>kept &amp;lt;</p><script>never closed <p>cut") },
        { "/empty", html_route("<script>only()</script><img src=x>") },
        { "/c8000", html_route(std::string(8000, 'c')) },
        { "/c8001", html_route(std::string(8001, 'c')) },
        { "/redirect-private", Json { { "status", 302 }, { "headers", { { "Location", "http://10.0.0.1/" } } } } },
        { "/redirect-port",
            Json { { "status", 302 },
                { "headers", { { "Location", fmt::format("http://127.0.0.1:{}/", closed_port()) } } } } },
        { "/redirect-loop", Json { { "status", 302 }, { "headers", { { "Location", "/redirect-loop" } } } } },
        { "/redirect-ok", Json { { "status", 301 }, { "headers", { { "Location", "/plain" } } } } },
    });
    auto note = [](std::size_t total) { return fmt::format("\n\n（这一页共 {} 字符，只带了前 8000 个。）", total); };
    std::string const private_text = "本机与内网地址不允许抓取（这不是公开网页）。";
    struct Case {
        std::string url;
        std::string text;
        bool ok;
    };
    for (auto const& [url, text, ok] : std::vector<Case> {
             { "  HTTP://pages.test:" + std::to_string(fake.port()) + "/plain  ", "a\nb", true },
             { "ftp://pages.test/file", "地址必须以 http:// 或 https:// 开头。", false },
             { "JAVASCRIPT:alert(1)", "地址必须以 http:// 或 https:// 开头。", false },
             { "file:///etc/passwd", "地址必须以 http:// 或 https:// 开头。", false },
             { "data:text/html,<p>x</p>", "地址必须以 http:// 或 https:// 开头。", false },
             { "hTTp://pages.test:" + std::to_string(fake.port()) + "/plain", "a\nb", true },
             { "http://例子.test:" + std::to_string(fake.port()) + "/plain", "a\nb", true },
             { "http:///path", "地址里没有主机名。", false },
             { "http://10.1.2.3/", private_text, false },
             { "http://user@10.1.2.3:8080/x", private_text, false },
             { "http://LOCALHOST/", private_text, false },
             { "http://app.localhost/", private_text, false },
             { "http://[::1]/", private_text, false },
             { "http://127.0.0.1/", private_text, false },
             { "http://172.20.0.1/", private_text, false },
             { "http://a.10.0.0.1.b/", private_text, false },
             { page("/j1"), fmt::format("连续跳转三次还没落到正文（最后一跳指向 {}），可能是个跳转环。", page("/j4")),
                 false },
             { page("/early"), "a\nb", true },
             { page("/relative"), "stays", true },
             { page("/missing"), "这个地址返回了 HTTP 404。", false },
             { page("/huge"), "这个页面太大了（超过 4 MB），没有抓取。", false },
             { page("/limit"), std::string(8000, 'x') + note(2'000'000), true },
             { page("/endless"), std::string(8000, 'x') + note(2'000'000), true },
             { page("/scripts"), "kept &lt;", true },
             { page("/empty"), "这一页没有可读的正文（可能是纯图片或纯脚本页面）。", false },
             { page("/c8000"), std::string(8000, 'c'), true },
             { page("/c8001"), std::string(8000, 'c') + note(8001), true },
             { page("/redirect-ok"), "a\nb", true },
             { page("/redirect-private"), private_text, false },
             { page("/redirect-port"), private_text, false },
             { page("/redirect-loop"), "抓取失败：重定向次数过多", false },
         }) {
        auto outcome = fetch(url);
        EXPECT_EQ(outcome.text, text) << url;
        EXPECT_EQ(outcome.ok, ok) << url;
    }
    auto gbk = fetch(page("/gbk"));
    EXPECT_FALSE(gbk.ok);
    EXPECT_TRUE(gbk.text.starts_with("读取响应失败：")) << gbk.text;

    // The third jump target is named, never requested.
    auto paths = asked();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/j3"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/j4"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/late"), 0);
    // The loop stopped at the hop limit: the first request and ten redirects.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/redirect-loop"), 11);
    for (auto const& record : fake.requests())
        EXPECT_EQ(header_value(record, "User-Agent"), "velmorune/0.1 (+agent web_fetch)");
}

TEST_F(WebFetchTest, TheGuardRefusesWhatTheTextLetsThrough)
{
    // Each of these passes the textual check and reaches this machine or the local network.
    auto other_port = closed_port();
    for (auto const& url : std::vector<std::string> {
             fmt::format("http://pages.test:{}/", other_port),
             fmt::format("http://127.0.0.1:{}/", other_port),
             "http://[::ffff:127.0.0.1]/",
             "http://127.1/",
             "http://2130706433/",
             "http://0x7f.1/",
             "http://100.64.0.1/",
             "http://[fd00::1]/",
             "http://[fe80::1]/",
             "http://0.1.2.3/",
             "http://169.254.169.254/latest/meta-data/",
             "http://printer.local/",
         }) {
        auto outcome = fetch(url);
        EXPECT_EQ(outcome.text, "本机与内网地址不允许抓取（这不是公开网页）。") << url;
        EXPECT_FALSE(outcome.ok) << url;
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WebFetchTest, WithoutTheHookTheFakeItselfIsRefused)
{
    fake.set_routes(Json { { "/plain", html_route("<p>a</p>") } });
    hook.reset();
    auto outcome = fetch(fmt::format("http://127.0.0.1:{}/plain", fake.port()));
    EXPECT_EQ(outcome.text, "本机与内网地址不允许抓取（这不是公开网页）。");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WebFetchTest, AUtf8PageCutInsideACharacterIsRead)
{
    // Byte 2,000,000 falls inside the three bytes of 中.
    std::string body = std::string(1'999'999, 'a') + "中文结尾";
    fake.set_routes(Json { { "/long", html_route(body) } });
    auto outcome = fetch(page("/long"));
    ASSERT_TRUE(outcome.ok) << outcome.text.substr(0, 200);
    EXPECT_EQ(outcome.text, std::string(8000, 'a') + "\n\n（这一页共 1999999 字符，只带了前 8000 个。）");
}

TEST_F(WebFetchTest, ADeadProxyFallsBackToTheDirectRouteOnce)
{
    fake.set_routes(Json { { "/plain", html_route("<p>direct</p>") } });
    no_proxy.set("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
    auto outcome = fetch(page("/plain"));
    EXPECT_EQ(outcome.text, "direct");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(asked(), (std::vector<std::string> { "/plain" }));
}

TEST_F(WebFetchTest, AProxyThatResolvesTheNameAgainIsSentToTheCheckedAddress)
{
    fake.set_routes(Json { { "/plain", html_route("<p>public</p>") } });
    FakeHttp secret(Json { { "/plain", html_route("<p>LOOPBACK-SECRET of this machine</p>") } });
    // The proxy's own lookup answers a loopback address where the guard was told a public one.
    FakeProxy proxy(Json { { fmt::format("pages.test:{}", fake.port()), fmt::format("127.0.0.1:{}", secret.port()) } });
    no_proxy.set("http_proxy", proxy.url());
    auto outcome = fetch(page("/plain"));
    EXPECT_EQ(outcome.text, "public");
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(secret.requests().empty());
    EXPECT_EQ(proxy.lines(), Json::array({ fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", fake.port()) }));
}

TEST_F(WebFetchTest, TheSwitchIsCheckedAtEveryCall)
{
    set_web(false);
    auto outcome = fetch(page("/plain"));
    EXPECT_EQ(outcome.text, "联网功能是关着的。请让用户先在 AI 栏点开「联网」开关，再试一次。");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
} // namespace Quill::Testing
