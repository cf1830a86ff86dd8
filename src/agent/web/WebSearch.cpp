#include "agent/web/WebSearch.h"

#include "agent/Run.h"
#include "agent/web/GuardedPage.h"
#include "agent/web/PageText.h"
#include "agent/web/WebFetch.h"
#include "common/TextShape.h"
#include "common/Unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Quill {

namespace {

std::optional<std::string> status_failure(std::uint16_t status)
{
    if (status == 202)
        return "HTTP 202（反爬挑战页，没有结果）";
    if (status < 200 || status > 299)
        return fmt::format("HTTP {}", status);
    return std::nullopt;
}

bool is_engine_link(std::string_view url, WebToolSettings const& settings)
{
    auto lower = ascii_lower(url);
    for (auto const& domain : { settings.sogou_link_domain, settings.so360_link_domain }) {
        if (!domain.empty() && lower.find(fmt::format("{}/link?", ascii_lower(domain))) != std::string::npos)
            return true;
    }
    return false;
}

// The engine's redirect link replaced by the address its page jumps to. The link comes from a page, so it is
// fetched through the guard like any outside address.
void resolve_engine_links(
    std::vector<SearchResult>& results, Net::HttpClientPair const& pair, WebToolSettings const& settings)
{
    auto deadline = std::chrono::steady_clock::now() + settings.link_resolve_budget;
    for (auto& result : results) {
        if (!is_engine_link(result.url, settings) || std::chrono::steady_clock::now() >= deadline)
            continue;
        auto text = guarded_search_page(pair, result.url);
        if (!text)
            continue;
        auto target = find_page_redirect(*text);
        if (target && !is_private_page_host(url_host(*target)))
            result.url = std::move(*target);
    }
}

std::string answer_text(std::string_view engine, std::string_view query, std::vector<SearchResult> const& results)
{
    // The query is the model's text: on one line, so that no line of it reads as a result block.
    auto text = fmt::format("用「{}」搜「{}」，前 {} 条结果：", engine, collapse_whitespace(query), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto const& result = results[i];
        text += fmt::format("\n\n{}. {}\n   {}\n   {}", i + 1, result.title, result.url, result.snippet);
    }
    return text;
}

} // namespace

std::vector<SearchEngine> search_engines(WebToolSettings const& settings)
{
    return {
        { "搜狗", "/web?query=", parse_sogou_results, settings.sogou_origin },
        { "360", "/s?q=", parse_360_results, settings.so360_origin },
        { "Bing", "/search?q=",
            [](std::string_view page, std::string_view, std::size_t limit) { return parse_bing_results(page, limit); },
            settings.bing_origin },
        { "DuckDuckGo", "/html/?q=",
            [](std::string_view page, std::string_view, std::size_t limit) {
                return parse_duckduckgo_results(page, limit);
            },
            settings.duckduckgo_origin },
    };
}

std::expected<std::string, std::string> fetch_search_page(Net::HttpClientPair const& pair, std::string_view url)
{
    Net::HttpRequest request(Net::BodyLimit { WEB_PAGE_READ_LIMIT });
    request.url = std::string(url);
    request.header("Accept-Language", SEARCH_ACCEPT_LANGUAGE);
    auto sent = Net::send_with_proxy_fallback(pair, request);
    if (!sent) {
        auto const& error = sent.error();
        if (error.kind != Net::HttpErrorKind::Body || error.status == 0)
            return std::unexpected(fmt::format("请求失败：{}", Net::error_chain_text(error)));
        if (auto failure = status_failure(error.status))
            return std::unexpected(std::move(*failure));
        return std::unexpected(fmt::format("读取响应失败：{}", Net::error_chain_text(error)));
    }
    if (auto failure = status_failure(sent->status))
        return std::unexpected(std::move(*failure));
    FetchedPage page;
    page.status = sent->status;
    page.body = std::move(sent->body);
    page.body_limit_reached = sent->body_limit_reached;
    auto text = page_body_text(std::move(page));
    if (!text)
        return std::unexpected(fmt::format("读取响应失败：{}", text.error()));
    return std::move(*text);
}

std::expected<std::string, std::string> guarded_search_page(Net::HttpClientPair const& pair, std::string_view url)
{
    PageFetchOptions options {
        .user_agent = pair.proxied.config().user_agent,
        .connect_timeout = pair.proxied.config().connect_timeout,
        .timeout = pair.proxied.config().timeout,
        .headers = { { "Accept-Language", std::string(SEARCH_ACCEPT_LANGUAGE) } },
        .body_limit = WEB_PAGE_READ_LIMIT,
    };
    auto fetched = guarded_page_get(url, options);
    if (!fetched) {
        auto const& failure = fetched.error();
        switch (failure.kind) {
        case PageFailureKind::Private:
            return std::unexpected(std::string(WEB_PRIVATE_TEXT));
        case PageFailureKind::NotHttp:
            return std::unexpected(fmt::format("请求失败：不是 http / https 地址：{}", failure.detail));
        case PageFailureKind::NoHost:
            return std::unexpected(std::string("请求失败：地址里没有主机名"));
        case PageFailureKind::TooManyRedirects:
            return std::unexpected(std::string("请求失败：重定向次数过多"));
        default:
            return std::unexpected(fmt::format("请求失败：{}", failure.detail));
        }
    }
    if (auto failure = status_failure(fetched->status))
        return std::unexpected(std::move(*failure));
    auto text = page_body_text(std::move(*fetched));
    if (!text)
        return std::unexpected(fmt::format("读取响应失败：{}", text.error()));
    return std::move(*text);
}

std::vector<std::string> search_answer_addresses(std::string_view answer)
{
    // As `answer_text` writes them: the one line that repeats the query, then per result a blank line,
    // "{n}. {title}" and "   {address}". The query, titles and snippets have their white space collapsed, so none
    // of them spans lines.
    std::vector<std::string> addresses;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto end = answer.find('\n', start);
        lines.push_back(answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    constexpr std::string_view indent = "   ";
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        auto title = lines[i];
        auto digits = title.find_first_not_of("0123456789");
        bool numbered = digits != 0 && digits != std::string_view::npos && title.substr(digits).starts_with(". ");
        if (!lines[i - 1].empty() || !numbered || !lines[i + 1].starts_with(indent))
            continue;
        addresses.emplace_back(lines[i + 1].substr(indent.size()));
        ++i;
    }
    return addresses;
}

std::size_t search_limit(std::optional<std::int64_t> limit)
{
    if (!limit)
        return 5;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 1, 8));
}

ToolOutcome run_web_search(
    DbHandle const& handle, WebToolSettings const& settings, std::string_view query, std::size_t limit)
{
    if (!agent_web_enabled(handle))
        return { std::string(WEB_SWITCH_OFF_TEXT), false };
    auto trimmed = trim_white_space(query);
    if (trimmed.empty())
        return { "搜索词不能为空。", false };
    auto pair = Net::build_browser_http_clients();
    if (!pair)
        return { fmt::format("初始化 HTTP 客户端失败：{}", Net::error_chain_text(pair.error())), false };
    auto encoded = encode_search_query(trimmed);

    std::vector<std::string> failures;
    for (auto const& engine : search_engines(settings)) {
        auto page = fetch_search_page(*pair, fmt::format("{}{}{}", engine.origin, engine.path, encoded));
        if (!page) {
            failures.push_back(fmt::format("- {}：{}", engine.name, page.error()));
            continue;
        }
        auto results = engine.parse(*page, engine.origin, limit);
        if (results.empty()) {
            failures.push_back(
                fmt::format("- {}：HTTP 正常，但一条结果都没解析出来（被反爬拦下，或页面改版）", engine.name));
            continue;
        }
        resolve_engine_links(results, *pair, settings);
        return { answer_text(engine.name, trimmed, results), true };
    }
    return { fmt::format(
                 "四家搜索引擎都没能返回可用结果（这不是「没有联网能力」，是搜索被挡或引擎改版）：\n{}\n"
                 "请把上面这段原因如实告诉用户，并建议换个更具体的词、或让他直接给一个网页地址用 web_fetch 读。",
                 fmt::join(failures, "\n")),
        false };
}

} // namespace Quill
