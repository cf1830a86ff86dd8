/*
 * Fetches a web page while checking the target host again at each redirect. guarded_page_get runs
 * one loop pass per hop: a check on the address text, URL parsing, the public-host check, then a
 * single request with redirects switched off in the client. A Location header feeds the next pass,
 * so a redirect target goes through the same checks as the first address. page_body_text
 * afterwards turns a fetched page into UTF-8 text or an error.
 */
#include "agent/web/GuardedPage.h"

#include "agent/web/PageText.h"
#include "common/StderrLine.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpClientPair.h"
#include "net/PublicHost.h"

#include <fmt/format.h>

namespace Quill {

namespace {

std::optional<PageFailure> text_check(std::string_view address, bool on_redirect)
{
    auto lower = ascii_lower(address);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return PageFailure { PageFailureKind::NotHttp, std::string(address), on_redirect };
    auto host = url_host(address);
    if (host.empty())
        return PageFailure { PageFailureKind::NoHost, {}, on_redirect };
    if (is_private_page_host(host))
        return PageFailure { PageFailureKind::Private, host, on_redirect };
    return std::nullopt;
}

PageFailure refusal_failure(Net::HostRefusal const& refusal, std::string const& host, bool on_redirect)
{
    switch (refusal.kind) {
    case Net::HostRefusalKind::ResolveFailed:
        return { PageFailureKind::Request, fmt::format("无法解析主机 {}：{}", host, refusal.detail), on_redirect };
    case Net::HostRefusalKind::NoAddress:
        return { PageFailureKind::Request, fmt::format("主机 {} 没有解析到任何地址", host), on_redirect };
    // The other refusal kinds are reported as a private host, with the host name as the only
    // detail.
    default:
        return { PageFailureKind::Private, host, on_redirect };
    }
}

Net::HttpClientConfig route_config(PageFetchOptions const& options)
{
    Net::HttpClientConfig config;
    config.user_agent = options.user_agent;
    config.connect_timeout = options.connect_timeout;
    // A timeout of zero or less, such as a used-up budget, is raised to 1 ms.
    config.timeout = std::max(options.timeout, std::chrono::milliseconds(1));
    // The client must not follow redirects itself: it would reach the next host before
    // guarded_page_get had checked it.
    config.max_redirects = 0;
    return config;
}

// Local hosts are sent directly; other requests start on the proxied route, and the callback logs
// the failure when the direct route is tried instead.
Net::HttpResult send_hop(Net::HttpClientPair const& pair, Net::HttpRequest const& request)
{
    if (Net::is_local_host(request.url))
        return pair.direct.send(request);
    return Net::send_over_routes(pair, request, Net::Route::Proxied, [](Net::Route, Net::HttpError const& error) {
        write_stderr_line(fmt::format("[net] 系统代理这条路不通（{}），改直连重试一次", error.text));
    }).result;
}

std::optional<std::string> location_of(std::vector<std::pair<std::string, std::string>> const& headers)
{
    for (auto const& [name, value] : headers) {
        if (equals_ignoring_ascii_case(name, "location"))
            return value;
    }
    return std::nullopt;
}

} // namespace

bool is_private_page_host(std::string_view host)
{
    if (is_private_host(host))
        return true;
    auto bare = host;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']'))
        bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']'))
        bare.remove_suffix(1);
    if (bare.empty())
        return false;
    auto text = bare.find(':') != std::string_view::npos ? fmt::format("http://[{}]/", bare)
                                                         : fmt::format("http://{}/", bare);
    return Net::is_local_host(text);
}

// With max_redirects = 3 the hops run from 0 to 3, so up to four requests are sent; a further
// redirect from the last one is TooManyRedirects.
std::expected<FetchedPage, PageFailure> guarded_page_get(std::string_view url, PageFetchOptions const& options)
{
    std::string address(url);
    for (unsigned hop = 0;; ++hop) {
        bool on_redirect = hop > 0;
        if (auto failure = text_check(address, on_redirect))
            return std::unexpected(std::move(*failure));
        auto parsed = Url::parse(address);
        if (!parsed)
            return std::unexpected(
                PageFailure { PageFailureKind::Request, fmt::format("地址无法解析：{}", parsed.error()), on_redirect });
        // text_check took the host from the raw text; this asks the parser, whose result is what
        // the request really uses.
        if (!parsed->has_host() || parsed->host().empty())
            return std::unexpected(PageFailure { PageFailureKind::NoHost, {}, on_redirect });
        auto const& host = parsed->host();
        auto verdict = Net::check_public_host(*parsed);
        if (!verdict)
            return std::unexpected(refusal_failure(verdict.error(), host, on_redirect));

        auto pair = Net::build_http_clients(route_config(options));
        if (!pair)
            return std::unexpected(
                PageFailure { PageFailureKind::ClientBuild, Net::error_chain_text(pair.error()), on_redirect });

        Net::HttpRequest request(Net::BodyLimit { options.body_limit });
        request.url = parsed->serialize(true);
        for (auto const& [name, value] : options.headers)
            request.header(name, value);
        // Carries the result of this hop's host check into its request. It belongs to this host
        // only, so a redirect needs a new verdict.
        request.pinned = std::move(verdict->pinned);
        request.declared_length_limit = options.declared_length_limit;

        auto sent = send_hop(*pair, request);
        FetchedPage page;
        page.url = parsed->serialize();
        if (sent) {
            page.status = sent->status;
            page.body = std::move(sent->body);
            page.body_limit_reached = sent->body_limit_reached;
            page.declared_too_large = sent->declared_length_exceeded;
        } else if (sent.error().kind == Net::HttpErrorKind::Body && sent.error().status != 0) {
            // The status arrived but the body failed. The page is still returned, so the caller
            // can see the status; body_error makes page_body_text fail later.
            page.status = sent.error().status;
            page.body_error = Net::error_chain_text(sent.error());
        } else {
            return std::unexpected(
                PageFailure { PageFailureKind::Request, Net::error_chain_text(sent.error()), on_redirect });
        }
        // 304 lies in the 3xx range but is no redirect, so it is returned like a final page.
        if (page.status < 300 || page.status > 399 || page.status == 304)
            return page;
        auto location = sent ? location_of(sent->headers) : std::nullopt;
        // A 3xx without Location can't be followed and is handed back as it is. The same happens
        // after a body error, where no headers are at hand.
        if (!location)
            return page;
        if (hop == options.max_redirects)
            return std::unexpected(PageFailure { PageFailureKind::TooManyRedirects, page.url, true });
        // Location may be relative, so it is resolved against the current hop's URL, not the first
        // one.
        auto next = parsed->resolve(trim_white_space(*location));
        if (!next)
            return std::unexpected(PageFailure {
                PageFailureKind::Request, fmt::format("重定向地址无效：{}（{}）", *location, next.error()), true });
        address = next->serialize();
    }
}

// Takes the page by value so that the body can be moved out instead of copied.
std::expected<std::string, std::string> page_body_text(FetchedPage page)
{
    if (page.body_error)
        return std::unexpected(*page.body_error);
    // The byte limit can split a character, such as 油 with two of its three bytes read. The cut
    // tail must go before the validity check, which would otherwise reject the whole text.
    if (page.body_limit_reached)
        page.body.resize(without_cut_sequence(page.body));
    if (!is_valid_utf8(page.body))
        return std::unexpected(std::string("响应正文不是有效的 UTF-8 文本（没有做字符集转换）"));
    return std::move(page.body);
}

} // namespace Quill
