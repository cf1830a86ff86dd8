#pragma once

// Where the assistant's web tools go and how long they may try: the four search engines, the two domains of
// their redirect links, the fuel-price source's two hosts and the two time budgets. One process-wide record with
// the real values as defaults; tests point it at loopback servers.

#include <chrono>
#include <string>

namespace Quill {

struct WebToolSettings {
    // Origins: scheme and host, no trailing slash.
    std::string sogou_origin { "https://www.sogou.com" };
    std::string so360_origin { "https://www.so.com" };
    std::string bing_origin { "https://www.bing.com" };
    std::string duckduckgo_origin { "https://html.duckduckgo.com" };
    // A result link whose lower-cased text holds one of these followed by "/link?" is the engine's redirect.
    std::string sogou_link_domain { "sogou.com" };
    std::string so360_link_domain { "so.com" };
    // The fuel source: the per-place quotation pages and the municipality list pages.
    std::string fuel_main_origin { "https://www.cngold.org" };
    std::string fuel_quote_origin { "https://youjia.cngold.org" };
    // Link resolution starts no request after this much time past the parse.
    std::chrono::milliseconds link_resolve_budget { 6'000 };
    // The self-check tries no further engine after this much time.
    std::chrono::milliseconds probe_budget { 10'000 };
};

WebToolSettings web_tool_settings();
void set_web_tool_settings(WebToolSettings settings);

} // namespace Quill
