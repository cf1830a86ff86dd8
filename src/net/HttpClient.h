#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill::Net {

// Why a request produced no response. The kinds decide the proxy fallback and the labels callers show.
enum class HttpErrorKind {
    // The request itself is malformed (URL, method, header); nothing was sent.
    Builder,
    // The host name (or the proxy's) could not be resolved.
    Resolve,
    // No connection: refused, unreachable, a failed TLS handshake, a proxy that refused a tunnel (but see
    // PinnedHost for the refusal that is answered as a status).
    Connect,
    // The connect or overall time-out ran out.
    Timeout,
    // Too many redirects, or a redirect to a place we do not follow.
    Redirect,
    // The response started but its body could not be read or decoded.
    Body,
    // Anything else on the wire (connection reset before the response, send failure).
    Request,
    // The caller withdrew the request through its abort token. Never retried over another route.
    Aborted,
};

struct HttpError {
    HttpErrorKind kind { HttpErrorKind::Request };
    // The error's own text, then the texts of its causes, most specific last.
    std::string text;
    std::vector<std::string> causes;
    // For a Body failure: the status of the response whose body failed.
    std::uint16_t status { 0 };
    // For a Body failure: that response's headers.
    std::vector<std::pair<std::string, std::string>> headers {};
    // A streamed send had handed the response's head to its sink before it failed, so the request cannot be sent
    // again without the sink seeing a second response.
    bool after_response_bytes { false };
};

// A host name tied to addresses the caller has already resolved and verified: the request connects to these and
// never resolves the name again. Over a proxy the request is tunnelled (CONNECT) to the first of them, so the
// proxy never resolves the name either; the request inside keeps the name for Host and TLS. A proxy that refuses
// the tunnel of a plain http URL gives a response with its status (see `refused_by_proxy`), as it would have
// answered the untunnelled request; for an https URL the refusal stays a Connect failure.
struct PinnedHost {
    // As it appears in the request's URL: "example.com", "1.2.3.4", "[2001:db8::1]".
    std::string host;
    std::uint16_t port { 0 };
    // Numeric addresses in the order to try them, IPv6 ones without brackets.
    std::vector<std::string> addresses;
};

struct HttpHeader {
    std::string name;
    std::string value;
    // Kept out of debug output (bearer tokens).
    bool sensitive { false };
};

// How slow a transfer may get before it counts as stalled. See HttpRequest::stall.
struct HttpStall {
    // The transfer fails as a Timeout once fewer than `bytes_per_second` bytes a second arrived on average over
    // `time` (whole seconds, at least 1). Defaults: under 1 KiB/s for 30 s.
    std::uint32_t bytes_per_second { 1024 };
    std::chrono::seconds time { 30 };
    // A limit on the whole request all the same, however well it moves. Default: none.
    std::optional<std::chrono::milliseconds> ceiling;
};

// How many bytes of a response body a request may receive: counted as they arrive, after any content coding is
// undone, whatever the response declares. Every request states its own, suited to what its caller keeps; there is
// no "no limit", so a request built without one does not compile.
struct BodyLimit {
    explicit constexpr BodyLimit(std::size_t limit)
        : bytes(limit)
    {
    }
    std::size_t bytes;
};

// One request, independent of the client that sends it, so the proxy fallback can send the same value twice.
// Builders never fail: a bad header or method is recorded in `invalid` and reported by the send.
struct HttpRequest {
    explicit HttpRequest(BodyLimit limit)
        : body_limit(limit.bytes)
    {
    }

    std::string method { "GET" };
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    // Replaces the client's overall time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // For a long transfer that must not be cut off while it still moves: neither `timeout` nor the client's
    // overall time-out applies, only a stall (or the stall's ceiling) ends it. The connect time-out still holds.
    // Default: none, the overall time-out holds.
    std::optional<HttpStall> stall;
    std::optional<std::string> invalid;
    // Connect only to these addresses for the URL's host.
    std::optional<PinnedHost> pinned;
    // Keep at most this many bytes of the response body (decoded); a longer body stops the transfer there, before
    // any more is read or decoded, and the response says so in `body_limit_reached` (it is not a transport error).
    // A streamed send counts the bytes handed to its sink against the same limit, and fails (Body) past it.
    std::size_t body_limit;
    // Refuse a body declared (Content-Length) longer than this before reading any of it: the transfer stops at the
    // first body bytes and the response says so in `declared_length_exceeded`, with an empty body.
    std::optional<std::size_t> declared_length_limit;
    // Set from another thread to end the transfer: checked before it starts and by libcurl's progress callback
    // while it runs (at least about once a second even when nothing arrives), then the send fails as Aborted.
    std::shared_ptr<std::atomic<bool> const> abort;

    HttpRequest& header(std::string_view name, std::string_view value, bool sensitive = false);
    // Sets a header unless one of that name (any case) is there already.
    HttpRequest& header_if_absent(std::string_view name, std::string_view value);
    bool has_header(std::string_view name) const;
    HttpRequest& json_body(std::string text);
};

struct HttpResponse {
    std::uint16_t status { 0 };
    // In the order received, names as sent by the server (of the final response after redirects).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The address that answered (after followed redirects).
    std::string url;
    // The body went on past the request's `body_limit`; `body` holds the bytes up to the limit.
    bool body_limit_reached { false };
    // The response declared a body longer than the request's `declared_length_limit`; nothing of it was kept.
    bool declared_length_exceeded { false };
    // The proxy refused to tunnel a pinned request to its host: `status` and `headers` are the proxy's own answer,
    // the body is empty, and nothing reached the host.
    bool refused_by_proxy { false };
    // A streamed send's sink ended the transfer (not a failure of the transfer).
    bool stopped_by_sink { false };

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The receive buffer of a streamed send: the largest piece of body handed over at once.
inline constexpr std::size_t STREAMED_READ_SIZE = 65'536;

// Receives a response as it arrives, so a body of any size passes through without being held.
struct HttpBodySink {
    // Once, before the first body byte (for a response without a body, when it is complete): the final response's
    // status, headers and address (its body empty) and the length the response announced, which is then exactly
    // the bytes `on_chunk` receives (none when it states none or has a content coding). False ends the transfer
    // there.
    std::function<bool(HttpResponse const& head, std::optional<std::uint64_t> announced_length)> on_head;
    // Each piece of the body in order, at most STREAMED_READ_SIZE bytes each. False ends the transfer there.
    std::function<bool(std::string_view chunk)> on_chunk;
};

enum class ProxyMode {
    // The proxy environment variables (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, upper or lower case).
    System,
    // Never a proxy, whatever the environment says.
    None,
};

struct HttpClientConfig {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout { 30'000 };
    // The whole request, from connecting to the end of the body.
    std::chrono::milliseconds timeout { 30'000 };
    ProxyMode proxy { ProxyMode::System };
    // Redirects followed automatically; 0 answers every 3xx as a response (manual redirects).
    int max_redirects { 10 };
    // Off: no Accept-Encoding is offered and a body arrives exactly as the server sent it.
    bool decompress { true };
    // Off: NO_PROXY is not honoured, so a System client sends every URL of a proxied scheme through the proxy.
    bool proxy_exceptions { true };
};

// A blocking HTTP client over libcurl (http and https only). Cheap to copy, safe to share between threads: each
// send uses its own connection state. The proxy is decided when the client is built.
class HttpClient {
public:
    static std::expected<HttpClient, HttpError> build(HttpClientConfig config);

    HttpClientConfig const& config() const { return m_config; }
    // The proxy this client sends through for a URL of that scheme, empty for none.
    std::string const& proxy_for_scheme(std::string_view scheme) const;

    HttpResult send(HttpRequest const& request) const;
    // The same request with the head and the body handed to `sink` as they arrive: the answer's body stays empty,
    // and an end the sink asked for is a response with `stopped_by_sink` set. A body past the limit fails as Body
    // (a sink that keeps its own, lower limit stops sooner); the declared length limit does not apply. No content
    // coding is asked for whatever the client's `decompress`, and none is undone: the body arrives exactly as the
    // server sent it.
    HttpResult send_streamed(HttpRequest const& request, HttpBodySink const& sink) const;

private:
    HttpResult perform(HttpRequest const& request, HttpBodySink const* sink) const;

    explicit HttpClient(HttpClientConfig config)
        : m_config(std::move(config))
    {
    }

    HttpClientConfig m_config;
    std::string m_http_proxy;
    std::string m_https_proxy;
    std::string m_no_proxy;
};

// The stop flag of what the calling thread does on someone's behalf (an assistant's turn running its tools): while a
// scope is open, every request sent from this thread without an `abort` of its own is withdrawn through this flag,
// and other waits of the thread (an MCP server's reply) look at it too. Scopes nest; the innermost holds.
class AbortScope {
public:
    explicit AbortScope(std::shared_ptr<std::atomic<bool> const> flag);
    ~AbortScope();
    AbortScope(AbortScope const&) = delete;
    AbortScope& operator=(AbortScope const&) = delete;

    // The innermost open scope's flag on this thread, none outside every scope.
    static std::shared_ptr<std::atomic<bool> const> const& current();
    // Whether that flag is set.
    static bool requested();

private:
    std::shared_ptr<std::atomic<bool> const> m_previous;
};

// The environment variable a System client takes its proxy from for a URL of that scheme ("https_proxy",
// "HTTPS_PROXY", "all_proxy", …), none when such URLs go out directly.
std::optional<std::string> system_proxy_variable(std::string_view scheme);

// Every text of an error joined with " ← ", empty and repeated texts left out.
std::string error_chain_text(HttpError const& error);

// Test-only resolver hook: entries "host:port:address" (as CURLOPT_RESOLVE takes them) applied to every client
// built afterwards, so a non-local host name can reach a loopback server.
void set_resolve_overrides_for_testing(std::vector<std::string> entries);

// Test-only trust: a PEM file of certificate authorities that https requests of every client use in place of the
// system's bundle, for servers the test made a certificate for. Empty: the system's bundle again.
void set_certificate_authorities_for_testing(std::string pem_file);

} // namespace Quill::Net
