/*
 * Tests the HTTP clients, the rules for going round a failed proxy, and the request builders,
 * mostly over real loopback connections. Rule tests run tables through plain functions. The others
 * script a fake server, build a client or a proxied and direct pair, send, and then compare the
 * result with what the server recorded. Proxy settings come from environment variables, so a test
 * sets those before it builds the clients that should follow them. Tests about the "[net]" notice
 * start a stderr capture just before the send and stop it right after.
 */
#include "net/HttpClientPair.h"
#include "net/Peers.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Net;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// Builds both routes with time-outs short enough for tests. Callers set up the proxy variables
// first and build a new pair after changing them. With 300ms passed in, the total time-out is
// below the fixed 1000ms connect time-out, so the total is the one that ends a stalled request.
HttpClientPair short_pair(std::chrono::milliseconds timeout = 3000ms, int max_redirects = 10)
{
    HttpClientConfig config;
    config.user_agent = "quill-test/1";
    config.connect_timeout = 1000ms;
    config.timeout = timeout;
    config.max_redirects = max_redirects;
    return *build_http_clients(std::move(config));
}

// Counts occurrences of the tag, not line ends: two tags on one line give 2. The search resumes
// one character past the last hit, so it moves forward each time and stops at npos.
int count_net_lines(std::string const& text)
{
    int count = 0;
    for (std::size_t at = text.find("[net]"); at != std::string::npos; at = text.find("[net]", at + 1))
        ++count;
    return count;
}

// Maps a non-local name to the loopback server, so the proxy rule applies while the traffic stays local.
struct ResolveHook {
    explicit ResolveHook(int port)
    {
        set_resolve_overrides_for_testing({ fmt::format("cloud.test:{}:127.0.0.1", port) });
    }
    // Passes an empty list so the mapping does not outlive the test. As a destructor it also runs
    // when an ASSERT macro returns early.
    ~ResolveHook() { set_resolve_overrides_for_testing({}); }
};

} // namespace

TEST(IsLocalHost, Table)
{
    struct Case {
        char const* url;
        bool local;
    };
    Case const cases[] = {
        { "http://localhost/", true },
        { "http://LOCALHOST:8080/x", true },
        { "http://printer.local/", true },
        { "http://app.localhost/", true },
        { "http://[::1]:8080/", true },
        { "http://0.0.0.0/", true },
        { "http://10.1.2.3/", true },
        { "http://127.0.0.1:11434/v1", true },
        { "http://169.254.10.1/", true },
        { "http://172.16.0.1/", true },
        { "http://172.31.255.1/", true },
        { "http://192.168.1.10/", true },
        { "http://[fe80::1]/", true },
        { "http://[fd12:3456::1]/", true },
        { "http://[fc00::7]/", true },
        { "http://169.253.0.1/", false },
        { "http://172.32.0.1/", false },
        { "http://172.15.0.1/", false },
        { "http://192.169.1.1/", false },
        { "http://8.8.8.8/", false },
        { "http://[2606:4700::1111]/", false },
        // The public-host guard's rules: the old site-local range, shared address space, mapped forms, multicast,
        // documentation and discard-only blocks too.
        { "http://[fec0::1]/", true },
        { "http://[2001:db8::1]/", true },
        { "http://224.0.0.1/", true },
        { "http://[100::1]/", true },
        { "http://100.64.0.1/", true },
        { "http://[::ffff:127.0.0.1]:8080/", true },
        { "http://[::]/", true },
        { "http://127.1/", true },
        { "http://localhost./", true },
        { "http://nas.home.arpa/", true },
        // Names are not addresses: their first letters or labels say nothing about where they live.
        { "https://fcc.gov/", false },
        { "https://fdroid.org/", false },
        { "https://fe80.example/", false },
        { "https://10.example.com/", false },
        { "https://127.example.com/", false },
        { "https://192.168.example.com/", false },
        { "http://intranet/", false },
        // The URL parser's normal forms: other spellings of loopback addresses count as what they are.
        { "http://2130706433/", true },
        { "http://0x7f.1/", true },
        { "http://[0:0:0:0:0:0:0:1]/", true },
        { "http://[FE80::1%25eth0]/", true },
        { "not a url", false },
        { "", false },
        { "mailto:someone@example.com", false },
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed URL tells which row failed.
    for (auto const& c : cases)
        EXPECT_EQ(is_local_host(c.url), c.local) << c.url;
}

TEST(ProxyFailure, Kinds)
{
    struct Case {
        HttpErrorKind kind;
        bool proxy_failure;
    };
    // The three true kinds can come from the proxy alone, so the direct route may still work. The
    // other four would not be cured by changing the route, so they must not start a second try.
    Case const cases[] = {
        { HttpErrorKind::Connect, true },
        { HttpErrorKind::Timeout, true },
        { HttpErrorKind::Resolve, true },
        { HttpErrorKind::Builder, false },
        { HttpErrorKind::Redirect, false },
        { HttpErrorKind::Body, false },
        { HttpErrorKind::Request, false },
    };
    // The kind is printed as a number because a scoped enum has no stream output of its own.
    for (auto const& c : cases)
        EXPECT_EQ(is_proxy_failure(HttpError { c.kind, "x", {} }), c.proxy_failure) << static_cast<int>(c.kind);
}

// After a time-out the server may already have acted on the request, so sending it again could do
// the work twice. A failed connect or name lookup means the request never went out, so there the
// method does not matter.
TEST(ProxyFailure, DirectRetryAfterTimeoutOnlyForIdempotentMethods)
{
    struct Case {
        char const* method;
        HttpErrorKind kind;
        bool retry;
    };
    // DELETE is held back after a time-out together with POST and PATCH, but may go again after a
    // Resolve failure. The last row shows that the kind is decisive too: GET is repeatable, yet a
    // Body error gives no retry.
    Case const cases[] = {
        { "GET", HttpErrorKind::Timeout, true },
        { "HEAD", HttpErrorKind::Timeout, true },
        { "PUT", HttpErrorKind::Timeout, true },
        { "POST", HttpErrorKind::Timeout, false },
        { "PATCH", HttpErrorKind::Timeout, false },
        { "DELETE", HttpErrorKind::Timeout, false },
        { "POST", HttpErrorKind::Connect, true },
        { "DELETE", HttpErrorKind::Resolve, true },
        { "GET", HttpErrorKind::Body, false },
    };
    for (auto const& c : cases) {
        HttpRequest request(BodyLimit { 64 << 20 });
        request.method = c.method;
        EXPECT_EQ(may_retry_directly(request, HttpError { c.kind, "x", {} }), c.retry) << c.method;
    }
}

TEST(HttpClient, RealFailuresAreClassified)
{
    NoProxyEnv env;
    // Each path provokes one kind of failure. "/loop" redirects to itself, "/slow" waits 2000 ms,
    // and "/cut" declares 100 bytes but delivers the 5 of "short", so the body ends 95 bytes
    // early.
    FakeHttp server(Json { { "/loop", { { "status", 302 }, { "headers", { { "Location", "/loop" } } } } },
        { "/slow", { { "delay_ms", 2000 } } }, { "/cut", { { "body", "short" }, { "declared_length", 100 } } } });
    // 300 ms is well under the 2000 ms delay of "/slow", and a cap of 3 redirects ends "/loop"
    // quickly.
    auto client = make_client(ProxyMode::None, 300ms, 3);
    HttpRequest request(BodyLimit { 64 << 20 });

    request.url = fmt::format("http://127.0.0.1:{}/", closed_port());
    auto refused = client.send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
    // Searches the joined chain rather than the top text, so the system's reason may stand at any
    // depth of the error.
    EXPECT_NE(error_chain_text(refused.error()).find("Connection refused"), std::string::npos)
        << error_chain_text(refused.error());

    request.url = server.url("/slow");
    auto slow = client.send(request);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);

    request.url = server.url("/loop");
    auto loop = client.send(request);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpErrorKind::Redirect);

    request.url = server.url("/cut");
    auto cut = client.send(request);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, HttpErrorKind::Body);
    // The status line had arrived before the body broke off, so the error still carries the 200.
    EXPECT_EQ(cut.error().status, 200);

    // A scheme other than HTTP is reported as a Builder error, the same kind as a malformed header
    // or method.
    request.url = "ftp://127.0.0.1/file";
    auto ftp = client.send(request);
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, HttpErrorKind::Builder);
}

TEST(HttpClient, RequestsThatCannotBeBuiltSendNothing)
{
    NoProxyEnv env;
    FakeHttp server;
    auto client = make_client(ProxyMode::None);
    HttpRequest injected(BodyLimit { 64 << 20 });
    injected.url = server.url("/");
    // Written out as it stands, the CR LF would end this header and begin a second one,
    // X-Injected. The request has to be refused rather than split.
    injected.header("X-Note", "a\r\nX-Injected: 1");
    HttpRequest bad_name(BodyLimit { 64 << 20 });
    bad_name.url = server.url("/");
    bad_name.header("Bad Name", "v");
    HttpRequest bad_method(BodyLimit { 64 << 20 });
    // A space ends the method in an HTTP request line, so "GE T" cannot be sent as one method.
    bad_method.method = "GE T";
    bad_method.url = server.url("/");
    for (auto const* request : { &injected, &bad_name, &bad_method }) {
        auto result = client.send(*request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, HttpErrorKind::Builder);
    }
    // The URLs are valid and the server is up, so an empty record shows that the refusal came
    // before any request was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StatusHeadersBodyAndManualRedirects)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/moved", { { "status", 302 }, { "headers", { { "Location", "/target" } } } } },
        { "/target", { { "status", 201 }, { "body", "arrived" }, { "headers", { { "X-Reply", "yes" } } } } } });
    auto following = make_client(ProxyMode::None, 5000ms, 10, "quill-test/1");
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = server.url("/moved");
    auto followed = following.send(request);
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->status, 201);
    EXPECT_EQ(followed->body, "arrived");
    // The server sends "X-Reply" and the lookup asks for "x-reply": header names match without
    // regard to case.
    EXPECT_EQ(followed->header("x-reply"), "yes");
    // After a redirect the response carries the final URL, not the one that was asked for.
    EXPECT_EQ(followed->url, server.url("/target"));

    // A cap of 0 means redirects are not followed at all: the 302 comes back as a normal response
    // for the caller to handle. A positive cap that runs out is a Redirect error instead, as with
    // "/loop" above.
    auto manual = make_client(ProxyMode::None, 5000ms, 0);
    auto stopped = manual.send(request);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 302);
    EXPECT_EQ(stopped->header("Location"), "/target");

    auto requests = server.requests();
    // Two requests come from the following client ("/moved", then "/target") and one from the
    // manual client, which stops at "/moved".
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(header_value(requests[0], "User-Agent"), "quill-test/1");
}

TEST(HttpClient, SystemProxyFromTheEnvironment)
{
    struct Case {
        std::vector<std::pair<char const*, char const*>> env;
        char const* http;
        char const* https;
    };
    // Expected values are the proxy per scheme. The lower-case name wins when both spellings are
    // set, and ALL_PROXY fills in for a scheme without a variable of its own: all_proxy with
    // HTTPS_PROXY gives socks5 for http but the secure proxy for https. An empty value counts as
    // unset.
    Case const cases[] = {
        { {}, "", "" },
        { { { "HTTP_PROXY", "http://upper:1" } }, "http://upper:1", "" },
        { { { "http_proxy", "http://lower:1" }, { "HTTP_PROXY", "http://upper:1" } }, "http://lower:1", "" },
        { { { "HTTPS_PROXY", "http://secure:1" } }, "", "http://secure:1" },
        { { { "https_proxy", "http://secure:2" } }, "", "http://secure:2" },
        { { { "ALL_PROXY", "socks5://all:1" } }, "socks5://all:1", "socks5://all:1" },
        { { { "all_proxy", "socks5://all:2" }, { "HTTPS_PROXY", "http://secure:1" } }, "socks5://all:2",
            "http://secure:1" },
        { { { "HTTP_PROXY", "" } }, "", "" },
    };
    for (auto const& c : cases) {
        // Made anew for each row, so variables set by one row do not reach the next.
        NoProxyEnv env;
        for (auto const& [name, value] : c.env)
            env.set(name, value);
        auto system = make_client(ProxyMode::System);
        EXPECT_EQ(system.proxy_for_scheme("http"), c.http);
        EXPECT_EQ(system.proxy_for_scheme("https"), c.https);
        // Built under the same variables as the system client, which shows that ProxyMode::None
        // ignores them.
        auto none = make_client(ProxyMode::None);
        EXPECT_EQ(none.proxy_for_scheme("http"), "");
        EXPECT_EQ(none.proxy_for_scheme("https"), "");
    }
}

TEST(HttpClient, ProxiedClientGoesThroughTinyproxyAndDirectOneDoesNot)
{
    FakeHttp server;
    Tinyproxy proxy;
    // Any one of these variables alone must be enough to route plain http through the proxy.
    for (char const* variable : { "HTTP_PROXY", "http_proxy", "ALL_PROXY" }) {
        NoProxyEnv env;
        env.set(variable, proxy.url());
        auto pair = short_pair();
        server.reset();
        HttpRequest request(BodyLimit { 64 << 20 });
        request.url = server.url("/through");
        // The proxied send comes first because the checks below tell the two requests apart by
        // position: index 0 is proxied, index 1 direct. Calling the client itself bypasses the
        // local-host rule, so even a loopback URL goes through the proxy here.
        ASSERT_TRUE(pair.proxied.send(request)) << variable;
        ASSERT_TRUE(pair.direct.send(request)) << variable;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << variable;
        // A proxy adds the Via header on the way, so its presence proves the route. The empty
        // fallback turns a missing header into a failed check.
        EXPECT_NE(header_value(requests[0], "Via").value_or("").find("tinyproxy"), std::string::npos) << variable;
        EXPECT_FALSE(header_value(requests[1], "Via")) << variable;
    }
    // NO_PROXY lets the proxied client skip the proxy for the listed hosts.
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    env.set("NO_PROXY", "127.0.0.1");
    server.reset();
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = server.url("/skipped");
    ASSERT_TRUE(short_pair().proxied.send(request));
    EXPECT_FALSE(header_value(server.requests()[0], "Via"));
}

TEST(ProxyFallback, DeadProxyGivesOneNetLineAndTheDirectAnswer)
{
    FakeHttp server(Json { { "/page", { { "body", "<html>direct</html>" } } } });
    ResolveHook hook(server.port());
    NoProxyEnv env;
    // Nothing listens on this port, so the proxied try fails at once with a refused connection.
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    auto pair = short_pair();
    StderrCapture capture;
    capture.start();
    auto response = get_html_with_proxy_fallback(
        pair, fmt::format("http://cloud.test:{}/page", server.port()), BodyLimit { 1 << 20 });
    auto log = capture.stop();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "<html>direct</html>");
    EXPECT_EQ(count_net_lines(log), 1) << log;
    // Only the fixed start and end of the message are compared, since the error text between them
    // varies. The newline count below makes sure that this text does not break the notice over
    // several lines.
    EXPECT_TRUE(log.starts_with("[net] 系统代理这条路不通（")) << log;
    EXPECT_TRUE(log.ends_with("），改直连重试一次\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    auto requests = server.requests();
    // The proxied try never got as far as the server, so just the direct retry is recorded.
    ASSERT_EQ(requests.size(), 1u);
    // The HTML variant asks for HTML in its Accept header, and the header is still there on the
    // retried request.
    EXPECT_EQ(header_value(requests[0], "accept"), "text/html,application/xhtml+xml");
}

TEST(ProxyFallback, AnHttpStatusThroughTheProxyIsTheAnswer)
{
    // The scripted server plays the proxy here: it answers the absolute-form request itself with 404.
    FakeHttp fake_proxy(Json { { "/missing", { { "status", 404 }, { "body", "no" } } } });
    FakeHttp server;
    ResolveHook hook(server.port());
    NoProxyEnv env;
    env.set("HTTP_PROXY", fake_proxy.url(""));
    auto pair = short_pair();
    StderrCapture capture;
    capture.start();
    auto response = get_with_proxy_fallback(
        pair, fmt::format("http://cloud.test:{}/missing", server.port()), BodyLimit { 1 << 20 });
    auto log = capture.stop();
    ASSERT_TRUE(response);
    // A 404 is a complete answer, not a transport failure, so there is no direct try. Otherwise
    // each error status received through a proxy would cost a second request.
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(count_net_lines(log), 0);
    auto proxied = fake_proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    // A client sends the full URL in the request line when it talks to a proxy, and only the path
    // when it talks to the server. Seeing the full URL shows that the request was addressed to a
    // proxy.
    EXPECT_EQ(proxied[0]["path"], fmt::format("http://cloud.test:{}/missing", server.port()));
    EXPECT_FALSE(header_value(proxied[0], "accept").value_or("").starts_with("text/html"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(ProxyFallback, LocalHostNeverTouchesTheProxy)
{
    FakeHttp fake_proxy;
    Tinyproxy proxy;
    FakeHttp server;
    NoProxyEnv env;
    env.set("HTTP_PROXY", proxy.url());
    auto pair = short_pair();
    auto response = get_with_proxy_fallback(pair, server.url("/local"), BodyLimit { 1 << 20 });
    ASSERT_TRUE(response);
    EXPECT_FALSE(header_value(server.requests()[0], "Via"));

    // Even when the direct attempt fails, there is no proxied try and no "[net]" line.
    env.set("HTTP_PROXY", fake_proxy.url(""));
    // A new pair, built after HTTP_PROXY was pointed at the recording server. Any proxied try
    // would now leave a trace there.
    auto recording_pair = short_pair();
    StderrCapture capture;
    capture.start();
    auto failed = get_with_proxy_fallback(
        recording_pair, fmt::format("http://127.0.0.1:{}/x", closed_port()), BodyLimit { 1 << 20 });
    auto log = capture.stop();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(count_net_lines(log), 0);
    EXPECT_TRUE(fake_proxy.requests().empty());
}

TEST(ProxyFallback, TimeoutThroughTheProxyRetriesOnlyIdempotentMethods)
{
    // This peer takes connections but never answers, so the proxied try ends as a time-out and not
    // as a refused connection. That difference decides whether a POST may be repeated.
    SilentListener stuck_proxy;
    FakeHttp server;
    ResolveHook hook(server.port());
    NoProxyEnv env;
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", stuck_proxy.port()));
    auto pair = short_pair(300ms);
    struct Case {
        char const* method;
        bool retried;
    };
    Case const cases[]
        = { { "POST", false }, { "PATCH", false }, { "DELETE", false }, { "GET", true }, { "PUT", true } };
    // With POST the time-out is returned as it is: no notice, and nothing reaches the server. With
    // GET there is one notice, one direct request and a good result.
    for (auto const& c : cases) {
        server.reset();
        auto request = cloud_api_build_request(c.method, fmt::format("http://cloud.test:{}/api/x", server.port()),
            std::nullopt, Json { { "n", 1 } }, BodyLimit { 1 << 20 });
        StderrCapture capture;
        capture.start();
        auto result = send_with_proxy_fallback(pair, request);
        auto log = capture.stop();
        EXPECT_EQ(count_net_lines(log), c.retried ? 1 : 0) << c.method << log;
        EXPECT_EQ(server.requests().size(), c.retried ? 1u : 0u) << c.method;
        if (c.retried) {
            EXPECT_TRUE(result) << c.method;
        } else {
            ASSERT_FALSE(result) << c.method;
            EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout) << c.method;
        }
    }
}

TEST(ProxyFallback, PostIsRetriedWhenTheProxyRefusesTheConnection)
{
    FakeHttp server;
    ResolveHook hook(server.port());
    NoProxyEnv env;
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", closed_port()));
    StderrCapture capture;
    capture.start();
    // The counterpart of the test above: a refused connection means that nobody received the POST,
    // so sending it again cannot make it act twice.
    auto result = send_with_proxy_fallback(short_pair(),
        cloud_api_build_request("POST", fmt::format("http://cloud.test:{}/api/x", server.port()), std::nullopt,
            Json { { "n", 1 } }, BodyLimit { 1 << 20 }));
    auto log = capture.stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(count_net_lines(log), 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // The retry has to carry the whole body again, not an empty or partly used one.
    EXPECT_EQ(requests[0]["body"], R"({"n":1})");
}

TEST(RequestBuilders, CloudRequest)
{
    NoProxyEnv env;
    FakeHttp server;
    auto client = make_client(ProxyMode::None);
    struct Case {
        char const* method;
        char const* sent;
    };
    // An empty method, or one that is not a valid token such as "GE T" or "G\nET", falls back to
    // GET. A valid one goes out as written, so "put" stays in lower case.
    Case const cases[] = { { "GET", "GET" }, { "POST", "POST" }, { "PATCH", "PATCH" }, { "DELETE", "DELETE" },
        { "PUT", "PUT" }, { "", "GET" }, { "put", "put" }, { "GE T", "GET" }, { "G\nET", "GET" } };
    for (auto const& c : cases) {
        server.reset();
        ASSERT_TRUE(client.send(
            cloud_api_build_request(c.method, server.url("/api/m"), std::nullopt, std::nullopt, BodyLimit { 1 << 20 })))
            << c.method;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], c.sent);
        // Without a token there is no Authorization header, and without a JSON body neither a
        // Content-Type nor any body bytes.
        EXPECT_FALSE(header_value(requests[0], "Authorization"));
        EXPECT_FALSE(header_value(requests[0], "Content-Type"));
        EXPECT_EQ(requests[0]["body"], "");
    }
    server.reset();
    // The token is used as given, inner space included, and the JSON body brings its Content-Type
    // with it.
    ASSERT_TRUE(client.send(cloud_api_build_request(
        "POST", server.url("/api/m"), std::string("tok en"), Json { { "b", true } }, BodyLimit { 1 << 20 })));
    auto sent = server.requests()[0];
    EXPECT_EQ(header_value(sent, "Authorization"), "Bearer tok en");
    EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");
    EXPECT_EQ(sent["body"], R"({"b":true})");
    auto request = cloud_api_build_request("GET", "http://x/", std::string("t"), std::nullopt, BodyLimit { 1 << 20 });
    ASSERT_EQ(request.headers.size(), 1u);
    // The header that holds the token is marked sensitive. It is the only one here, as this
    // request has no body.
    EXPECT_TRUE(request.headers[0].sensitive);
}

TEST(RequestBuilders, AiAuthHeaders)
{
    NoProxyEnv env;
    FakeHttp server;
    auto client = make_client(ProxyMode::None);
    struct Case {
        char const* key;
        std::optional<std::string> authorization;
    };
    // A key of nothing but blanks counts as no key and gives no header. Other keys are not
    // trimmed: " sk-2 " becomes "Bearer  sk-2 ", with two spaces in the middle and one at the end.
    Case const cases[]
        = { { "", std::nullopt }, { "   \t", std::nullopt }, { "sk-1", "Bearer sk-1" }, { " sk-2 ", "Bearer  sk-2 " } };
    for (auto const& c : cases) {
        server.reset();
        ASSERT_TRUE(client.send(apply_ai_auth_headers(
            server.url("/v1/chat/completions"), c.key, Json { { "model", "m" } }, BodyLimit { 1 << 20 })));
        auto sent = server.requests()[0];
        EXPECT_EQ(sent["method"], "POST");
        auto got = header_value(sent, "Authorization");
        EXPECT_EQ(got.has_value(), c.authorization.has_value()) << c.key;
        if (got && c.authorization) {
            EXPECT_EQ(*got, *c.authorization) << c.key;
        }
        EXPECT_EQ(header_value(sent, "Content-Type"), "application/json");
        EXPECT_EQ(sent["body"], R"({"model":"m"})");
    }
    // Looks at the built request itself, so the untrimmed value and its place as first header are
    // checked apart from what the transport does.
    auto spaced = apply_ai_auth_headers("http://x/", " sk-2 ", Json::object(), BodyLimit { 1 << 20 });
    ASSERT_EQ(spaced.headers[0].name, "Authorization");
    EXPECT_EQ(spaced.headers[0].value, "Bearer  sk-2 ");
}

TEST(HttpClient, BodyLimitKeepsWhatFitsAndSaysSo)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/big", { { "body", std::string(100'000, 'x') } } } });
    auto client = make_client(ProxyMode::None);
    struct Case {
        std::size_t limit;
        std::size_t kept;
        bool reached;
    };
    // The flag means that bytes were cut off, not that the limit was met: a 100,000 byte body
    // under a limit of 100,000 is complete and leaves it false. At 99,999 one byte is lost and it
    // turns true. Either way the send succeeds with status 200.
    for (auto const& [limit, kept, reached] : { Case { 100'001, 100'000, false }, Case { 100'000, 100'000, false },
             Case { 99'999, 99'999, true }, Case { 10, 10, true } }) {
        HttpRequest request(BodyLimit { limit });
        request.url = server.url("/big");
        auto result = client.send(request);
        ASSERT_TRUE(result) << limit;
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body.size(), kept);
        EXPECT_EQ(result->body_limit_reached, reached);
    }
}

TEST(RequestBuilders, McpPostHeaderOrderAndTimeout)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/slow", { { "delay_ms", 2000 } } } });
    auto client = make_client(ProxyMode::None);
    // Listed as Z before A on purpose: std::map iterates in key order, so A-Key has to come before
    // Z-Trace in the request.
    std::map<std::string, std::string> configured { { "Z-Trace", "z" }, { "A-Key", "a" } };
    auto message = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(client.send(
        mcp_http_post(server.url("/mcp"), configured, message, std::string("sess-1"), 5000ms, BodyLimit { 1 << 20 })));
    auto sent = server.requests()[0];
    EXPECT_EQ(sent["body"], message);
    std::vector<std::string> ours;
    // Keeps just the names this builder is answerable for, because the transport adds headers of
    // its own, such as Host. Their relative order is preserved.
    for (auto const& name : header_names(sent)) {
        if (name == "Content-Type" || name == "Accept" || name == "A-Key" || name == "Z-Trace"
            || name == "Mcp-Session-Id")
            ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string> { "Content-Type", "Accept", "A-Key", "Z-Trace", "Mcp-Session-Id" }));
    EXPECT_EQ(header_value(sent, "Accept"), "application/json, text/event-stream");

    server.reset();
    ASSERT_TRUE(client.send(mcp_http_post(server.url("/mcp"), {}, "{}", std::nullopt, 5000ms, BodyLimit { 1 << 20 })));
    EXPECT_FALSE(header_value(server.requests()[0], "Mcp-Session-Id"));

    // The 200ms passed for this one request is what ends it, long before the 2000 ms delay is
    // over.
    auto slow = client.send(mcp_http_post(server.url("/slow"), {}, "{}", std::nullopt, 200ms, BodyLimit { 1 << 20 }));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);
}

TEST(Builders, NamedPairs)
{
    NoProxyEnv env;
    // Makes the two routes distinguishable: the proxied client must report this address for https,
    // the direct one an empty string.
    env.set("HTTPS_PROXY", "http://127.0.0.1:9");
    auto browser = *build_browser_http_clients();
    EXPECT_EQ(browser.proxied.config().user_agent,
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
        "Safari/537.36");
    EXPECT_EQ(browser.proxied.config().connect_timeout, 8s);
    EXPECT_EQ(browser.proxied.config().timeout, 20s);
    EXPECT_EQ(browser.proxied.proxy_for_scheme("https"), "http://127.0.0.1:9");
    EXPECT_EQ(browser.direct.proxy_for_scheme("https"), "");
    EXPECT_EQ(browser.direct.config().user_agent, browser.proxied.config().user_agent);
    auto asset = *build_asset_http_clients();
    EXPECT_EQ(asset.direct.config().user_agent, "Personal-Quillstrand-OS/1.0 (open-source asset download)");
    EXPECT_EQ(asset.direct.config().connect_timeout, 10s);
    EXPECT_EQ(asset.direct.config().timeout, 120s);
    EXPECT_EQ(asset.direct.config().proxy, ProxyMode::None);
    EXPECT_EQ(asset.proxied.config().proxy, ProxyMode::System);
}

TEST(Abort, EndsASilentTransferAndIsNeverRetriedOverTheOtherRoute)
{
    SilentListener silent;
    NoProxyEnv env;
    auto url = fmt::format("http://127.0.0.1:{}/", silent.port());
    // Shared ownership lets the request, this test and the setter thread use the same flag, and it
    // is atomic because one thread writes it while another reads it.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = url;
    request.abort = flag;
    // Set before the send: nothing is sent.
    auto refused = make_client(ProxyMode::None, 10s).send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Aborted);

    // Set while the server keeps silent: the transfer ends as aborted, not at the 10 s time-out (which would end
    // it as timed out).
    flag->store(false);
    std::thread setter([flag] {
        std::this_thread::sleep_for(200ms);
        flag->store(true);
    });
    auto aborted = make_client(ProxyMode::None, 10s).send(request);
    // Joined before the checks: ASSERT_FALSE returns from the test on failure, and destroying a
    // std::thread that is still joinable terminates the program.
    setter.join();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, HttpErrorKind::Aborted);
    // The caller asked for the stop, so an abort must not look like a broken proxy. Otherwise the
    // fallback would send the cancelled request again by the direct route, GET included.
    EXPECT_FALSE(is_proxy_failure(aborted.error()));
    EXPECT_FALSE(may_retry_directly(request, aborted.error()));
}

TEST(ErrorChain, SkipsEmptyAndRepeatedTexts)
{
    // Traced: "a" starts the text, the empty entry is dropped, "b" is added, the second "a" is
    // skipped, "c" is added and the second "b" is skipped. Repeats are dropped even when they are
    // not adjacent.
    EXPECT_EQ(error_chain_text(HttpError { HttpErrorKind::Connect, "a", { "", "b", "a", "c", "b" } }), "a ← b ← c");
    // An empty top text leaves no arrow in front of the first cause.
    EXPECT_EQ(error_chain_text(HttpError { HttpErrorKind::Connect, "", { "x" } }), "x");
}

// The limit counts the bytes as the caller gets them: after any content coding is undone, and on the running count
// whatever the response declares. A bomb of 2 GiB decoded stops at the limit, as a plain endless body does.
TEST(BodyLimit, CountsDecodedBytesOfEveryCoding)
{
    NoProxyEnv env;
    auto bomb = [](char const* coding) {
        // 2ull << 30 is 2,147,483,648 bytes. The unsigned long long literal is needed because the
        // value does not fit a 32-bit int.
        return Json { { "pattern", { { "unit", "x" }, { "count", 2ull << 30 }, { "coding", coding } } } };
    };
    FakeHttp server(
        Json { { "/gzip", bomb("gzip") }, { "/deflate", bomb("deflate") }, { "/endless", { { "endless", true } } } });
    auto client = make_client(ProxyMode::None, 60'000ms);
    constexpr std::size_t limit = 1 << 20;
    for (auto const* path : { "/gzip", "/deflate", "/endless" }) {
        HttpRequest request(BodyLimit { limit });
        request.url = server.url(path);
        auto response = client.send(request);
        ASSERT_TRUE(response) << path << ": " << response.error().text;
        EXPECT_EQ(response->body.size(), limit) << path;
        EXPECT_TRUE(response->body_limit_reached) << path;
        // Bytes that are all "x" show that the kept part is decoded content and not the compressed
        // stream.
        EXPECT_EQ(response->body.find_first_not_of('x'), std::string::npos) << path;
    }

    // A streamed send counts what its sink was handed and fails past the limit, never handing more.
    std::size_t handed = 0;
    // The sink always answers true and so never asks to stop. The failure below can come only from
    // the limit.
    HttpBodySink sink { .on_head = {}, .on_chunk = [&](std::string_view chunk) {
                           handed += chunk.size();
                           return true;
                       } };
    HttpRequest streamed(BodyLimit { limit });
    streamed.url = server.url("/endless");
    auto failed = client.send_streamed(streamed, sink);
    ASSERT_FALSE(failed);
    // Unlike a plain send, which returns the shortened body with a flag, a streamed send reports
    // an error: the sink already has the earlier bytes, and after_response_bytes records that.
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Body);
    EXPECT_EQ(failed.error().text, fmt::format("response body longer than {} bytes", limit));
    EXPECT_TRUE(failed.error().after_response_bytes);
    EXPECT_LE(handed, limit);
}

// A large limit is a ceiling, not the room every answer takes: a small answer under the sync's 256 MiB holds about
// its own size (each of many such requests, or each body a caller keeps, would otherwise hold the whole limit of
// address space), and a declared length is read into room of that length.
TEST(BodyLimit, RoomFollowsTheAnswerNotTheLimit)
{
    NoProxyEnv env;
    constexpr std::size_t declared = 3 << 20;
    FakeHttp server(Json { { "/small", { { "body", "{\"ok\":true}" } } }, { "/sized", { { "generated", declared } } },
        { "/coded", { { "pattern", { { "unit", "x" }, { "count", 1000 }, { "coding", "gzip" } } } } },
        { "/unsized", { { "generated", declared }, { "no_length", true } } } });
    auto client = make_client(ProxyMode::None, 60'000ms);
    // The most room a body may hold is set per row, as it depends on whether the length was known
    // in advance.
    struct Row {
        char const* path;
        std::size_t size;
        std::size_t most_room;
    };
    // The limit is 256 MiB for each row, yet the 11 bytes of {"ok":true} and the 1000 decoded
    // bytes must stay within 1 MiB. With a declared length the capacity may not exceed the 3 MiB
    // body at all. Without one the buffer has to grow as data arrives, so up to twice the size is
    // allowed.
    for (auto const& row : { Row { "/small", 11, 1 << 20 }, Row { "/coded", 1000, 1 << 20 },
             Row { "/sized", declared, declared }, Row { "/unsized", declared, 2 * declared } }) {
        HttpRequest request(BodyLimit { 256u << 20 });
        request.url = server.url(row.path);
        auto response = client.send(request);
        ASSERT_TRUE(response) << row.path << ": " << response.error().text;
        EXPECT_EQ(response->body.size(), row.size) << row.path;
        // Checks capacity and not size, since capacity is the memory that the string really holds
        // on to.
        EXPECT_LE(response->body.capacity(), row.most_room) << row.path;
    }
}

// Without a proxy for the scheme both routes are the same one: a failed try is not sent again, and no "[net]" line
// claims a switch.
TEST(ProxyFallback, NoSecondTryWithoutAProxy)
{
    FakeHttp server(Json { { "/slow", { { "delay_ms", 3000 } } } });
    ResolveHook hook(server.port());
    NoProxyEnv env;
    // 300ms against a delay of 3000 ms gives a time-out on a GET, which would be repeated if a
    // proxy were set.
    auto pair = short_pair(300ms);
    auto url = fmt::format("http://cloud.test:{}/slow", server.port());
    EXPECT_FALSE(routes_differ(pair, url));
    StderrCapture capture;
    capture.start();
    auto failed = get_with_proxy_fallback(pair, url, BodyLimit { 1 << 20 });
    auto log = capture.stop();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(count_net_lines(log), 0) << log;
    // One recorded request proves that the same route was not tried twice.
    EXPECT_EQ(server.requests().size(), 1u);

    // Same URL and time-out as before, with only the variable added, so the changed result comes
    // from the proxy setting alone.
    env.set("HTTP_PROXY", "http://127.0.0.1:9");
    EXPECT_TRUE(routes_differ(short_pair(300ms), url));
}
