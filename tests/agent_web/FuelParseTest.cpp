#include "agent/web/FuelParse.h"
#include "agent_web/Samples.h"
#include "common/Json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace Quill {
namespace {

using Testing::web_sample;

TEST(FuelParse, TheTablesHoldEveryPlaceOnce)
{
    auto const& places = fuel_city_table();
    EXPECT_EQ(places.size(), 389u);
    std::set<std::string_view> names;
    for (auto const& place : places) {
        EXPECT_TRUE(names.insert(place.name).second) << place.name;
        EXPECT_GT(place.number, 0) << place.name;
    }
    for (auto const& municipality : fuel_municipality_table())
        EXPECT_FALSE(names.contains(municipality.name)) << municipality.name;
    for (auto twin : { "新余", "新馀", "巴音郭勒", "巴音郭楞州" })
        EXPECT_TRUE(names.contains(twin)) << twin;
    EXPECT_EQ(places.front().name, "石家庄");
    EXPECT_EQ(places.back().name, "崇左");
    EXPECT_EQ(places.back().number, 573);
}

TEST(FuelParse, CitiesFindTheirPlace)
{
    struct Case {
        char const* city;
        char const* key;
        std::optional<std::string_view> place;
    };
    for (auto const& [city, key, place] : std::vector<Case> {
             { " 武汉市 ", "武汉", "武汉" },
             { "湖北武汉", "湖北武汉", "武汉" },
             { "孝感市孝南区", "孝感市孝南", std::nullopt },
             { "恩施土家族苗族自治州", "恩施土家族苗族", std::nullopt },
             { "延边朝鲜族自治州", "延边朝鲜族", std::nullopt },
             { "阿坝州", "阿坝州", "阿坝州" },
             { "巴音郭楞州", "巴音郭楞州", "巴音郭楞州" },
             { "海南省澄迈县", "海南省澄迈", std::nullopt },
             { "市", "", std::nullopt },
         }) {
        EXPECT_EQ(fuel_lookup_key(city), key) << city;
        auto found = find_fuel_place(fuel_lookup_key(city));
        EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, place) << city;
    }
    EXPECT_EQ(find_fuel_place("新余")->number, 550);
    EXPECT_EQ(find_fuel_municipality("北京市")->number, 2);
    EXPECT_EQ(find_fuel_municipality("重庆市市")->number, 5);
    EXPECT_FALSE(find_fuel_municipality("北京市朝阳区"));
}

TEST(FuelParse, QuotationRows)
{
    auto table = parse_fuel_table(web_sample("fuel_city.html"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->date, "2026-12-12");
    ASSERT_EQ(table->entries.size(), 4u);
    EXPECT_EQ(table->entries[0].grade, "89 号汽油");
    EXPECT_DOUBLE_EQ(table->entries[0].price, 7.45);
    EXPECT_DOUBLE_EQ(*table->entries[3].change, 0.12);
    EXPECT_EQ(table->entries[3].grade, "0 号柴油");

    auto row = [](std::string cells) {
        return "<table id=\"oilTable\"><tr><td class=\"data\">d</td>" + cells + "</tr></table>";
    };
    auto zero_first
        = parse_fuel_table(row("<i class=\"nums\">0</i><span>0.1</span><i class=\"nums\">7.98</i><span>x</span>"));
    ASSERT_TRUE(zero_first);
    ASSERT_EQ(zero_first->entries.size(), 1u);
    EXPECT_EQ(zero_first->entries[0].grade, "92 号汽油");
    EXPECT_EQ(zero_first->entries[0].change, std::nullopt);

    auto odd = parse_fuel_table(row("<i class=\"nums\">--</i><i class=\"nums\">-1</i><i class=\"nums\">1e400</i>"
                                    "<i class=\"nums\">nan</i><i class=\"nums\">123456789012345678901234567890</i>"));
    ASSERT_TRUE(odd);
    // "--", inf and nan are no numbers; -1 keeps its place and is skipped as not positive.
    ASSERT_EQ(odd->entries.size(), 1u);
    EXPECT_EQ(odd->entries[0].grade, "92 号汽油");
    EXPECT_DOUBLE_EQ(odd->entries[0].price, 1.2345678901234568e29);

    EXPECT_FALSE(parse_fuel_table("<table><td class=\"data\">d</td></table>"));
    EXPECT_FALSE(parse_fuel_table(row("<i class=\"nums\">0</i>")));
    EXPECT_FALSE(parse_fuel_table("<table id=\"oilTable\"><td class=\"data\">never closed"));
}

TEST(FuelParse, MunicipalityArticle)
{
    auto page = web_sample("fuel_list.html");
    auto article = find_municipality_article(page, "北京");
    ASSERT_TRUE(article);
    EXPECT_EQ(article->url, "ARTICLE_URL");
    EXPECT_EQ(article->date, "2026-12-12");
    EXPECT_FALSE(find_municipality_article(page, "上海"));
    EXPECT_FALSE(find_municipality_article("今日北京92#油价最新消息（1）", "北京"));
    EXPECT_FALSE(find_municipality_article("<a href=\"x\">今日北京92#油价最新消息</a>", "北京"));

    EXPECT_EQ(find_article_92_price(web_sample("fuel_article.html"), "北京"), 7.86);
    EXPECT_EQ(find_article_92_price("<p>北京92号汽油价格：0.00</p>", "北京"), std::nullopt);
    EXPECT_EQ(find_article_92_price("<p>北京92号汽油价格暂无</p>", "北京"), std::nullopt);
    EXPECT_EQ(find_article_92_price("<p>北京92号汽油价格 1.2.3</p>", "北京"), std::nullopt);
}

TEST(FuelParse, HistoryKeepsOneEntryPerDateNewestFirst)
{
    std::vector<FuelEntry> entries { { "92 号汽油", 7.5, std::nullopt } };
    auto first = update_fuel_history(std::nullopt, "2026-12-12", entries);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.stored, R"([{"date":"2026-12-12","prices":[["92 号汽油",7.5]]}])");
    auto again = update_fuel_history(first.stored, "2026-12-12", entries);
    EXPECT_EQ(again.stored, first.stored);
    auto second = update_fuel_history(first.stored, "2026-12-26", entries);
    EXPECT_EQ(second.count, 2u);
    EXPECT_EQ(second.earliest, "2026-12-12");

    Json full = Json::array();
    for (int i = 60; i >= 1; --i)
        full.push_back(Json { { "date", fmt::format("d{:02}", i) }, { "prices", Json::array() } });
    auto capped = update_fuel_history(json_compact(full), "d61", entries);
    EXPECT_EQ(capped.count, 60u);
    EXPECT_EQ(capped.earliest, "d02");
    EXPECT_TRUE(capped.stored.starts_with(R"([{"date":"d61")"));

    for (auto stored :
        { "not json", "{\"date\":\"x\"}", "[1,2]", "[{\"date\":5,\"prices\":[]}]", "[{\"prices\":[]}]" }) {
        auto fresh = update_fuel_history(std::string(stored), "2026-12-12", entries);
        EXPECT_EQ(fresh.stored, first.stored) << stored;
    }
    auto infinite
        = update_fuel_history(std::nullopt, "d", { { "92 号汽油", std::numeric_limits<double>::infinity(), {} } });
    EXPECT_EQ(infinite.stored, R"([{"date":"d","prices":[["92 号汽油",null]]}])");
}

} // namespace
} // namespace Quill
