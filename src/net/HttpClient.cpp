#include "net/HttpClient.h"

#include "common/Unicode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace Quill::Net {

namespace {

std::mutex g_testing_lock;
thread_local std::shared_ptr<std::atomic<bool> const> t_scope_abort;
std::vector<std::string> g_resolve_overrides;
std::string g_certificate_authorities;

bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

// A header value may hold anything but the bytes that would end the header line early.
bool is_header_value(std::string_view value)
{
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower case first, as most tools read them; an empty value counts as unset. The name that was used, and its value.
std::optional<std::pair<char const*, std::string>> proxy_env_entry(char const* lower, char const* upper)
{
    for (char const* name : { lower, upper }) {
        char const* value = std::getenv(name);
        if (value && *value)
            return std::pair { name, std::string(value) };
    }
    return std::nullopt;
}

std::string proxy_env(char const* lower, char const* upper)
{
    auto entry = proxy_env_entry(lower, upper);
    return entry ? std::move(entry->second) : std::string();
}

struct CurlHandle {
    CURL* handle { curl_easy_init() };
    curl_slist* headers { nullptr };
    curl_slist* resolve { nullptr };
    curl_slist* connect_to { nullptr };
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_slist_free_all(connect_to);
        if (handle)
            curl_easy_cleanup(handle);
    }
};

struct Collector {
    HttpResponse response;
    std::size_t body_limit { 0 };
    // Bytes handed to a streamed sink so far.
    std::uint64_t streamed_bytes { 0 };
    // The end of the request's overall time-out. libcurl checks it only between reads, and one read of a coded
    // body may decode into many pieces: each piece checks it too.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool deadline_passed { false };
    std::optional<std::size_t> declared_length_limit;
    CURL* handle { nullptr };
    bool body_started { false };
    // A streamed send hands the head and the body to this instead of keeping them.
    HttpBodySink const* sink { nullptr };
    bool head_delivered { false };
};

// The final response's status and headers and the announced length, handed to the sink once.
bool deliver_head(Collector& collector)
{
    collector.head_delivered = true;
    long response_code = 0;
    curl_easy_getinfo(collector.handle, CURLINFO_RESPONSE_CODE, &response_code);
    collector.response.status = static_cast<std::uint16_t>(response_code);
    char* effective = nullptr;
    if (curl_easy_getinfo(collector.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        collector.response.url = effective;
    curl_off_t declared = -1;
    std::optional<std::uint64_t> length;
    // A coded body's length is not the length of what it codes, so a sink would misread it as such.
    auto coding = collector.response.header("Content-Encoding");
    bool coded = coding && !coding->empty() && !equals_ignoring_ascii_case(*coding, "identity");
    if (!coded && curl_easy_getinfo(collector.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK
        && declared >= 0)
        length = static_cast<std::uint64_t>(declared);
    if (!collector.sink->on_head || collector.sink->on_head(collector.response, length))
        return true;
    collector.response.stopped_by_sink = true;
    return false;
}

bool past_deadline(Collector& collector)
{
    if (!collector.deadline || std::chrono::steady_clock::now() < *collector.deadline)
        return false;
    collector.deadline_passed = true;
    return true;
}

size_t on_streamed_body(char* data, size_t size, size_t count, void* user)
{
    auto* collector = static_cast<Collector*>(user);
    if (past_deadline(*collector))
        return 0;
    if (!collector->head_delivered && !deliver_head(*collector))
        return 0;
    if (size * count
        > collector->body_limit - std::min<std::uint64_t>(collector->streamed_bytes, collector->body_limit)) {
        collector->response.body_limit_reached = true;
        return 0;
    }
    collector->streamed_bytes += size * count;
    if (collector->sink->on_chunk && !collector->sink->on_chunk(std::string_view(data, size * count))) {
        collector->response.stopped_by_sink = true;
        return 0;
    }
    return size * count;
}

// The largest room reserved for a declared length before the body arrives.
constexpr std::size_t BODY_RESERVED_AT_ONCE = std::size_t(1) << 30;

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* collector = static_cast<Collector*>(user);
    auto& body = collector->response.body;
    if (past_deadline(*collector))
        return 0;
    if (!collector->body_started) {
        collector->body_started = true;
        curl_off_t declared = -1;
        bool known = curl_easy_getinfo(collector->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK
            && declared >= 0;
        if (known && collector->declared_length_limit
            && static_cast<std::uint64_t>(declared) > *collector->declared_length_limit) {
            collector->response.declared_length_exceeded = true;
            return 0;
        }
        // Room for the declared length at once (never past the limit): a body that grows by doubling would hold its
        // old and its new copy at once, near twice the limit for a body near the limit. Never room for the whole
        // limit whatever the answer: every small answer under a large limit (the sync's 256 MiB) would hold it.
        if (known)
            body.reserve(std::min({ static_cast<std::uint64_t>(declared), std::uint64_t(collector->body_limit),
                std::uint64_t(BODY_RESERVED_AT_ONCE) }));
    }
    if (size * count > collector->body_limit - body.size()) {
        // Keep what fits and stop the transfer: nothing past the limit is read or decoded any further.
        body.append(data, collector->body_limit - body.size());
        collector->response.body_limit_reached = true;
        return 0;
    }
    // The body grows by doubling while it is small beside the limit; once it holds an eighth of it, the next room is
    // the whole limit (pages are taken only as they fill). Growing by doubling up to a large limit would hold the old
    // copy and the new room at once, near twice the limit (496 MiB for a sync body cut at 256 MiB); this way at most
    // an eighth more.
    if (body.size() + size * count > body.capacity()) {
        auto room = body.capacity() >= collector->body_limit / 8
            ? collector->body_limit
            : std::min(collector->body_limit, std::max(body.capacity() * 2, body.size() + size * count));
        body.reserve(room);
    }
    body.append(data, size * count);
    return size * count;
}

// The addresses a pinned request may connect to, as socket addresses.
struct PinnedSockets {
    std::vector<std::array<unsigned char, 16>> ipv6;
    std::vector<std::array<unsigned char, 4>> ipv4;

    explicit PinnedSockets(PinnedHost const& pin)
    {
        for (auto const& text : pin.addresses) {
            std::array<unsigned char, 16> v6 {};
            std::array<unsigned char, 4> v4 {};
            if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1)
                ipv6.push_back(v6);
            else if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1)
                ipv4.push_back(v4);
        }
    }

    bool allows(sockaddr const* address) const
    {
        if (address->sa_family == AF_INET) {
            auto const* in = reinterpret_cast<sockaddr_in const*>(address);
            std::array<unsigned char, 4> bytes;
            std::memcpy(bytes.data(), &in->sin_addr, 4);
            return std::find(ipv4.begin(), ipv4.end(), bytes) != ipv4.end();
        }
        if (address->sa_family == AF_INET6) {
            auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(address);
            std::array<unsigned char, 16> bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, 16);
            return std::find(ipv6.begin(), ipv6.end(), bytes) != ipv6.end();
        }
        return false;
    }
};

// Opens a socket only towards a pinned address, so no later resolution (a name the pin did not match, a resolver
// of libcurl's own) can send a pinned request elsewhere.
curl_socket_t open_pinned_socket(void* user, curlsocktype purpose, curl_sockaddr* address)
{
    auto const* pinned = static_cast<PinnedSockets const*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !pinned->allows(&address->addr))
        return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* collector = static_cast<Collector*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A new status line starts the headers of the next response (a followed redirect, an interim 1xx).
    if (line.starts_with("HTTP/")) {
        collector->response.headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    collector->response.headers.emplace_back(std::string(name), std::string(value));
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto const* abort = static_cast<std::atomic<bool> const*>(user);
    return abort->load() ? 1 : 0;
}

// The request's own flag, else the thread's open scope's.
std::shared_ptr<std::atomic<bool> const> const& abort_flag(HttpRequest const& request)
{
    return request.abort ? request.abort : t_scope_abort;
}

bool abort_requested(HttpRequest const& request)
{
    auto const& flag = abort_flag(request);
    return flag && flag->load();
}

HttpError aborted_error()
{
    return HttpError { HttpErrorKind::Aborted, "request aborted", {} };
}

HttpError builder_error(std::string text)
{
    return HttpError { HttpErrorKind::Builder, std::move(text), {} };
}

HttpErrorKind kind_of(CURLcode code, long response_code, long connect_code)
{
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299))
        return HttpErrorKind::Connect;
    switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return HttpErrorKind::Builder;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_PROXY:
        return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpErrorKind::Redirect;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpErrorKind::Body;
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2_STREAM:
        return response_code > 0 ? HttpErrorKind::Body : HttpErrorKind::Request;
    default:
        return HttpErrorKind::Request;
    }
}

// What makes a request unsendable before any transfer starts.
std::optional<HttpError> request_refusal(HttpRequest const& request)
{
    if (request.invalid)
        return builder_error(*request.invalid);
    if (!is_token(request.method))
        return builder_error(fmt::format("invalid HTTP method: {}", utf8_lossy(request.method)));
    if (request.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        return builder_error(fmt::format("invalid URL: {}", utf8_lossy(request.url)));
    return std::nullopt;
}

// The address, the schemes allowed, the user agent, the time-outs and the redirect policy. A streamed body is handed
// on as it was sent, so its announced length is the bytes the sink gets.
void set_transfer_options(CURL* h, HttpClientConfig const& config, HttpRequest const& request, bool streamed)
{
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (config.decompress && !streamed)
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!config.user_agent.empty())
        curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    if (request.stall) {
        // 0: no overall limit; libcurl ends the transfer with a time-out once it stays below the speed that long.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
            static_cast<long>(request.stall->ceiling.value_or(std::chrono::milliseconds(0)).count()));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.stall->bytes_per_second));
        curl_easy_setopt(
            h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall->time.count(), 1)));
    } else {
        auto timeout = request.timeout.value_or(config.timeout);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    if (config.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(config.max_redirects));
    }
}

void set_testing_overrides(CurlHandle& curl)
{
    {
        std::lock_guard lock(g_testing_lock);
        for (auto const& entry : g_resolve_overrides)
            curl.resolve = curl_slist_append(curl.resolve, entry.c_str());
        // libcurl keeps its own copy of the file name.
        if (!g_certificate_authorities.empty())
            curl_easy_setopt(curl.handle, CURLOPT_CAINFO, g_certificate_authorities.c_str());
    }
    if (curl.resolve)
        curl_easy_setopt(curl.handle, CURLOPT_RESOLVE, curl.resolve);
}

// "host:port:address,…" after the test overrides, so the pin wins for its host. A literal address needs none.
void set_pinned_host(CurlHandle& curl, PinnedHost const& pin)
{
    unsigned char scratch[16];
    if (pin.host.starts_with('[') || ::inet_pton(AF_INET, pin.host.c_str(), scratch) == 1)
        return;
    std::string addresses;
    for (auto const& address : pin.addresses) {
        if (!addresses.empty())
            addresses += ',';
        addresses += address.find(':') == std::string::npos ? address : fmt::format("[{}]", address);
    }
    curl.resolve = curl_slist_append(curl.resolve, fmt::format("{}:{}:{}", pin.host, pin.port, addresses).c_str());
    curl_easy_setopt(curl.handle, CURLOPT_RESOLVE, curl.resolve);
}

// A proxy would resolve the name again and may get another answer: it is asked to tunnel to the first checked
// address instead, while the request inside keeps the original Host and the TLS name.
void set_pinned_tunnel(CurlHandle& curl, PinnedHost const& pin)
{
    if (pin.addresses.empty())
        return;
    auto const& address = pin.addresses.front();
    auto target = address.find(':') == std::string::npos ? address : fmt::format("[{}]", address);
    curl.connect_to
        = curl_slist_append(curl.connect_to, fmt::format("{}:{}:{}:{}", pin.host, pin.port, target, pin.port).c_str());
    curl_easy_setopt(curl.handle, CURLOPT_CONNECT_TO, curl.connect_to);
    curl_easy_setopt(curl.handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

// A plain http URL goes to a proxy as an ordinary request, and a proxy that will not carry it answers with a status.
// When only the pin made that request a tunnel, the proxy's refusal of the tunnel is that same answer: callers
// keep telling a blocked route (403, 407, …) from a dead one. An https URL is always tunnelled, so its refused
// tunnel stays a failed connection as it always was.
std::optional<HttpResponse> refused_pin_tunnel(
    CURL* h, HttpRequest const& request, std::string_view scheme, Collector& collector)
{
    if (!request.pinned || !equals_ignoring_ascii_case(scheme, "http"))
        return std::nullopt;
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code < 400 || connect_code > 599)
        return std::nullopt;
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(connect_code);
    // The header callback saw the proxy's answer to CONNECT last; libcurl passes on none of its body.
    response.headers = std::move(collector.response.headers);
    response.url = request.url;
    response.refused_by_proxy = true;
    return response;
}

void set_request_headers(CurlHandle& curl, HttpRequest const& request)
{
    for (auto const& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl.headers = curl_slist_append(curl.headers, line.c_str());
    }
    // Neither the interim 100-continue round trip nor a guessed form content type.
    curl.headers = curl_slist_append(curl.headers, "Expect:");
    if ((request.body || request.method == "POST") && !request.has_header("Content-Type"))
        curl.headers = curl_slist_append(curl.headers, "Content-Type:");
    curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);
}

void set_method_and_body(CURL* h, HttpRequest const& request)
{
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request.method == "HEAD" && !request.body) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.method == "POST")
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    else
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

// A failed transfer: its kind, libcurl's own text and the operating system's cause when there is one.
HttpError transfer_error(CURL* h, CURLcode code, long response_code, char const* error_buffer)
{
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    HttpError error;
    error.kind = kind_of(code, response_code, connect_code);
    if (error.kind == HttpErrorKind::Body)
        error.status = static_cast<std::uint16_t>(response_code);
    std::string detail = error_buffer;
    std::string summary = curl_easy_strerror(code);
    error.text = detail.empty() ? summary : detail;
    error.causes.push_back(summary);
    if (os_errno != 0)
        error.causes.push_back(std::strerror(static_cast<int>(os_errno)));
    return error;
}

} // namespace

HttpRequest& HttpRequest::header(std::string_view name, std::string_view value, bool sensitive)
{
    if (!invalid && !is_token(name))
        invalid = fmt::format("invalid HTTP header name: {}", utf8_lossy(name));
    else if (!invalid && !is_header_value(value))
        invalid = fmt::format("invalid HTTP header value for {}", name);
    headers.push_back(HttpHeader { std::string(name), std::string(value), sensitive });
    return *this;
}

bool HttpRequest::has_header(std::string_view name) const
{
    for (auto const& existing : headers) {
        if (equals_ignoring_ascii_case(existing.name, name))
            return true;
    }
    return false;
}

HttpRequest& HttpRequest::header_if_absent(std::string_view name, std::string_view value)
{
    if (!has_header(name))
        header(name, value);
    return *this;
}

HttpRequest& HttpRequest::json_body(std::string text)
{
    header_if_absent("Content-Type", "application/json");
    body = std::move(text);
    return *this;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientConfig config)
{
    ensure_curl_initialised();
    if (config.connect_timeout.count() < 0 || config.timeout.count() < 0)
        return std::unexpected(builder_error("negative time-out"));
    if (!is_header_value(config.user_agent))
        return std::unexpected(builder_error("invalid user agent"));
    HttpClient client(std::move(config));
    if (client.m_config.proxy == ProxyMode::System) {
        auto all = proxy_env("all_proxy", "ALL_PROXY");
        client.m_http_proxy = proxy_env("http_proxy", "HTTP_PROXY");
        if (client.m_http_proxy.empty())
            client.m_http_proxy = all;
        client.m_https_proxy = proxy_env("https_proxy", "HTTPS_PROXY");
        if (client.m_https_proxy.empty())
            client.m_https_proxy = all;
        if (client.m_config.proxy_exceptions)
            client.m_no_proxy = proxy_env("no_proxy", "NO_PROXY");
    }
    return client;
}

std::string const& HttpClient::proxy_for_scheme(std::string_view scheme) const
{
    return equals_ignoring_ascii_case(scheme, "https") ? m_https_proxy : m_http_proxy;
}

HttpResult HttpClient::send(HttpRequest const& request) const
{
    return perform(request, nullptr);
}

HttpResult HttpClient::send_streamed(HttpRequest const& request, HttpBodySink const& sink) const
{
    return perform(request, &sink);
}

HttpResult HttpClient::perform(HttpRequest const& request, HttpBodySink const* sink) const
{
    if (auto refusal = request_refusal(request))
        return std::unexpected(std::move(*refusal));
    if (abort_requested(request))
        return std::unexpected(aborted_error());

    CurlHandle curl;
    if (!curl.handle)
        return std::unexpected(HttpError { HttpErrorKind::Request, "could not create a transfer", {} });
    CURL* h = curl.handle;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Collector collector;
    collector.body_limit = request.body_limit;
    collector.declared_length_limit = request.declared_length_limit;
    collector.handle = h;
    collector.sink = sink;
    // Zero is libcurl's "no overall limit".
    auto overall = request.stall ? request.stall->ceiling.value_or(std::chrono::milliseconds(0))
                                 : request.timeout.value_or(m_config.timeout);
    if (overall.count() > 0)
        collector.deadline = std::chrono::steady_clock::now() + overall;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    set_transfer_options(h, m_config, request, sink != nullptr);
    // Always set explicitly, empty for none: libcurl would otherwise read only some of the proxy variables itself.
    auto scheme = std::string_view(request.url).substr(0, request.url.find(':'));
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_for_scheme(scheme).c_str());
    if (!m_no_proxy.empty())
        curl_easy_setopt(h, CURLOPT_NOPROXY, m_no_proxy.c_str());
    else if (!m_config.proxy_exceptions)
        curl_easy_setopt(h, CURLOPT_NOPROXY, ""); // libcurl would read NO_PROXY itself
    set_testing_overrides(curl);
    std::optional<PinnedSockets> pinned_sockets;
    if (request.pinned) {
        set_pinned_host(curl, *request.pinned);
        // Without a proxy every connection goes to the target itself, so only its pinned addresses may be dialled.
        if (proxy_for_scheme(scheme).empty()) {
            pinned_sockets.emplace(*request.pinned);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*pinned_sockets);
        } else {
            set_pinned_tunnel(curl, *request.pinned);
        }
    }
    set_request_headers(curl, request);
    set_method_and_body(h, request);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink ? on_streamed_body : on_body);
    if (sink)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(STREAMED_READ_SIZE));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    // Held for the transfer: the scope may close on another path only after this returns, but the flag stays alive.
    auto const abort = abort_flag(request);
    if (abort) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort.get());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK && abort_requested(request))
        return std::unexpected(aborted_error());
    if (code == CURLE_WRITE_ERROR && collector.deadline_passed) {
        HttpError error { HttpErrorKind::Timeout, "Operation timed out while the body was being read", {} };
        error.causes.push_back(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
        error.after_response_bytes = collector.head_delivered;
        return std::unexpected(std::move(error));
    }
    long response_code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response_code);
    // A sink has already taken the body up to the limit and cannot be handed a cut one as if it were whole.
    if (code == CURLE_WRITE_ERROR && sink && collector.response.body_limit_reached) {
        HttpError error { HttpErrorKind::Body, fmt::format("response body longer than {} bytes", request.body_limit),
            {} };
        error.status = static_cast<std::uint16_t>(response_code);
        error.after_response_bytes = collector.head_delivered;
        return std::unexpected(std::move(error));
    }
    bool stopped_at_limit = code == CURLE_WRITE_ERROR
        && (collector.response.body_limit_reached || collector.response.declared_length_exceeded
            || collector.response.stopped_by_sink);
    if (code != CURLE_OK && !stopped_at_limit) {
        if (auto refusal = refused_pin_tunnel(h, request, scheme, collector))
            return std::move(*refusal);
        auto error = transfer_error(h, code, response_code, error_buffer);
        if (error.kind == HttpErrorKind::Body)
            error.headers = std::move(collector.response.headers);
        error.after_response_bytes = collector.head_delivered;
        return std::unexpected(std::move(error));
    }
    // A response without body bytes still has its head.
    if (sink && !collector.head_delivered)
        deliver_head(collector);
    collector.response.status = static_cast<std::uint16_t>(response_code);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        collector.response.url = effective;
    return std::move(collector.response);
}

AbortScope::AbortScope(std::shared_ptr<std::atomic<bool> const> flag)
    : m_previous(std::exchange(t_scope_abort, std::move(flag)))
{
}

AbortScope::~AbortScope()
{
    t_scope_abort = std::move(m_previous);
}

std::shared_ptr<std::atomic<bool> const> const& AbortScope::current()
{
    return t_scope_abort;
}

bool AbortScope::requested()
{
    return t_scope_abort && t_scope_abort->load();
}

std::string error_chain_text(HttpError const& error)
{
    std::vector<std::string_view> taken;
    auto take = [&](std::string_view text) {
        if (text.empty())
            return;
        for (auto seen : taken) {
            if (seen == text)
                return;
        }
        taken.push_back(text);
    };
    take(error.text);
    for (auto const& cause : error.causes)
        take(cause);
    std::string out;
    for (auto text : taken) {
        if (!out.empty())
            out += " ← ";
        out += text;
    }
    return out;
}

std::optional<std::string> system_proxy_variable(std::string_view scheme)
{
    auto entry = equals_ignoring_ascii_case(scheme, "https") ? proxy_env_entry("https_proxy", "HTTPS_PROXY")
                                                             : proxy_env_entry("http_proxy", "HTTP_PROXY");
    if (!entry)
        entry = proxy_env_entry("all_proxy", "ALL_PROXY");
    if (!entry)
        return std::nullopt;
    return std::string(entry->first);
}

void set_resolve_overrides_for_testing(std::vector<std::string> entries)
{
    std::lock_guard lock(g_testing_lock);
    g_resolve_overrides = std::move(entries);
}

void set_certificate_authorities_for_testing(std::string pem_file)
{
    std::lock_guard lock(g_testing_lock);
    g_certificate_authorities = std::move(pem_file);
}

} // namespace Quill::Net
