#pragma once

// The assistant's web search: the ordinary result pages of four engines, tried in order until one yields results.

#include "agent/Records.h"
#include "agent/web/SearchParse.h"
#include "agent/web/WebSettings.h"
#include "net/HttpClientPair.h"
#include "storage/Database.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::string_view SEARCH_ACCEPT_LANGUAGE = "zh-CN,zh;q=0.9,en;q=0.6";

struct SearchEngine {
    std::string_view name;
    // Appended to the engine's origin, then the encoded query.
    std::string_view path;
    std::function<std::vector<SearchResult>(std::string_view page, std::string_view origin, std::size_t limit)> parse;
    std::string origin;
};

// 搜狗, 360, Bing and DuckDuckGo, in the order they are tried, on the settings' origins.
std::vector<SearchEngine> search_engines(WebToolSettings const& settings);

// One result page of a configured engine or source, read as text: "请求失败：…", "HTTP 202（反爬挑战页，没有结果）",
// "HTTP {status}" or "读取响应失败：…" when it cannot be had.
std::expected<std::string, std::string> fetch_search_page(Net::HttpClientPair const& pair, std::string_view url);

// The same for an address that came from a page (an engine's redirect link, an article link): fetched through the
// public-host guard with the pair's user agent and time-outs; a refused address gives the page reader's refusal.
std::expected<std::string, std::string> guarded_search_page(Net::HttpClientPair const& pair, std::string_view url);

// The result addresses in an answer of `run_web_search`, in order: the line after each numbered title. The rest of
// the answer (the query it repeats, titles, snippets) is not an address the search returned.
std::vector<std::string> search_answer_addresses(std::string_view answer);

// The limit as the tool takes it: absent or unusable 5, otherwise clamped into 1 to 8.
std::size_t search_limit(std::optional<std::int64_t> limit);

ToolOutcome run_web_search(
    DbHandle const& handle, WebToolSettings const& settings, std::string_view query, std::size_t limit);

} // namespace Quill
