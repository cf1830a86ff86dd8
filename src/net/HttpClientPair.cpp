/*
 * Builds pairs of HTTP clients that differ in proxy mode, shapes requests for several kinds of
 * caller, and sends them with at most one change of route. The GET helpers build a request and
 * pass it to the buffered or the streamed sender. Both senders first ask whether the host is local
 * and, if so, use the direct client alone. For other hosts a failed try is repeated over the other
 * route when the failure kind, the method and the proxy settings allow it. The pair is taken by
 * const reference throughout, so these functions keep no state between calls.
 */
#include "net/HttpClientPair.h"

#include "common/Unicode.h"
#include "common/Url.h"
#include "net/PublicHost.h"

#include <cstdio>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill::Net {

// The config is taken by value because its proxy mode is overwritten before each build; whatever
// mode the caller set is ignored. If either build fails, its error is returned and no half-built
// pair gets out.
std::expected<HttpClientPair, HttpError> build_http_clients(HttpClientConfig config)
{
    config.proxy = ProxyMode::System;
    auto proxied = HttpClient::build(config);
    if (!proxied)
        return std::unexpected(std::move(proxied).error());
    config.proxy = ProxyMode::None;
    auto direct = HttpClient::build(config);
    if (!direct)
        return std::unexpected(std::move(direct).error());
    return HttpClientPair { std::move(*proxied), std::move(*direct) };
}

std::expected<HttpClientPair, HttpError> build_browser_http_clients()
{
    return build_http_clients(HttpClientConfig {
        .user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                      "Chrome/124.0 Safari/537.36",
        .connect_timeout = std::chrono::seconds(8),
        .timeout = std::chrono::seconds(20),
    });
}

HttpClientConfig asset_client_config()
{
    return HttpClientConfig {
        .user_agent = "Personal-Quillstrand-OS/1.0 (open-source asset download)",
        .connect_timeout = std::chrono::seconds(10),
        .timeout = std::chrono::seconds(120),
    };
}

std::expected<HttpClientPair, HttpError> build_asset_http_clients()
{
    return build_http_clients(asset_client_config());
}

// Takes the host out of a URL with libcurl's own parser, as a copy. Nothing is returned when the
// handle cannot be made, the URL is refused or it has no host.
static std::optional<std::string> url_host(std::string_view url)
{
    CURLU* handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<std::string> host;
    std::string text(url);
    // The flag lets the parser accept schemes this libcurl cannot transfer, so such a URL still
    // yields its host.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            // The text belongs to libcurl: it is copied before curl_free releases it, and the
            // handle is cleaned up on the success and failure paths alike.
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(handle);
    return host;
}

bool is_local_host(std::string_view url)
{
    if (auto parsed = Url::parse(url))
        return is_local_url_host(*parsed);
    // What the URL standard refuses but libcurl takes: an IPv6 literal with a zone ("[fe80::1%25eth0]").
    auto host = url_host(url);
    // Only bracketed literals go on; a plain name that the URL parser refused counts as not local.
    // Passing both bracket tests means at least two characters, so the size() - 2 below cannot
    // wrap.
    if (!host || !host->starts_with('[') || !host->ends_with(']'))
        return false;
    auto literal = host->substr(1, host->size() - 2);
    // Cuts a zone off, since the address parser takes none: "fe80::1%25eth0" becomes "fe80::1",
    // which lies in fe80::/10 and so is local. Without a '%', find gives npos and the whole
    // literal is kept.
    auto address = IpAddress::parse(literal.substr(0, literal.find('%')));
    return address && is_blocked_address(*address);
}

bool is_proxy_failure(HttpError const& error)
{
    return error.kind == HttpErrorKind::Connect || error.kind == HttpErrorKind::Timeout
        || error.kind == HttpErrorKind::Resolve;
}

bool may_retry_directly(HttpRequest const& request, HttpError const& error)
{
    if (!is_proxy_failure(error))
        return false;
    // A POST that failed with Connect or Resolve may go again, while a POST that failed with
    // Timeout may not. The method comparison below is exact, so "get" in lower case is not
    // repeated after a time-out.
    if (error.kind != HttpErrorKind::Timeout)
        return true;
    return request.method == "GET" || request.method == "HEAD" || request.method == "PUT";
}

static void log_direct_retry(HttpError const& error)
{
    auto line = fmt::format("[net] 系统代理这条路不通（{}），改直连重试一次\n", error.text);
    // One write, so concurrent lines never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

HttpResult send_with_proxy_fallback(HttpClientPair const& pair, HttpRequest const& request)
{
    if (is_local_host(request.url))
        return pair.direct.send(request);
    // The local-host test has to come first, because send_over_routes does not look at the host.
    // The callback logs the proxied error, which is otherwise lost once the direct try replaces
    // it.
    return send_over_routes(pair, request, Route::Proxied, [](Route, HttpError const& error) {
        log_direct_retry(error);
    }).result;
}

HttpResult send_streamed_with_proxy_fallback(
    HttpClientPair const& pair, HttpRequest const& request, HttpBodySink const& sink)
{
    if (is_local_host(request.url))
        return pair.direct.send_streamed(request, sink);
    auto answer = pair.proxied.send_streamed(request, sink);
    // The tests run in this order because error() may be read only once the answer is known to
    // have failed. Bytes already handed to the sink cannot be taken back, so a second try then
    // would deliver the start of the body twice.
    if (answer || answer.error().after_response_bytes || !may_retry_directly(request, answer.error())
        || !routes_differ(pair, request.url))
        return answer;
    log_direct_retry(answer.error());
    return pair.direct.send_streamed(request, sink);
}

HttpResult get_streamed_with_proxy_fallback(
    HttpClientPair const& pair, std::string_view url, BodyLimit limit, HttpBodySink const& sink)
{
    HttpRequest request(limit);
    request.url = std::string(url);
    return send_streamed_with_proxy_fallback(pair, request, sink);
}

RoutedResult send_over_routes(HttpClientPair const& pair, HttpRequest const& request, Route first,
    std::function<void(Route, HttpError const&)> const& on_switch)
{
    auto answer = client_for(pair, first).send(request);
    // The same rules serve both orders: with Route::Direct first, the second try goes through the
    // proxied client. When no retry is allowed, the first answer is returned with its own route,
    // be it a response or an error.
    if (answer || !may_retry_directly(request, answer.error()) || !routes_differ(pair, request.url))
        return RoutedResult { std::move(answer), first, false };
    // Calling an empty std::function would throw, and the default argument is empty. The callback
    // is the caller's one chance to see the first error, as the result below carries just the
    // second try's outcome.
    if (on_switch)
        on_switch(first, answer.error());
    auto second = other_route(first);
    return RoutedResult { client_for(pair, second).send(request), second, true };
}

bool routes_differ(HttpClientPair const& pair, std::string_view url)
{
    auto scheme = url.substr(0, url.find(':'));
    return !pair.proxied.proxy_for_scheme(scheme).empty() || !pair.direct.proxy_for_scheme(scheme).empty();
}

HttpResult get_with_proxy_fallback(HttpClientPair const& pair, std::string_view url, BodyLimit limit)
{
    HttpRequest request(limit);
    request.url = std::string(url);
    return send_with_proxy_fallback(pair, request);
}

// Shared by the buffered and the streamed HTML getters, so both ask for the same content types.
static HttpRequest html_get(std::string_view url, BodyLimit limit)
{
    HttpRequest request(limit);
    request.url = std::string(url);
    request.header("accept", "text/html,application/xhtml+xml");
    return request;
}

HttpResult get_html_with_proxy_fallback(HttpClientPair const& pair, std::string_view url, BodyLimit limit)
{
    return send_with_proxy_fallback(pair, html_get(url, limit));
}

HttpResult get_html_streamed_with_proxy_fallback(
    HttpClientPair const& pair, std::string_view url, BodyLimit limit, HttpBodySink const& sink)
{
    return send_streamed_with_proxy_fallback(pair, html_get(url, limit), sink);
}

HttpRequest apply_ai_auth_headers(std::string_view url, std::string_view key, Json const& body, BodyLimit limit)
{
    HttpRequest request(limit);
    request.method = "POST";
    request.url = std::string(url);
    if (!trim_white_space(key).empty())
        request.header("Authorization", fmt::format("Bearer {}", key));
    request.json_body(json_compact(body));
    return request;
}

// Accepts the token characters HTTP allows in a method name. Spaces, control characters and bytes
// outside ASCII fail: "PATCH" passes, while "GET /x" fails at the space and is sent as "GET" by
// cloud_api_build_request.
static bool is_method_token(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

HttpRequest cloud_api_build_request(std::string_view method, std::string_view url,
    std::optional<std::string> const& token, std::optional<Json> const& body, BodyLimit limit)
{
    HttpRequest request(limit);
    request.method = is_method_token(method) ? std::string(method) : std::string("GET");
    request.url = std::string(url);
    if (token)
        request.header("Authorization", fmt::format("Bearer {}", *token), true);
    if (body)
        request.json_body(json_compact(*body));
    return request;
}

HttpRequest mcp_http_post(std::string_view url, std::map<std::string, std::string> const& configured_headers,
    std::string message, std::optional<std::string> const& session_id, std::chrono::milliseconds timeout,
    BodyLimit limit)
{
    HttpRequest request(limit);
    request.method = "POST";
    request.url = std::string(url);
    request.header("Content-Type", "application/json");
    request.header("Accept", "application/json, text/event-stream");
    request.timeout = timeout;
    request.body = std::move(message);
    // The map is walked in key order, after the two fixed headers and before the session id. The
    // message is sent as given, so the caller must already have serialised it to the JSON that
    // Content-Type announces.
    for (auto const& [name, value] : configured_headers)
        request.header(name, value);
    if (session_id)
        request.header("Mcp-Session-Id", *session_id);
    return request;
}

} // namespace Quill::Net
