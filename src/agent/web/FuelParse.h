#pragma once

// The fuel-price source's pages read with fixed text markers, the place tables that lead to them, the per-city
// history kept in the preferences and the answer's text. Pure text work; nothing here touches the network or the
// database.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct FuelEntry {
    std::string grade;
    double price { 0 };
    std::optional<double> change;
};

inline constexpr std::array<std::string_view, 4> FUEL_GRADES = { "89 号汽油", "92 号汽油", "95 号汽油", "0 号柴油" };

struct FuelPlace {
    std::string_view name;
    int number { 0 };
};

// The 389 places of the source's quotation pages, in table order.
std::vector<FuelPlace> const& fuel_city_table();
// 北京, 天津, 上海, 重庆 and their list pages.
std::array<FuelPlace, 4> const& fuel_municipality_table();

// The trimmed city without the first of 特别行政区, 自治州, 地区, 城市, 省, 市, 县, 区 it ends with.
std::string fuel_lookup_key(std::string_view city);
// The place whose name equals the key, is a suffix of it or ends with it; the longest name wins, the first of
// equal length.
std::optional<FuelPlace> find_fuel_place(std::string_view key);
// The municipality named by the trimmed city without its trailing 市 and 省.
std::optional<FuelPlace> find_fuel_municipality(std::string_view city);

struct FuelTable {
    std::string date;
    std::vector<FuelEntry> entries;
};
// The first row of the quotation table (after id="oilTable") that has a positive price.
std::optional<FuelTable> parse_fuel_table(std::string_view page);

struct MunicipalityArticle {
    std::string url;
    std::string date;
};
// The link "今日{name}92#油价最新消息" of a municipality's list page: the href before it and the date in （）.
std::optional<MunicipalityArticle> find_municipality_article(std::string_view page, std::string_view name);
// The positive number after "{name}92号汽油价格" in the article's text.
std::optional<double> find_article_92_price(std::string_view article_html, std::string_view name);

struct FuelHistory {
    // The list to store, as compact JSON.
    std::string stored;
    std::size_t count { 0 };
    std::optional<std::string> earliest;
};
inline constexpr std::size_t FUEL_HISTORY_LIMIT = 60;
// The stored list with the new entry at the front: one entry per date, newest first, at most 60. A stored text
// that is not a JSON array of {date, prices} objects starts a new list.
FuelHistory update_fuel_history(
    std::optional<std::string> const& stored, std::string_view date, std::vector<FuelEntry> const& entries);

struct FuelAnswer {
    std::string display_name;
    std::string date;
    std::vector<FuelEntry> entries;
    std::string page_url;
    bool municipality { false };
    // 1 when no history was kept.
    std::size_t record_count { 1 };
    std::optional<std::string> earliest;
};
std::string fuel_answer_text(FuelAnswer const& answer);

// A decimal number as the source writes it ("7.45", "+0.12", "-0.1"); finite values only.
std::optional<double> parse_fuel_number(std::string_view text);

} // namespace Quill
