#include "agent/web/SearchParse.h"
#include "agent_web/Samples.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace Quill {
namespace {

using Testing::repeated;
using Testing::web_sample;

TEST(SearchParse, SogouBlocks)
{
    auto results = parse_sogou_results(web_sample("sogou.html"), "https://www.sogou.test", 8);
    EXPECT_EQ(results,
        (std::vector<SearchResult> {
            { "武汉 天气预报 一周", "https://www.sogou.test/link?url=first", "今天 多云 & 小雨，气温 12~18 ℃" },
            { "长摘要的结果", "https://news.example.com/a/1.html", repeated("长", 160) + "…" },
            { "跳到内网的结果", "https://www.sogou.test/link?url=private", "" },
        }));
    EXPECT_EQ(parse_sogou_results(web_sample("sogou.html"), "https://www.sogou.test", 1).size(), 1u);
}

TEST(SearchParse, So360Blocks)
{
    auto results = parse_360_results(web_sample("so360.html"), "https://www.so360.test", 8);
    EXPECT_EQ(results,
        (std::vector<SearchResult> {
            { "武汉天气 - 中国天气网", "https://www.weather.example.com/wuhan", "武汉今天 多云，明天小雨。" },
            { "360 跳转链接", "https://www.so360.test/link?m=abc", "来自 360 的摘要" },
            { "没有摘要", "https://plain.example.org/", "" },
        }));
}

TEST(SearchParse, BingLinksAreDecodedOnlyWhenTheyReadAsAnHttpAddress)
{
    auto results = parse_bing_results(web_sample("bing.html"), 8);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], (SearchResult { "好的 链接", "https://good.example.com/path?x=1", "第一条的摘要。" }));
    EXPECT_TRUE(results[1].url.starts_with("https://www.bing.test/ck/a?u=a1")) << results[1].url;
    EXPECT_TRUE(results[1].url.ends_with("&amp;ntb=1")) << results[1].url;
    EXPECT_TRUE(results[2].url.starts_with("https://www.bing.test/ck/a?u=a1")) << results[2].url;
    EXPECT_EQ(results[3].url, "https://www.bing.test/ck/a?u=a1***");
    EXPECT_EQ(results[3].snippet, "");
    EXPECT_EQ(results[4], (SearchResult { "直接链接", "https://direct.example.net/", "第五条 加粗" }));
}

TEST(SearchParse, DuckDuckGoResults)
{
    auto results = parse_duckduckgo_results(web_sample("ddg.html"), 8);
    EXPECT_EQ(results,
        (std::vector<SearchResult> {
            { "Wuhan weather", "https://weather.example.org/wuhan?a=1+2", repeated("长", 200) },
            { "Plain", "https://plain.example.com/p", "bad %ZZ escapes stay" },
            { "Bad escapes", "https://bad.example/%ZZ\xEF\xBF\xBD", "" },
        }));
}

TEST(SearchParse, MarkerHelpers)
{
    EXPECT_EQ(encode_search_query("a b 中*-._~"), "a+b+%E4%B8%AD*-._%7E");
    EXPECT_EQ(absolutize_result_url("https://o.test", " //x.test/p "), "https://x.test/p");
    EXPECT_EQ(absolutize_result_url("https://o.test", "/link?u=1"), "https://o.test/link?u=1");
    EXPECT_EQ(absolutize_result_url("https://o.test", "HTTP://x.test/"), "http://x.test/");
    EXPECT_EQ(absolutize_result_url("https://o.test", "link?u=1"), "https://o.test/link?u=1");
    EXPECT_EQ(html_attr_value("<a class=\"x\" href=\"/p\"", "href"), "/p");
    EXPECT_EQ(html_attr_value("<a href='/p'", "href"), std::nullopt);
    EXPECT_EQ(html_attr_value("<a href=\"/never closed", "href"), std::nullopt);
    EXPECT_EQ(class_element_inner("<div><span class=\"fz-mid x\">in<b>s</b></span></div>", "fz-mid"), "in<b>s</b>");
    EXPECT_EQ(class_element_inner("< class=\"fz-mid\">x</>", "fz-mid"), std::nullopt);
    EXPECT_EQ(class_element_inner("<p class=\"fz-mid\">never closed", "fz-mid"), std::nullopt);
    EXPECT_EQ(tag_inner_html("<h3 class=t>x</h3>", "h3"), "x");
    EXPECT_EQ(tag_inner_html("<h3 no end", "h3"), std::nullopt);
    EXPECT_EQ(find_marker_block("..M1..M2..", "M", 0), (std::pair<std::size_t, std::size_t> { 2, 6 }));
    EXPECT_EQ(find_marker_block("..M1..M2..", "M", 6), (std::pair<std::size_t, std::size_t> { 6, 10 }));
    EXPECT_EQ(find_marker_block("..M1..M2..", "M", 11), std::nullopt);
    EXPECT_EQ(decode_bing_link("u=a1aHR0cHM6Ly9hLmV4YW1wbGU"), "https://a.example");
    EXPECT_EQ(decode_bing_link("u=a1aHR0cA"), "http");
    EXPECT_EQ(decode_bing_link("u=a1aHR0"), std::nullopt);
    EXPECT_EQ(clip_snippet(repeated("字", 160)), repeated("字", 160));
    EXPECT_EQ(clip_snippet(repeated("字", 161)), repeated("字", 160) + "…");
}

} // namespace
} // namespace Quill
