#include "agent/Tools.h"
#include "agent_web/Samples.h"
#include "agent_web/WebPeers.h"

#include <fmt/format.h>

namespace Quill::Testing {
namespace {

std::string sogou_blocks(int count)
{
    std::string page = "<html><body>";
    for (int i = 1; i <= count; ++i)
        page += fmt::format("<div class=\"vrwrap\"><h3><a href=\"https://r{}.example/\">结果 {}</a></h3></div>", i, i);
    return page + "</body></html>";
}

class WebSearchTest : public WebFixture {
protected:
    ToolOutcome search(Json arguments) { return dispatch_agent_tool(*handle, "web_search", arguments.dump()); }
    std::size_t result_count(ToolOutcome const& outcome)
    {
        std::size_t count = 0;
        for (std::size_t at = outcome.text.find("\n\n"); at != std::string::npos;
             at = outcome.text.find("\n\n", at + 2))
            ++count;
        return count;
    }
};

TEST_F(WebSearchTest, BlankQueryAndSwitch)
{
    EXPECT_EQ(search({ { "query", "   " } }).text, "搜索词不能为空。");
    set_web(false);
    auto off = search({ { "query", "天气" } });
    EXPECT_EQ(off.text, "联网功能是关着的。请让用户先在 AI 栏点开「联网」开关，再试一次。");
    EXPECT_FALSE(off.ok);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WebSearchTest, TheQueryIsFormEncodedAndTheLimitClamped)
{
    fake.set_routes(Json { { "/web", html_route(sogou_blocks(10)) } });
    auto answer = search({ { "query", " 武汉 天气 " } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(result_count(answer), 5u);
    auto record = fake.requests().at(0);
    EXPECT_EQ(record["path"], "/web?query=%E6%AD%A6%E6%B1%89+%E5%A4%A9%E6%B0%94");
    EXPECT_EQ(header_value(record, "Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.6");
    EXPECT_EQ(result_count(search({ { "query", "x" }, { "limit", 0 } })), 1u);
    EXPECT_EQ(result_count(search({ { "query", "x" }, { "limit", 20 } })), 8u);
    EXPECT_EQ(result_count(search({ { "query", "x" }, { "limit", "three" } })), 5u);
}

TEST_F(WebSearchTest, EnginesAreTriedInOrderUntilOneAnswers)
{
    fake.set_routes(Json {
        { "/web", Json { { "status", 202 }, { "body", "challenge" } } },
        { "/s", html_route("<html><body>没有结果块</body></html>") },
        { "/search", html_route(web_sample("bing.html")) },
    });
    auto answer = search({ { "query", "天气" }, { "limit", 1 } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
        "用「Bing」搜「天气」，前 1 条结果：\n\n1. 好的 链接\n   https://good.example.com/path?x=1\n   第一条的摘要。");
    EXPECT_EQ(asked(),
        (std::vector<std::string> {
            "/web?query=%E5%A4%A9%E6%B0%94", "/s?q=%E5%A4%A9%E6%B0%94", "/search?q=%E5%A4%A9%E6%B0%94" }));
}

TEST_F(WebSearchTest, AllFourFailing)
{
    fake.set_routes(Json {
        { "/web", Json { { "status", 202 }, { "body", "challenge" } } },
        { "/s", html_route("<html><body>没有结果块</body></html>") },
        { "/search", html_route("busy", 503) },
        { "/html/", Json { { "body_hex", "c4e3bac3" } } },
    });
    auto answer = search({ { "query", "天气" } });
    EXPECT_FALSE(answer.ok);
    auto expected = "四家搜索引擎都没能返回可用结果（这不是「没有联网能力」，是搜索被挡或引擎改版）：\n"
                    "- 搜狗：HTTP 202（反爬挑战页，没有结果）\n"
                    "- 360：HTTP 正常，但一条结果都没解析出来（被反爬拦下，或页面改版）\n"
                    "- Bing：HTTP 503\n"
                    "- DuckDuckGo：读取响应失败：响应正文不是有效的 UTF-8 文本（没有做字符集转换）\n"
                    "请把上面这段原因如实告诉用户，并建议换个更具体的词、或让他直接给一个网页地址用 web_fetch 读。";
    EXPECT_EQ(answer.text, expected);
}

TEST_F(WebSearchTest, DuckDuckGoSnippetsStayWhole)
{
    fake.set_routes(Json {
        { "/web", html_route("") },
        { "/s", html_route("") },
        { "/search", html_route("") },
        { "/html/", html_route(web_sample("ddg.html")) },
    });
    auto answer = search({ { "query", "weather" }, { "limit", 1 } });
    ASSERT_TRUE(answer.ok) << answer.text;
    std::string snippet;
    for (int i = 0; i < 200; ++i)
        snippet += "长";
    EXPECT_EQ(answer.text,
        "用「DuckDuckGo」搜「weather」，前 1 条结果：\n\n1. Wuhan weather\n   "
        "https://weather.example.org/wuhan?a=1+2\n   "
            + snippet);
}

TEST_F(WebSearchTest, EngineLinksAreResolvedThroughTheGuard)
{
    auto sogou = origin("www.sogou.test");
    fake.set_routes(Json {
        { "/web", html_route(web_sample("sogou.html")) },
        { "/link?url=first",
            html_route("<meta http-equiv=\"refresh\" content=\"0;URL='https://weather.example.cn/wuhan'\">") },
        { "/link?url=private", html_route("<script>window.location.replace(\"http://192.168.1.1/admin\")</script>") },
    });
    auto answer = search({ { "query", "天气预报" } });
    ASSERT_TRUE(answer.ok) << answer.text;
    std::string long_snippet;
    for (int i = 0; i < 160; ++i)
        long_snippet += "长";
    EXPECT_EQ(answer.text,
        fmt::format("用「搜狗」搜「天气预报」，前 3 条结果：\n\n"
                    "1. 武汉 天气预报 一周\n   https://weather.example.cn/wuhan\n   今天 多云 & 小雨，气温 12~18 ℃\n\n"
                    "2. 长摘要的结果\n   https://news.example.com/a/1.html\n   {}…\n\n"
                    "3. 跳到内网的结果\n   {}/link?url=private\n   ",
            long_snippet, sogou));

    // Past the budget every link stays the engine's.
    auto settings = web_tool_settings();
    settings.link_resolve_budget = std::chrono::milliseconds(0);
    set_web_tool_settings(settings);
    fake.reset();
    auto late = search({ { "query", "天气预报" }, { "limit", 1 } });
    EXPECT_NE(late.text.find(fmt::format("{}/link?url=first", sogou)), std::string::npos) << late.text;
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(WebSearchTest, A360LinkOnARefusedHostIsKept)
{
    // The 360 link names a host that resolves to a loopback port the guard does not allow: it is never requested and
    // stays.
    auto settings = web_tool_settings();
    auto other = closed_port();
    settings.so360_origin = fmt::format("http://www.so360.test:{}", fake.port());
    settings.so360_link_domain = fmt::format("pages.test:{}", other);
    set_web_tool_settings(settings);
    fake.set_routes(Json {
        { "/web", html_route("") },
        { "/s",
            html_route(fmt::format(
                "<li class=\"res-list\"><h3><a href=\"http://pages.test:{}/link?m=1\">t</a></h3></li>", other)) },
    });
    auto answer = search({ { "query", "q" } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
        fmt::format("用「360」搜「q」，前 1 条结果：\n\n1. t\n   http://pages.test:{}/link?m=1\n   ", other));
}

} // namespace
} // namespace Quill::Testing
