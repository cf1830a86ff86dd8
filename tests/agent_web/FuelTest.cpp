#include "agent/Tools.h"
#include "agent_web/Samples.h"
#include "agent_web/WebPeers.h"

#include <fmt/format.h>

namespace Quill::Testing {
namespace {

std::string const TAIL
    = "这是当地区域的**最高零售价**参考值，不是某一家加油站的挂牌价——加油站可以下浮或做活动，请以现场为准。";

class FuelTest : public WebFixture {
protected:
    ToolOutcome oil(Json arguments = Json::object())
    {
        return dispatch_agent_tool(*handle, "oil_price", arguments.dump());
    }
    std::optional<std::string> pref(std::string const& key) { return *pref_get_value(raw(), key); }
    void serve_city(std::string page)
    {
        fake.set_routes(Json { { "/crude/city_296.htm", html_route(std::move(page)) } });
    }
    std::string city_page() const { return fmt::format("{}/crude/city_296.htm", origin("fuel.test")); }
};

TEST_F(FuelTest, APrefectureAnswersWithFourGradesAndRemembersTheCity)
{
    serve_city(web_sample("fuel_city.html"));
    auto answer = oil({ { "city", " 武汉市 " } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
        fmt::format("武汉 · 最近一次调价 2026-12-12（来源：金投网）\n"
                    "- 89 号汽油：7.45 元/升（较上次 +0.12）\n"
                    "- 92 号汽油：7.98 元/升（较上次 +0.13）\n"
                    "- 95 号汽油：8.51 元/升（较上次 +0.14）\n"
                    "- 0 号柴油：7.62 元/升（较上次 +0.12）\n"
                    "- 页面：{}\n{}",
            city_page(), TAIL));
    EXPECT_EQ(pref("fuel.city"), "武汉");
    EXPECT_EQ(asked(), (std::vector<std::string> { "/crude/city_296.htm" }));
    EXPECT_EQ(header_value(fake.requests().at(0), "Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.6");

    // Same date again: still one record, no history sentence. Then without a city: the stored one.
    EXPECT_TRUE(oil({ { "city", "湖北武汉" } }).text.ends_with(TAIL));
    EXPECT_EQ(pref("fuel.log.武汉"),
        R"([{"date":"2026-12-12","prices":[["89 号汽油",7.45],["92 号汽油",7.98],["95 号汽油",8.51],["0 号柴油",7.62]]}])");
    auto later = web_sample("fuel_city.html");
    later.replace(later.find("2026-12-12"), 10, "2026-12-26");
    serve_city(later);
    auto second = oil({ { "city", 5 } });
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_TRUE(second.text.ends_with(TAIL + "\n（本机已按日期累积 2 条记录，最早一条是 2026-12-12。）"))
        << second.text;
}

TEST_F(FuelTest, ChangesOfZeroOrUnreadableAndAZeroFirstPrice)
{
    serve_city("<table id=\"oilTable\"><tr><th>日期</th></tr><tr><td class=\"data\">12-12</td>"
               "<i class=\"nums\">0</i><span>0.5</span><i class=\"nums\">7.9</i><span>-0.1</span>"
               "<i class=\"nums\">8.5</i><span>0</span><i class=\"nums\">7.6</i><span>--</span></tr></table>");
    auto answer = oil({ { "city", "武汉" } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
        fmt::format("武汉 · 最近一次调价 12-12（来源：金投网）\n"
                    "- 92 号汽油：7.90 元/升（较上次 -0.10）\n"
                    "- 95 号汽油：8.50 元/升\n"
                    "- 0 号柴油：7.60 元/升\n"
                    "- 页面：{}\n{}",
            city_page(), TAIL));
}

TEST_F(FuelTest, TheHistoryHoldsSixtyDates)
{
    serve_city(web_sample("fuel_city.html"));
    Json stored = Json::array();
    for (int i = 60; i >= 1; --i)
        stored.push_back(Json { { "date", fmt::format("2025-{:02}", i) }, { "prices", Json::array() } });
    ASSERT_TRUE(pref_set_value(raw(), "fuel.log.武汉", json_compact(stored)));
    auto answer = oil({ { "city", "武汉" } });
    EXPECT_TRUE(answer.text.ends_with("（本机已按日期累积 60 条记录，最早一条是 2025-02。）")) << answer.text;
    ASSERT_TRUE(pref_set_value(raw(), "fuel.log.武汉", "{broken"));
    EXPECT_TRUE(oil({ { "city", "武汉" } }).text.ends_with(TAIL));
}

TEST_F(FuelTest, AMunicipalityReadsTheDailyArticle)
{
    auto article = fmt::format("http://youjia.test:{}/oil/20261212/92.html", fake.port());
    auto list = web_sample("fuel_list.html");
    list.replace(list.find("ARTICLE_URL"), 11, article);
    fake.set_routes(Json {
        { "/oil/youjia_p2.html", html_route(list) },
        { "/oil/20261212/92.html", html_route(web_sample("fuel_article.html")) },
    });
    auto answer = oil({ { "city", "北京市" } });
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
        fmt::format("北京 · 最近一次调价 2026-12-12（来源：金投网）\n"
                    "- 92 号汽油：7.86 元/升\n"
                    "（这个城市只能取到 92 号：数据源没有它的分油号页面，取的是当日文章。）\n"
                    "- 页面：{}\n{}",
            article, TAIL));
    EXPECT_EQ(pref("fuel.city"), "北京");

    // An article address that leads to this machine is refused like any address from a page.
    list = web_sample("fuel_list.html");
    list.replace(list.find("ARTICLE_URL"), 11, fmt::format("http://pages.test:{}/x", closed_port()));
    fake.set_routes(Json { { "/oil/youjia_p2.html", html_route(list) } });
    EXPECT_EQ(oil({ { "city", "北京" } }).text,
        "油价没查到：本机与内网地址不允许抓取（这不是公开网页）。\n请把这句话如实告诉用户（这是数据源的问题，不是「你查"
        "不到油价」）。");
}

TEST_F(FuelTest, RefusalsAndFailures)
{
    auto reason = [](std::string const& text) {
        return fmt::format("油价没查到：{}\n请把这句话如实告诉用户（这是数据源的问题，不是「你查不到油价」）。", text);
    };
    EXPECT_EQ(oil().text, "还没有说要查哪个城市。请告诉我城市名（地级市，例如「武汉」）。");
    EXPECT_EQ(oil({ { "city", "  " } }).text, "还没有说要查哪个城市。请告诉我城市名（地级市，例如「武汉」）。");
    EXPECT_EQ(oil({ { "city", "孝感市孝南区" } }).text,
        reason("「孝感市孝南区」在数据源里没有对应页面。这个来源覆盖 389 个地级市 + "
               "四个直辖市；县区级或写法特殊的地名请换成地级市再试（例如「孝感」而不是「孝感市孝南区」）。"));
    EXPECT_TRUE(fake.requests().empty());

    serve_city("<html>改版了</html>");
    EXPECT_EQ(oil({ { "city", "武汉" } }).text,
        reason(fmt::format("{} 打开了，但没解析出调价记录表（页面可能改版）", city_page())));
    fake.set_routes(Json { { "/crude/city_296.htm", html_route("", 404) } });
    EXPECT_EQ(oil({ { "city", "武汉" } }).text, reason("HTTP 404"));
    fake.set_routes(Json { { "/oil/youjia_p4.html", html_route("<html></html>") } });
    EXPECT_EQ(oil({ { "city", "上海" } }).text,
        reason(
            fmt::format("{}/oil/youjia_p4.html 上没有找到「今日上海92#油价最新消息」的链接", origin("youjia.test"))));
    EXPECT_FALSE(pref("fuel.city"));

    set_web(false);
    EXPECT_EQ(oil({ { "city", "武汉" } }).text,
        "联网功能是关着的。请让用户先在 AI 栏点一下输入框左边的地球图标（「联网」），再试一次。");
}

class ProbeTest : public WebFixture { };

TEST_F(ProbeTest, AnswersStateAndDetail)
{
    std::string five;
    for (int i = 1; i <= 6; ++i)
        five += fmt::format("<div class=\"vrwrap\"><h3><a href=\"https://r{}.example/\">r{}</a></h3></div>", i, i);
    fake.set_routes(Json { { "/web", html_route(five) } });
    EXPECT_EQ(call("agent_web_probe"), (Json { { "state", "ok" }, { "detail", "搜狗 · 5 条" } }));
    EXPECT_EQ(fake.requests().at(0)["path"], "/web?query=%E4%BB%8A%E6%97%A5%E6%B2%B9%E4%BB%B7");

    fake.set_routes(Json {
        { "/web", Json { { "status", 202 } } },
        { "/s", html_route("") },
        { "/search", html_route("", 500) },
        { "/html/", html_route("") },
    });
    EXPECT_EQ(call("agent_web_probe"),
        (Json { { "state", "fail" },
            { "detail",
                "搜狗：HTTP 202（反爬挑战页，没有结果）；360：HTTP 正常但没有结果；Bing：HTTP 500；DuckDuckGo：HTTP "
                "正常但没有结果" } }));

    auto settings = web_tool_settings();
    settings.probe_budget = std::chrono::milliseconds(0);
    set_web_tool_settings(settings);
    fake.reset();
    EXPECT_EQ(call("agent_web_probe"), (Json { { "state", "fail" }, { "detail", "探测超时（10 秒内没等到结果）" } }));
    EXPECT_TRUE(fake.requests().empty());

    set_web(false);
    EXPECT_EQ(call("agent_web_probe"), (Json { { "state", "off" }, { "detail", "联网开关是关着的" } }));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProbeTest, TheWebGroupFollowsTheSwitch)
{
    set_web(false);
    for (auto name : { "web_fetch", "web_search", "oil_price" })
        EXPECT_FALSE(dispatch_agent_tool(*handle, name, R"({"url":"http://x.example","query":"q","city":"武汉"})").ok);
    EXPECT_EQ(build_tool_list({}, false).size() + 3, build_tool_list({}, true).size());
}

} // namespace
} // namespace Quill::Testing
