#include "feed/FeedFetch.h"

#include "common/Json.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpClientPair.h"
#include "net/PublicHost.h"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace {

constexpr std::string_view PUBLIC_ONLY = "订阅地址与搜索结果只允许指向公网主机。";

void write_log_line(std::string const& line)
{
    auto text = line + "\n";
    // One write, so lines of concurrent fetches never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string_view route_label(Net::Route route)
{
    return route == Net::Route::Proxied ? "系统代理" : "直连";
}

bool is_blocked_status(std::uint16_t status)
{
    return status == 403 || status == 407 || status == 451;
}

bool is_transient(Net::HttpError const& error)
{
    return error.kind == Net::HttpErrorKind::Timeout || error.kind == Net::HttpErrorKind::Connect;
}

FetchFailure final_failure(Error error)
{
    return FetchFailure { std::move(error), false };
}

FetchFailure transport_failure(std::string_view url, Net::HttpError const& error)
{
    return FetchFailure { fetch_transport_error_text(url, error), is_transient(error) };
}

Error refusal_error(Net::HostRefusal const& refusal, std::string const& host)
{
    auto address = refusal.address ? refusal.address->text() : std::string();
    switch (refusal.kind) {
    case Net::HostRefusalKind::BlockedIpv4:
        return Error::remote(fmt::format("拒绝访问内网 / 回环地址 {}。{}", address, PUBLIC_ONLY));
    case Net::HostRefusalKind::BlockedIpv6:
        return Error::remote(fmt::format("拒绝访问内网 / 回环地址 [{}]。{}", address, PUBLIC_ONLY));
    case Net::HostRefusalKind::LocalName:
        return Error::remote(fmt::format("拒绝访问本机主机名 {}。{}", host, PUBLIC_ONLY));
    case Net::HostRefusalKind::ResolveFailed:
        return Error::remote(fmt::format("无法解析主机 {}：{}", host, refusal.detail));
    case Net::HostRefusalKind::NoAddress:
        return Error::remote(fmt::format("主机 {} 没有解析到任何地址", host));
    case Net::HostRefusalKind::ResolvedToBlocked:
        return Error::remote(fmt::format("主机 {} 解析到内网 / 回环地址 {}，已拒绝访问", host, address));
    }
    return Error::remote(fmt::format("拒绝访问本机主机名 {}。{}", host, PUBLIC_ONLY));
}

// A response, or a response whose body broke off (kept with its status and headers, so a redirect or a status
// message still works and only a reader of the body sees the failure).
std::optional<GuardedResponse> as_response(Net::HttpResult& result, std::string const& final_url)
{
    if (result) {
        return GuardedResponse { result->status, final_url, std::move(result->headers), std::move(result->body),
            result->body_limit_reached, std::nullopt };
    }
    auto& error = result.error();
    if (error.kind == Net::HttpErrorKind::Body && error.status != 0)
        return GuardedResponse { error.status, final_url, std::move(error.headers), {}, false, error.text };
    return std::nullopt;
}

Net::HttpClientConfig route_config(GuardedGet const& request)
{
    Net::HttpClientConfig config;
    config.user_agent = std::string(FEED_USER_AGENT);
    config.connect_timeout = std::chrono::seconds(10);
    // Zero would mean no limit at all to libcurl; a request always has one.
    config.timeout = std::max(request.timeout, std::chrono::milliseconds(1));
    config.max_redirects = 0;
    config.decompress = false;
    return config;
}

// Sends one pinned hop in the preferred order with one switch after a route failure and one retry over the other
// route after a blocking status.
Net::HttpResult send_hop(Net::HttpClientPair const& pair, Net::HttpRequest const& request, std::string const& host)
{
    auto first = prefer_direct_hosts().contains(host) ? Net::Route::Direct : Net::Route::Proxied;
    auto routed = Net::send_over_routes(pair, request, first, [](Net::Route failed, Net::HttpError const& error) {
        write_log_line(fmt::format("[feed] {}这条路不通（{}），换另一条重试一次", route_label(failed), error.text));
    });
    if (routed.switched || !routed.result || !is_blocked_status(routed.result->status))
        return std::move(routed.result);
    auto second_route = Net::other_route(first);
    auto second = Net::client_for(pair, second_route).send(request);
    if (!second || second->status >= 400)
        return std::move(routed.result);
    write_log_line(fmt::format("[feed] {} 走{}被挡（{}），换另一条拿到 {}，以后这条 host 优先走它", host,
        route_label(first), routed.result->status, second->status));
    if (first == Net::Route::Proxied)
        prefer_direct_hosts().insert(host);
    else
        prefer_direct_hosts().remove(host);
    return second;
}

std::string_view status_text(std::uint16_t status, bool english)
{
    struct Entry {
        std::uint16_t status;
        std::string_view chinese;
        std::string_view english;
    };
    static constexpr Entry entries[] = {
        { 400, "请求被拒绝，地址可能不正确", "the request was rejected — the address may be wrong" },
        { 401, "这个订阅源需要登录，不是公开源", "this feed needs a login, it is not public" },
        { 403, "站点拒绝访问，可能被反爬或 Cloudflare 拦下",
            "the site refused the request — bot protection or Cloudflare" },
        { 404, "地址不存在，检查订阅链接", "no such address — check the feed link" },
        { 410, "地址已永久失效", "the address is permanently gone" },
        { 429, "请求过于频繁，稍后再试", "too many requests — try again later" },
    };
    for (auto const& entry : entries) {
        if (entry.status == status)
            return english ? entry.english : entry.chinese;
    }
    if (status >= 500 && status <= 599)
        return english ? "the feed server is failing" : "订阅源服务器出错";
    return english ? "the request was refused" : "请求被拒绝";
}

} // namespace

ErrorOr<std::string> feed_url_require_http(std::string_view input)
{
    auto trimmed = trim_white_space(input);
    if (trimmed.empty())
        return std::unexpected(Error::invalid("订阅地址不能为空"));
    auto lower = ascii_lower(trimmed);
    std::string result;
    if (lower.starts_with("feed://"))
        result = fmt::format("https://{}", trimmed.substr(7));
    else if (lower.starts_with("rss://"))
        result = fmt::format("https://{}", trimmed.substr(6));
    else
        result = std::string(trimmed);
    auto checked = ascii_lower(result);
    std::size_t prefix = checked.starts_with("https://") ? 8 : checked.starts_with("http://") ? 7 : 0;
    if (prefix == 0)
        return std::unexpected(
            Error::invalid(fmt::format("只支持 http / https 的订阅地址：{}", error_excerpt(trimmed))));
    if (result.size() == prefix)
        return std::unexpected(Error::invalid(fmt::format("订阅地址缺少主机名：{}", error_excerpt(trimmed))));
    return result;
}

ErrorOr<std::string> feed_url_require_public(std::string_view input)
{
    auto address = TRY(feed_url_require_http(input));
    auto parsed = Url::parse(address);
    if (!parsed)
        return std::unexpected(Error::invalid(fmt::format("地址无法解析：{}（{}）", address, parsed.error())));
    if (!parsed->has_host() || parsed->host().empty())
        return std::unexpected(Error::invalid("地址缺少主机名"));
    auto verdict = Net::check_public_host(*parsed);
    if (!verdict)
        return std::unexpected(refusal_error(verdict.error(), parsed->host()));
    return address;
}

std::expected<GuardedResponse, FetchFailure> feed_guarded_get(GuardedGet const& request)
{
    auto start = feed_url_require_http(request.url);
    if (!start)
        return std::unexpected(final_failure(std::move(start).error()));
    auto parsed = Url::parse(*start);
    if (!parsed)
        return std::unexpected(
            final_failure(Error::invalid(fmt::format("地址无法解析：{}（{}）", *start, parsed.error()))));
    Url current = std::move(*parsed);

    for (unsigned hop = 0;; ++hop) {
        if (current.scheme() != "http" && current.scheme() != "https")
            return std::unexpected(
                final_failure(Error::invalid(fmt::format("只允许 http / https 地址，收到 {}", current.scheme()))));
        if (!current.has_host() || current.host().empty())
            return std::unexpected(final_failure(Error::invalid("地址缺少主机名")));
        auto const& host = current.host();
        // Resolved and checked here, every address, whether or not a proxy is configured: the proxy is handed
        // the checked address, never the name to resolve on its own.
        auto verdict = Net::check_public_host(current);
        if (!verdict)
            return std::unexpected(final_failure(refusal_error(verdict.error(), host)));

        auto pair = Net::build_http_clients(route_config(request));
        if (!pair)
            return std::unexpected(final_failure(
                Error::remote(fmt::format("无法初始化 HTTP 客户端：{}", Net::error_chain_text(pair.error())))));

        auto final_url = current.serialize();
        Net::HttpRequest hop_request(Net::BodyLimit { request.body_limit });
        hop_request.url = current.serialize(true);
        hop_request.header("Accept", request.accept);
        hop_request.header("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
        if (hop == 0) {
            for (auto const& [name, value] : request.extra_headers)
                hop_request.header(name, value);
        }
        hop_request.pinned = std::move(verdict->pinned);

        auto sent = send_hop(*pair, hop_request, host);
        auto response = as_response(sent, final_url);
        if (!response)
            return std::unexpected(transport_failure(final_url, sent.error()));

        auto status = response->status;
        if (status == 304 || status < 300 || status > 399)
            return std::move(*response);
        if (hop == request.max_redirects)
            return std::unexpected(final_failure(
                Error::remote(fmt::format("重定向次数过多（上限 {}）：{}", request.max_redirects, final_url))));
        auto location = header_text(response->headers, "location");
        if (!location)
            return std::unexpected(
                final_failure(Error::remote(fmt::format("{} 返回了 {}，但没有 Location 头", final_url, status))));
        auto next = current.resolve(*location);
        if (!next)
            return std::unexpected(
                final_failure(Error::remote(fmt::format("重定向地址无效：{}（{}）", *location, next.error()))));
        current = std::move(*next);
    }
}

ErrorOr<FetchedFeed> feed_fetch(std::string_view url, std::optional<std::string> const& etag,
    std::optional<std::string> const& last_modified, std::chrono::milliseconds timeout)
{
    auto fetched = feed_fetch_with_status(url, etag, last_modified, timeout);
    if (!fetched)
        return std::unexpected(std::move(fetched).error().error);
    return std::move(*fetched);
}

std::expected<FetchedFeed, FeedFetchError> feed_fetch_with_status(std::string_view url,
    std::optional<std::string> const& etag, std::optional<std::string> const& last_modified,
    std::chrono::milliseconds timeout)
{
    GuardedGet request { .url = std::string(url), .accept = std::string(FEED_ACCEPT), .timeout = timeout };
    std::optional<std::string> sent_etag;
    std::optional<std::string> sent_last_modified;
    if (etag && !trim_white_space(*etag).empty()) {
        sent_etag = std::string(trim_white_space(*etag));
        request.extra_headers.emplace_back("If-None-Match", *sent_etag);
    }
    if (last_modified && !trim_white_space(*last_modified).empty()) {
        sent_last_modified = std::string(trim_white_space(*last_modified));
        request.extra_headers.emplace_back("If-Modified-Since", *sent_last_modified);
    }

    auto response = feed_guarded_get(request);
    if (!response)
        return std::unexpected(FeedFetchError { std::move(response).error().error });
    auto const& final_url = response->final_url;
    auto status = response->status;
    auto failure = [](Error error) { return std::unexpected(FeedFetchError { std::move(error) }); };
    if (status == 304) {
        return FetchedFeed {
            .final_url = final_url,
            .etag = sent_etag,
            .last_modified = sent_last_modified,
            .status = 304,
            .not_modified = true,
        };
    }
    if (status < 200 || status > 299) {
        bool english = ui_english();
        auto message = english ? fmt::format("Feed returned {} ({})", status, status_text(status, true))
                               : fmt::format("订阅源返回 {}（{}）", status, status_text(status, false));
        return std::unexpected(FeedFetchError { Error::remote(fmt::format("{}（{}）", message, final_url)), status });
    }

    FetchedFeed fetched;
    fetched.final_url = final_url;
    fetched.status = status;
    fetched.etag = header_text(response->headers, "etag");
    fetched.last_modified = header_text(response->headers, "last-modified");
    fetched.charset = content_type_charset(header_text(response->headers, "content-type"));
    if (response->body_error)
        return failure(Error::remote(fmt::format("读取 {} 的响应失败：{}", final_url, *response->body_error)));
    if (response->body_limit_reached)
        return failure(Error::remote(fmt::format("订阅源正文超过 {} MiB 上限（{}）。这个地址可能不是一个订阅源。",
            FEED_BODY_LIMIT / (1024 * 1024), final_url)));
    if (response->body.empty())
        return failure(Error::remote(fmt::format("订阅源返回了空响应（{}）", final_url)));
    if (response->body.size() >= 2 && static_cast<unsigned char>(response->body[0]) == 0x1f
        && static_cast<unsigned char>(response->body[1]) == 0x8b)
        return failure(Error::remote(fmt::format("订阅源返回了 gzip 压缩内容，但当前构建未启用解压（{}）", final_url)));
    fetched.body = std::move(response->body);
    return fetched;
}

std::optional<std::string> header_text(
    std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name)
{
    for (auto const& [key, value] : headers) {
        if (!equals_ignoring_ascii_case(key, name))
            continue;
        for (unsigned char c : value) {
            if (c != '\t' && (c < 0x20 || c > 0x7e))
                return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> content_type_charset(std::optional<std::string_view> content_type)
{
    if (!content_type)
        return std::nullopt;
    std::string_view rest = *content_type;
    while (true) {
        auto end = rest.find(';');
        auto piece = rest.substr(0, end);
        auto equals = piece.find('=');
        if (equals != std::string_view::npos
            && equals_ignoring_ascii_case(trim_white_space(piece.substr(0, equals)), "charset")) {
            auto value = trim_white_space(piece.substr(equals + 1));
            while (value.starts_with('"'))
                value.remove_prefix(1);
            while (value.ends_with('"'))
                value.remove_suffix(1);
            value = trim_white_space(value);
            if (!value.empty())
                return ascii_lower(value);
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

Error fetch_transport_error_text(std::string_view url, Net::HttpError const& error)
{
    switch (error.kind) {
    case Net::HttpErrorKind::Timeout:
        return Error::remote(fmt::format("请求超时（{}），订阅源响应太慢或网络不通", url));
    case Net::HttpErrorKind::Connect:
        return Error::remote(fmt::format("连接不上 {}，请检查网络与地址（境外源可能需要代理）", url));
    case Net::HttpErrorKind::Redirect:
        return Error::remote(fmt::format("重定向次数过多（{}）", url));
    case Net::HttpErrorKind::Body:
        return Error::remote(fmt::format("响应解码失败（{}）", url));
    default:
        return Error::remote(fmt::format("请求失败（{}）：{}", url, Net::error_chain_text(error)));
    }
}

bool PreferDirectHosts::contains(std::string const& host) const
{
    std::lock_guard lock(m_lock);
    return m_hosts.contains(host);
}

void PreferDirectHosts::insert(std::string const& host)
{
    std::lock_guard lock(m_lock);
    if (m_hosts.size() < CAPACITY)
        m_hosts.insert(host);
}

void PreferDirectHosts::remove(std::string const& host)
{
    std::lock_guard lock(m_lock);
    m_hosts.erase(host);
}

std::size_t PreferDirectHosts::size() const
{
    std::lock_guard lock(m_lock);
    return m_hosts.size();
}

PreferDirectHosts& prefer_direct_hosts()
{
    static PreferDirectHosts hosts;
    return hosts;
}

} // namespace Quill
