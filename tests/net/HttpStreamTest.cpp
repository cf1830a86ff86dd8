// Streamed bodies: the head and the pieces handed to a sink as they arrive, the announced length, the sink's own
// limit, the stall limit in place of the overall time-out and what a failure after the first bytes means for the
// route fallback.
#include "net/HttpClientPair.h"
#include "net/Peers.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Net;
using namespace Quill::Testing;
using namespace std::chrono_literals;

namespace {

// What a sink saw. Its own limit refuses a body announced longer in on_head and stops one that goes on past it
// before the piece that would cross it.
struct Received {
    std::uint64_t limit { std::numeric_limits<std::uint64_t>::max() };
    int heads { 0 };
    std::uint16_t status { 0 };
    std::optional<std::uint64_t> length {};
    std::string bytes {};
    int chunks { 0 };
    bool chunk_before_head { false };
    std::size_t largest_chunk { 0 };
    bool over_limit { false };
};

HttpBodySink sink_into(Received& received)
{
    return HttpBodySink {
        .on_head =
            [&received](HttpResponse const& head, std::optional<std::uint64_t> length) {
                ++received.heads;
                received.status = head.status;
                received.length = length;
                if (length && *length > received.limit) {
                    received.over_limit = true;
                    return false;
                }
                return true;
            },
        .on_chunk =
            [&received](std::string_view chunk) {
                received.chunk_before_head |= received.heads == 0;
                received.largest_chunk = std::max(received.largest_chunk, chunk.size());
                if (chunk.size() > received.limit - received.bytes.size()) {
                    received.over_limit = true;
                    return false;
                }
                received.bytes.append(chunk);
                ++received.chunks;
                return true;
            },
    };
}

HttpRequest get(std::string url, std::optional<HttpStall> stall = std::nullopt)
{
    HttpRequest request(BodyLimit { 64 << 20 });
    request.url = std::move(url);
    request.stall = stall;
    return request;
}

constexpr HttpStall SHORT_STALL { .bytes_per_second = 1024, .time = 1s, .ceiling = std::nullopt };

} // namespace

TEST(HttpStream, HeadAndBodyGoToTheSinkWithTheLengthOfWhatArrives)
{
    NoProxyEnv env;
    FakeHttp server(Json {
        { "/plain", { { "size", 300'000 } } },
        { "/coded", { { "size", 1000 }, { "headers", { { "Content-Encoding", "gzip" } } } } },
        { "/unsized", { { "endless", true } } },
        { "/missing", { { "status", 404 }, { "body", "nope" } } },
        { "/empty", { { "body", "" } } },
    });
    // The client would ask for a content coding for a whole body (decompress is on by default).
    auto client = make_client(ProxyMode::None);
    struct Case {
        std::string path;
        std::uint16_t status;
        std::string bytes;
        std::optional<std::uint64_t> length;
    };
    for (auto const& row : {
             Case { "/plain", 200, std::string(300'000, 'x'), 300'000 },
             // Bytes of a content coding are handed on as sent, but their count is not the body's own length.
             Case { "/coded", 200, std::string(1000, 'x'), std::nullopt },
             // The sink decides about another status: this one takes its body.
             Case { "/missing", 404, "nope", 4 },
             // Without body bytes the head still comes, once.
             Case { "/empty", 200, "", 0 },
         }) {
        SCOPED_TRACE(row.path);
        Received received;
        auto response = client.send_streamed(get(server.url(row.path)), sink_into(received));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status, row.status);
        EXPECT_TRUE(response->body.empty());
        EXPECT_FALSE(response->stopped_by_sink);
        EXPECT_EQ(received.heads, 1);
        EXPECT_EQ(received.status, row.status);
        EXPECT_EQ(received.length, row.length);
        EXPECT_FALSE(received.chunk_before_head);
        EXPECT_LE(received.largest_chunk, STREAMED_READ_SIZE);
        EXPECT_EQ(received.bytes, row.bytes);
    }
    EXPECT_GT(server.requests().size(), 0u);
    for (auto const& request : server.requests())
        EXPECT_FALSE(header_value(request, "accept-encoding")) << "a streamed body comes as it was sent";
    // A whole body is still asked for with a coding.
    server.reset();
    ASSERT_TRUE(client.send(get(server.url("/plain"))));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(header_value(server.requests()[0], "accept-encoding"));

    // Without a declared length the head carries none.
    Received received { .limit = 200'000 };
    auto response = client.send_streamed(get(server.url("/unsized")), sink_into(received));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(response->stopped_by_sink);
    EXPECT_TRUE(received.over_limit);
    EXPECT_FALSE(received.length);
    EXPECT_LE(received.bytes.size(), 200'000u);
}

TEST(HttpStream, TheSinkRefusesADeclaredBodyBeforeItsFirstByteAndStopsAnUndeclaredOne)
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
        SCOPED_TRACE(row.path);
        Received received { .limit = 1000 };
        auto response = client.send_streamed(get(server.url(row.path)), sink_into(received));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(received.over_limit, row.reached);
        EXPECT_EQ(response->stopped_by_sink, row.reached);
        EXPECT_LE(received.bytes.size(), row.most);
        if (row.most == 0) {
            EXPECT_EQ(received.chunks, 0) << "no piece after a refused head";
        }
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
    auto response = send_streamed_with_proxy_fallback(
        pair, get(fmt::format("http://media.test:{}/trickle", server.port()), SHORT_STALL), sink_into(received));
    auto log = capture.stop();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().text;
    EXPECT_TRUE(response.error().after_response_bytes);
    EXPECT_EQ(received.status, 200);
    EXPECT_FALSE(received.bytes.empty());
    EXPECT_EQ(log.find("[net]"), std::string::npos) << log;
    EXPECT_EQ(server.requests().size(), 1u) << "a stall after the first bytes is not repeated";

    // Nothing at all within the stall time: a time-out of the route before any response, which may be tried once
    // more.
    server.reset();
    Received nothing;
    response = pair.direct.send_streamed(get(server.url("/late"), SHORT_STALL), sink_into(nothing));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().text;
    EXPECT_FALSE(response.error().after_response_bytes);
    EXPECT_EQ(nothing.heads, 0);
    EXPECT_TRUE(nothing.bytes.empty());
    set_resolve_overrides_for_testing({});
}

TEST(HttpStream, ATransferThatKeepsMovingOutlivesTheOverallTimeOutOnlyUnderAStallLimit)
{
    NoProxyEnv env;
    // About 1.2 s of steady pieces, three times the client's overall time-out.
    FakeHttp server(Json { { "/slow", { { "generated", 4096 }, { "chunk", 512 }, { "chunk_ms", 150 } } } });
    auto client = make_client(ProxyMode::None, 400ms);
    constexpr HttpStall SLOW_IS_FINE { .bytes_per_second = 1, .time = 1s, .ceiling = std::nullopt };

    Received cut;
    auto response = client.send_streamed(get(server.url("/slow")), sink_into(cut));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout) << response.error().text;
    EXPECT_LT(cut.bytes.size(), 4096u);

    Received whole;
    response = client.send_streamed(get(server.url("/slow"), SLOW_IS_FINE), sink_into(whole));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(whole.bytes, std::string(4096, 'x'));

    // The stall limit belongs to the request, not to streaming, and it replaces the request's own time-out too.
    auto request = get(server.url("/slow"), SLOW_IS_FINE);
    request.timeout = 200ms;
    response = client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, std::string(4096, 'x'));
}

TEST(HttpStream, ASinkThatRefusesStopsTheTransfer)
{
    NoProxyEnv env;
    FakeHttp server(Json { { "/big", { { "size", 1'000'000 } } } });
    std::size_t seen = 0;
    HttpBodySink sink { .on_head = {}, .on_chunk = [&](std::string_view chunk) {
                           seen += chunk.size();
                           return false;
                       } };
    auto response = make_client(ProxyMode::None).send_streamed(get(server.url("/big")), sink);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(response->stopped_by_sink);
    EXPECT_EQ(response->status, 200);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 1'000'000u);
}
