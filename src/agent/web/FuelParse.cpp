/*
 * Turns a city name into a page number, cuts dates and prices out of HTML by searching for fixed
 * markers, merges a day's prices into a JSON history and formats the final answer. A city goes
 * through fuel_lookup_key into find_fuel_place, with find_fuel_municipality as the exact-match
 * alternative. The page found that way is read by parse_fuel_table, or by
 * find_municipality_article followed by find_article_92_price. The parsers report a missing marker
 * or an unusable number as nullopt, so a changed page layout shows up as no result.
 */
#include "agent/web/FuelParse.h"

#include "agent/web/PageText.h"
#include "common/Json.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace Quill {

namespace {

// Whitespace-separated name=number pairs. The names in fuel_city_table are views into this text,
// so it has to keep static storage.
constexpr std::string_view CITY_TABLE_TEXT =
#include "agent/web/FuelCityTable.inc"
    ;

// The first match wins, so a longer suffix must stand before a shorter one that ends it: with 区
// ahead of 地区, a name ending in 地区 would keep a stray 地.
constexpr std::array<std::string_view, 8> CITY_SUFFIXES
    = { "特别行政区", "自治州", "地区", "城市", "省", "市", "县", "区" };

// update_fuel_history reads the date as a string without checking again, so this test has to hold
// for the stored elements first.
bool is_fuel_history_entry(Json const& element)
{
    if (!element.is_object())
        return false;
    auto date = element.find("date");
    auto prices = element.find("prices");
    return date != element.end() && date->is_string() && prices != element.end() && prices->is_array();
}

} // namespace

std::vector<FuelPlace> const& fuel_city_table()
{
    // Built on the first call and then only read; initialization of a local static is thread-safe.
    static auto const places = [] {
        std::vector<FuelPlace> table;
        for (auto pair : split_white_space(CITY_TABLE_TEXT)) {
            auto equals = pair.find('=');
            if (equals == std::string_view::npos)
                continue;
            auto number = parse_decimal_u32(pair.substr(equals + 1));
            table.push_back(FuelPlace { pair.substr(0, equals), static_cast<int>(number.value_or(0)) });
        }
        return table;
    }();
    return places;
}

std::array<FuelPlace, 4> const& fuel_municipality_table()
{
    static constexpr std::array<FuelPlace, 4> table { {
        { "北京", 2 },
        { "天津", 3 },
        { "上海", 4 },
        { "重庆", 5 },
    } };
    return table;
}

// At most one suffix goes: 武汉市 becomes 武汉, but 孝感市孝南区 becomes 孝感市孝南. Input that is just a suffix
// gives an empty key, which find_fuel_place turns down.
std::string fuel_lookup_key(std::string_view city)
{
    auto key = trim_white_space(city);
    for (auto suffix : CITY_SUFFIXES) {
        if (key.ends_with(suffix)) {
            key.remove_suffix(suffix.size());
            break;
        }
    }
    return std::string(key);
}

std::optional<FuelPlace> find_fuel_place(std::string_view key)
{
    // Every name ends with the empty string, so without this check an empty key would match the
    // whole table.
    if (key.empty())
        return std::nullopt;
    std::optional<FuelPlace> winner;
    for (auto const& place : fuel_city_table()) {
        // Matching runs both ways: a table name 武汉 is found by the longer key 湖北武汉 and also by the
        // bare key 汉.
        bool candidate = place.name == key || key.ends_with(place.name) || place.name.ends_with(key);
        if (candidate && (!winner || place.name.size() > winner->name.size()))
            winner = place;
    }
    return winner;
}

std::optional<FuelPlace> find_fuel_municipality(std::string_view city)
{
    auto name = trim_white_space(city);
    // Both characters take three bytes in UTF-8, so one size serves for either. Unlike
    // fuel_lookup_key this strips repeats, and the rest must equal a table name: 上海市 gives 上海,
    // number 4.
    while (name.ends_with("市") || name.ends_with("省"))
        name.remove_suffix(std::string_view("市").size());
    for (auto const& place : fuel_municipality_table()) {
        if (place.name == name)
            return place;
    }
    return std::nullopt;
}

std::optional<double> parse_fuel_number(std::string_view text)
{
    text = trim_white_space(text);
    // std::from_chars refuses a leading plus, so "+0.12" needs it removed by hand; a minus is left
    // for from_chars.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be consumed, so "7.45元" fails. from_chars also accepts "inf" and "nan",
    // hence the isfinite test.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Goes row by row from the table marker; a row without a usable price is passed over, and the
// search resumes at that row's end.
std::optional<FuelTable> parse_fuel_table(std::string_view page)
{
    auto table_start = page.find("id=\"oilTable\"");
    if (table_start == std::string_view::npos)
        return std::nullopt;
    auto table = page.substr(table_start);
    constexpr std::string_view CELL = "<td class=\"data\">";
    std::size_t position = 0;
    while (true) {
        auto cell = table.find(CELL, position);
        if (cell == std::string_view::npos)
            return std::nullopt;
        auto text_start = cell + CELL.size();
        auto cell_end = table.find("</td>", text_start);
        if (cell_end == std::string_view::npos)
            return std::nullopt;
        auto date = collapse_whitespace(table.substr(text_start, cell_end - text_start));
        // A row with no closing tag runs to the end of the page, which also makes it the last one
        // tried.
        auto row_end = table.find("</tr>", text_start);
        if (row_end == std::string_view::npos)
            row_end = table.size();
        auto row = table.substr(text_start, row_end - text_start);
        position = row_end;

        std::vector<double> prices;
        constexpr std::string_view NUMS = "class=\"nums\">";
        for (auto at = row.find(NUMS); at != std::string_view::npos; at = row.find(NUMS, at + NUMS.size())) {
            auto start = at + NUMS.size();
            auto end = row.find('<', start);
            if (auto price = parse_fuel_number(row.substr(start, end == std::string_view::npos ? end : end - start)))
                prices.push_back(*price);
        }
        std::vector<std::optional<double>> changes;
        // A span without a readable number still pushes nullopt, so the changes after it keep
        // their index.
        for (auto at = row.find("<span"); at != std::string_view::npos; at = row.find("<span", at + 5)) {
            auto open_end = row.find('>', at);
            if (open_end == std::string_view::npos) {
                changes.push_back(std::nullopt);
                continue;
            }
            auto close = row.find("</span>", open_end + 1);
            auto inner = row.substr(open_end + 1, close == std::string_view::npos ? close : close - open_end - 1);
            changes.push_back(close == std::string_view::npos ? std::nullopt : parse_fuel_number(inner));
        }
        std::vector<FuelEntry> entries;
        // Position decides the grade. A non-positive price is skipped while i still advances: 7.1,
        // 7.6, 0, 7.2 give entries for 89, 92 and 0 号柴油, with 95 left out.
        for (std::size_t i = 0; i < FUEL_GRADES.size() && i < prices.size(); ++i) {
            if (prices[i] <= 0)
                continue;
            auto change = i < changes.size() ? changes[i] : std::nullopt;
            entries.push_back(FuelEntry { std::string(FUEL_GRADES[i]), prices[i], change });
        }
        if (!entries.empty())
            return FuelTable { std::move(date), std::move(entries) };
        if (row_end == table.size())
            return std::nullopt;
    }
}

std::optional<MunicipalityArticle> find_municipality_article(std::string_view page, std::string_view name)
{
    auto link_text = fmt::format("今日{}92#油价最新消息", name);
    auto link = page.find(link_text);
    if (link == std::string_view::npos)
        return std::nullopt;
    constexpr std::string_view HREF = "href=\"";
    // The search runs backwards from the link text, so it takes the nearest href before it rather
    // than the first on the page.
    auto href = page.substr(0, link).rfind(HREF);
    if (href == std::string_view::npos)
        return std::nullopt;
    auto url_start = href + HREF.size();
    auto url_end = page.find('"', url_start);
    if (url_end == std::string_view::npos)
        return std::nullopt;
    auto open = page.find("（", link);
    if (open == std::string_view::npos)
        return std::nullopt;
    auto date_start = open + std::string_view("（").size();
    auto close = page.find("）", date_start);
    if (close == std::string_view::npos)
        return std::nullopt;
    return MunicipalityArticle { std::string(page.substr(url_start, url_end - url_start)),
        std::string(page.substr(date_start, close - date_start)) };
}

std::optional<double> find_article_92_price(std::string_view article_html, std::string_view name)
{
    auto text = page_html_to_text(article_html);
    auto marker = fmt::format("{}92号汽油价格", name);
    auto at = text.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    auto is_number_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    auto start = at + marker.size();
    // Skips words between marker and number: in 北京92号汽油价格为7.85元/升 it passes 为 and takes 7.85.
    // Bytes of multi-byte UTF-8 characters can't be mistaken for digits. With no number left the
    // slice is empty and parse_fuel_number returns nullopt.
    while (start < text.size() && !is_number_char(text[start]))
        ++start;
    auto end = start;
    while (end < text.size() && is_number_char(text[end]))
        ++end;
    auto price = parse_fuel_number(std::string_view(text).substr(start, end - start));
    if (!price || *price <= 0)
        return std::nullopt;
    return price;
}

FuelHistory update_fuel_history(
    std::optional<std::string> const& stored, std::string_view date, std::vector<FuelEntry> const& entries)
{
    Json list = Json::array();
    if (stored) {
        auto parsed = parse_json_strict(*stored, { .refuse_duplicate_keys = false });
        // One malformed element discards the whole stored list, not just itself.
        if (parsed && parsed->is_array() && std::all_of(parsed->begin(), parsed->end(), is_fuel_history_entry))
            list = std::move(*parsed);
    }
    Json kept = Json::array();
    for (auto& element : list) {
        // Dropping the same date first makes a second query on one date replace its entry instead
        // of adding another.
        if (element["date"].get_ref<std::string const&>() != date)
            kept.push_back(std::move(element));
    }
    Json prices = Json::array();
    for (auto const& entry : entries) {
        // JSON has no form for NaN or infinity, so such a price is stored as null.
        Json price = std::isfinite(entry.price) ? Json(entry.price) : Json(nullptr);
        prices.push_back(Json::array({ entry.grade, std::move(price) }));
    }
    Json fresh = Json::array();
    fresh.push_back(Json { { "date", std::string(date) }, { "prices", std::move(prices) } });
    for (auto& element : kept) {
        // The new entry already counts: with 60 kept entries only the first 59 are copied and the
        // oldest falls off.
        if (fresh.size() == FUEL_HISTORY_LIMIT)
            break;
        fresh.push_back(std::move(element));
    }
    FuelHistory history;
    history.count = fresh.size();
    // The last element by position; dates are not compared. With no earlier entries it is the new
    // one, so the list is never empty here.
    history.earliest = fresh.back()["date"].get<std::string>();
    history.stored = json_compact(fresh);
    return history;
}

std::string fuel_answer_text(FuelAnswer const& answer)
{
    auto text = fmt::format("{} · 最近一次调价 {}（来源：金投网）\n", answer.display_name, answer.date);
    for (auto const& entry : answer.entries) {
        // An absent change and a change of zero read the same: the bracket is left out. Otherwise
        // the sign is printed, so -0.1 shows as -0.10.
        if (entry.change && *entry.change != 0)
            text += fmt::format("- {}：{:.2f} 元/升（较上次 {:+.2f}）\n", entry.grade, entry.price, *entry.change);
        else
            text += fmt::format("- {}：{:.2f} 元/升\n", entry.grade, entry.price);
    }
    if (answer.municipality)
        text += "（这个城市只能取到 92 号：数据源没有它的分油号页面，取的是当日文章。）\n";
    text += fmt::format("- 页面：{}\n", answer.page_url);
    text += "这是当地区域的**最高零售价**参考值，不是某一家加油站的挂牌价——加油站可以下浮或做活动，请以现场为准。";
    // A count of 1 is just the current record, or no history at all, so there is nothing to
    // mention.
    if (answer.record_count >= 2) {
        if (answer.earliest)
            text += fmt::format(
                "\n（本机已按日期累积 {} 条记录，最早一条是 {}。）", answer.record_count, *answer.earliest);
        else
            text += fmt::format("\n（本机已按日期累积 {} 条记录。）", answer.record_count);
    }
    return text;
}

} // namespace Quill
