/*
 * Answers a fuel-price request for one city and, separately, probes whether web search works.
 * run_oil_price_tool takes the city from the arguments or the saved preference, resolves it to a
 * place, and has read_quotation or read_municipality deliver the same FuelFound. remember_fuel
 * then saves city and history and fills in the record count before the text is built. Failures on
 * the way become a message in the outcome instead of an exception. run_web_probe shares only the
 * web switch and the HTTP client setup with that path.
 */
#include "agent/web/FuelTool.h"

#include "agent/Run.h"
#include "agent/web/FuelParse.h"
#include "agent/web/WebSearch.h"
#include "common/Unicode.h"
#include "storage/Pref.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Quill {

namespace {

// Common result of both page readers, so the caller can fill the answer without knowing which one
// ran.
struct FuelFound {
    std::string date;
    std::vector<FuelEntry> entries;
    std::string page_url;
};

// Broken JSON, a missing or non-string city and a blank one all give nullopt, which makes the
// caller fall back to the stored city.
std::optional<std::string> city_argument(std::string_view arguments)
{
    auto parsed = parse_json_strict(arguments, { .refuse_duplicate_keys = false });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto city = parsed->find("city");
    if (city == parsed->end() || !city->is_string())
        return std::nullopt;
    auto trimmed = trim_white_space(city->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> stored_city(DbHandle const& handle)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return std::nullopt;
    auto value = pref_get_value(*connection, "fuel.city");
    // Two levels are checked: the read itself may fail, and a successful read may find no value.
    if (!value || !*value || trim_white_space(**value).empty())
        return std::nullopt;
    return std::string(trim_white_space(**value));
}

// A failed fetch returns its own error text through TRY; a page that loads but can't be parsed
// gets a separate message, so the two cases can be told apart.
std::expected<FuelFound, std::string> read_quotation(
    Net::HttpClientPair const& pair, WebToolSettings const& settings, FuelPlace const& place)
{
    auto url = fmt::format("{}/crude/city_{}.htm", settings.fuel_main_origin, place.number);
    auto page = TRY(fetch_search_page(pair, url));
    auto table = parse_fuel_table(page);
    if (!table)
        return std::unexpected(fmt::format("{} 打开了，但没解析出调价记录表（页面可能改版）", url));
    return FuelFound { std::move(table->date), std::move(table->entries), url };
}

// Takes two requests: the list page gives the article's link and date, the article gives the
// price. For 上海, number 4, the list page is youjia_p4.html.
std::expected<FuelFound, std::string> read_municipality(
    Net::HttpClientPair const& pair, WebToolSettings const& settings, FuelPlace const& place)
{
    auto url = fmt::format("{}/oil/youjia_p{}.html", settings.fuel_quote_origin, place.number);
    auto page = TRY(fetch_search_page(pair, url));
    auto article = find_municipality_article(page, place.name);
    if (!article)
        return std::unexpected(fmt::format("{} 上没有找到「今日{}92#油价最新消息」的链接", url, place.name));
    // The article's address comes from the page: it goes through the public-host guard.
    auto article_page = TRY(guarded_search_page(pair, article->url));
    auto price = find_article_92_price(article_page, place.name);
    if (!price)
        return std::unexpected(fmt::format("{} 打开了，但没解析出 92 号价格（页面可能改版）", article->url));
    // Index 1 of FUEL_GRADES is the 92 grade, the one price looked up in the article. No change is
    // read there, so it stays nullopt.
    return FuelFound { std::move(article->date), { FuelEntry { std::string(FUEL_GRADES[1]), *price, std::nullopt } },
        std::move(article->url) };
}

// Stores the city and its history; the record count and earliest date for the answer (1 and none when the
// history could not be kept).
void remember_fuel(DbHandle const& handle, FuelAnswer& answer)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return;
    // The result is ignored on purpose: failing to save the city does not keep the history from
    // being written.
    [[maybe_unused]] auto city_written = pref_set_value(*connection, "fuel.city", answer.display_name);
    // Keyed by the table's name, not the user's wording, so 武汉 and 武汉市 that resolve to the same
    // place share one history.
    auto key = fmt::format("fuel.log.{}", answer.display_name);
    auto stored = pref_get_value(*connection, key);
    if (!stored)
        return;
    auto history = update_fuel_history(*stored, answer.date, answer.entries);
    // The answer is updated only after the write succeeds, so it doesn't report records that were
    // not saved.
    if (!pref_set_value(*connection, key, history.stored))
        return;
    answer.record_count = history.count;
    answer.earliest = std::move(history.earliest);
}

} // namespace

ToolOutcome run_oil_price_tool(DbHandle const& handle, WebToolSettings const& settings, std::string_view arguments)
{
    if (!agent_web_enabled(handle))
        return { "联网功能是关着的。请让用户先在 AI 栏点一下输入框左边的地球图标（「联网」），再试一次。", false };
    // A city in the arguments takes precedence; the stored one, saved by the last successful
    // query, is used only without it.
    auto city = city_argument(arguments);
    if (!city)
        city = stored_city(handle);
    if (!city)
        return { "还没有说要查哪个城市。请告诉我城市名（地级市，例如「武汉」）。", false };

    auto failed = [](std::string const& reason) {
        return ToolOutcome {
            fmt::format("油价没查到：{}\n请把这句话如实告诉用户（这是数据源的问题，不是「你查不到油价」）。", reason),
            false
        };
    };
    auto pair = Net::build_browser_http_clients();
    if (!pair)
        return failed(fmt::format("初始化 HTTP 客户端失败：{}", Net::error_chain_text(pair.error())));

    FuelAnswer answer;
    std::expected<FuelFound, std::string> found;
    // The quotation pages are tried first because they list several grades; the municipality path
    // yields just the 92 price.
    if (auto place = find_fuel_place(fuel_lookup_key(*city))) {
        answer.display_name = std::string(place->name);
        found = read_quotation(*pair, settings, *place);
    } else if (auto municipality = find_fuel_municipality(*city)) {
        answer.display_name = std::string(municipality->name);
        answer.municipality = true;
        found = read_municipality(*pair, settings, *municipality);
    } else {
        return failed(
            fmt::format("「{}」在数据源里没有对应页面。这个来源覆盖 389 个地级市 + "
                        "四个直辖市；县区级或写法特殊的地名请换成地级市再试（例如「孝感」而不是「孝感市孝南区」）。",
                *city));
    }
    if (!found)
        return failed(found.error());
    answer.date = std::move(found->date);
    answer.entries = std::move(found->entries);
    answer.page_url = std::move(found->page_url);
    // Must run after date and entries are set, since it stores them, and before the text is built,
    // since it sets record_count and earliest. Failed lookups return earlier and leave the
    // preferences untouched.
    remember_fuel(handle, answer);
    return { fuel_answer_text(answer), true };
}

// Tries the engines in order and stops at the first that returns results; otherwise the detail
// joins the reasons collected from each attempt.
Json run_web_probe(Connection const& connection, WebToolSettings const& settings)
{
    auto answer = [](std::string_view state, std::string detail) {
        return Json { { "state", state }, { "detail", std::move(detail) } };
    };
    if (!agent_web_enabled(connection))
        return answer("off", "联网开关是关着的");
    auto pair = Net::build_browser_http_clients();
    if (!pair)
        return answer("fail", "初始化 HTTP 客户端失败");
    auto deadline = std::chrono::steady_clock::now() + settings.probe_budget;
    auto encoded = encode_search_query("今日油价");
    std::vector<std::string> failures;
    auto add = [&](std::string text) { failures.push_back(std::move(text)); };
    for (auto const& engine : search_engines(settings)) {
        // The deadline is tested before an engine starts, not during its request.
        if (std::chrono::steady_clock::now() >= deadline) {
            add("探测超时（10 秒内没等到结果）");
            break;
        }
        auto page = fetch_search_page(*pair, fmt::format("{}{}{}", engine.origin, engine.path, encoded));
        if (!page) {
            add(fmt::format("{}：{}", engine.name, page.error()));
            continue;
        }
        auto results = engine.parse(*page, engine.origin, 5);
        if (!results.empty())
            return answer("ok", fmt::format("{} · {} 条", engine.name, results.size()));
        // Keeps a page that loaded but held no results apart from a failed request, which is
        // reported above with its error.
        add(fmt::format("{}：HTTP 正常但没有结果", engine.name));
    }
    return answer("fail", fmt::format("{}", fmt::join(failures, "；")));
}

} // namespace Quill
