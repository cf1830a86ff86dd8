// Streamed bodies: pieces handed to a sink as they arrive, the exact length, the limit, the stall limit and what a
// failure after the first bytes means for the route fallback.
#include "net/HttpClientPair.h"
#include "net/Peers.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Net;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::string bytes;
    std::vector<std::optional<std::uint64_t>> lengths;
    int calls { 0 };
};

HttpRequest streamed_get(std::string url, Received& received, std::uint64_t limit = 1 << 30)
{
    HttpRequest request;
    request.url = std::move(url);
    request.stream = BodyStream {
        .sink =
            [&received](std::string_view bytes, std::optional<std::uint64_t> length) {
                received.bytes.append(bytes);
                received.lengths.push_back(length);
                ++received.calls;
                return true;
            },
        .limit = limit,
        .stall_bytes_per_second = 1024,
        .stall_time = 1s,
    };
    return request;
}

} // namespace

TEST(HttpStream, BodyGoesToTheSinkWithItsExactLengthOnlyForSuccess)
{
    NoProxyEnv env;
    FakeHttp server(Json {
        { "/plain", { { "size", 300'000 } } },
        { "/coded", { { "size", 1000 }, { "headers", { { "Content-Encoding", "gzip" } } } } },
        { "/unsized", { { "endless", true } } },
        { "/missing", { { "status", 404 }, { "body", "nope" } } },
        { "/empty", { { "body", "" } } },
    });
    auto client = make_client(ProxyMode::None);
    struct Case {
        std::string path;
        std::uint16_t status;
        std::size_t streamed;
        std::optional<std::uint64_t> length;
        std::string kept;
    };
    for (auto const& row : {
             Case { "/plain", 200, 300'000, 300'000, "" },
             // Bytes of a content coding are not the body's own length.
             Case { "/coded", 200, 1000, std::nullopt, "" },
             Case { "/missing", 404, 0, 4, "nope" },
             Case { "/empty", 200, 0, 0, "" },
         }) {
        Received received;
        auto response = client.send(streamed_get(server.url(row.path), received));
        ASSERT_TRUE(response) << row.path << ": " << response.error().text;
        EXPECT_EQ(response->status, row.status) << row.path;
        EXPECT_EQ(received.bytes.size(), row.streamed) << row.path;
        EXPECT_EQ(response->streamed_bytes, row.streamed) << row.path;
        EXPECT_EQ(std::count(received.bytes.begin(), received.bytes.end(), 'x'), std::ptrdiff_t(row.streamed));
        EXPECT_EQ(response->exact_length, row.length) << row.path;
        EXPECT_EQ(response->body, row.kept) << row.path;
        for (auto const& length : received.lengths)
            EXPECT_EQ(length, row.length) << row.path;
    }
    for (auto const& request : server.requests())
        EXPECT_FALSE(header_value(request, "accept-encoding")) << "a streamed body comes as it was sent";

    // Without a declared length the pieces carry none.
    Received received;
    auto response = client.send(streamed_get(server.url("/unsized"), received, 200'000));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(response->stream_limit_reached);
    EXPECT_FALSE(response->exact_length);
    ASSERT_FALSE(received.lengths.empty());
    EXPECT_FALSE(received.lengths.front());
}

TEST(HttpStream, TheLimitRefusesADeclaredBodyAndStopsAnUndeclaredOne)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/declared", { { "size", 5000 } } }, { "/endless", { { "endless", true } } },
        { "/fits", { { "size", 1000 } } } });
    auto client = make_client(ProxyMode::None);
    struct Case {
        std::string path;
        bool reached;
        std::size_t most;
    };
    for (auto const& row :
        { Case { "/declared", true, 0 }, Case { "/endless", true, 1000 }, Case { "/fits", false, 1000 } }) {
        Received received;
        auto response = client.send(streamed_get(server.url(row.path), received, 1000));
        ASSERT_TRUE(response) << row.path << ": " << response.error().text;
        EXPECT_EQ(response->stream_limit_reached, row.reached) << row.path;
        EXPECT_LE(received.bytes.size(), row.most) << row.path;
        if (!row.reached) {
            EXPECT_EQ(received.bytes.size(), 1000u);
        }
    }
}

TEST(HttpStream, AStallEndsTheTransferAndAfterTheFirstBytesItIsNeverRetriedDirectly)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/trickle", { { "body", std::string(200, 'x') }, { "trickle_ms", 300 } } },
        { "/late", { { "body", "x" }, { "delay_ms", 4000 } } } });
    set_resolve_overrides_for_testing({ fmt::format("media.test:{}:127.0.0.1", server.port()) });
    // The fake answers absolute-form requests too, so it is its own proxy.
    env.set("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", server.port()));
    auto pair = *build_http_clients({ .user_agent = {}, .connect_timeout = 1000ms, .timeout = 60'000ms });

    Received received;
    StderrCapture capture;
    capture.start();
    auto started = std::chrono::steady_clock::now();
    auto response = send_with_proxy_fallback(
        pair, streamed_get(fmt::format("http://media.test:{}/trickle", server.port()), received));
    auto log = capture.stop();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Body) << response.error().text;
    EXPECT_EQ(response.error().status, 200);
    EXPECT_FALSE(received.bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(log.find("[net]"), std::string::npos) << log;
    EXPECT_EQ(server.requests().size(), 1u) << "a stall after the first bytes is not repeated";

    // Nothing at all within the stall time: a time-out of the route, which may be tried once more.
    server.reset();
    Received nothing;
    response = pair.direct.send(streamed_get(server.url("/late"), nothing));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().text;
    EXPECT_TRUE(nothing.bytes.empty());
    set_resolve_overrides_for_testing({});
}

TEST(HttpStream, ASinkThatRefusesStopsTheTransfer)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/big", { { "size", 1'000'000 } } } });
    HttpRequest request;
    request.url = server.url("/big");
    std::size_t seen = 0;
    request.stream = BodyStream { .sink = [&](std::string_view bytes, std::optional<std::uint64_t>) {
        seen += bytes.size();
        return false;
    } };
    auto response = make_client(ProxyMode::None).send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Aborted);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 1'000'000u);
}
