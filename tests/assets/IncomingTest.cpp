/*
 * Runs downloads into the asset library from request to result: the stored row and file, the event
 * sent out and the calls made on the download overlay. One fixture hands requests straight to the
 * receiving code and serves bodies from a local fake HTTP server; the other goes through a
 * headless shell's download hook, with the test playing the engine that writes the file and
 * reports. Events collect in a list under a lock, and reading it empties it, so a check sees only
 * what came since the last read. The overlay record keeps growing, so tests look at its end or
 * remember its earlier length.
 */
#include "assets/Incoming.h"
#include "AssetFixture.h"
#include "TinyPng.h"
#include "assets/IncomingNaming.h"
#include "commands_decl/Gates.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "embed/Channel.h"
#include "embed/Overlays.h"
#include "net/Peers.h"
#include "net/PublicHost.h"
#include "platform/HeadlessShell.h"

#include <condition_variable>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Routes are given as JSON, whose strings hold text, so binary bodies travel as hex in "body_hex".
std::string hex(std::string_view bytes)
{
    return hex_lower(bytes);
}

// Requests handed to receive run on the calling thread, so their event is already in the list when
// it returns. Work started by a command or by the shell may finish later and needs
// wait_for_events.
class IncomingDownloads : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        // The sink runs on whichever thread sends the event, hence the lock. Its first argument is
        // ignored, so an event is recorded whatever that holds.
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard lock(m_events_lock);
            m_events.emplace_back(std::string(event), payload);
            m_events_changed.notify_all();
        });
        // The app and the test share one recorder, which is how the tests can read back the calls
        // the app made.
        app.manage<Embed::DownloadOverlays>(overlays);
    }

    void receive(IncomingRequest request, IncomingEnv const& env = {}) { receive_incoming_download(app, request, env); }
    // With the name left empty, the name has to come from the address or the response headers.
    void receive_url(std::string url, std::string name = {}, IncomingEnv const& env = {})
    {
        receive({ IncomingRequest::Url { std::move(url), std::move(name) } }, env);
    }

    std::vector<std::pair<std::string, Json>> taken_events()
    {
        std::lock_guard lock(m_events_lock);
        // The exchange leaves an empty list behind, so a later check cannot count these events
        // again.
        return std::exchange(m_events, {});
    }
    // Waits (bounded) until `count` events have come, then takes them.
    std::vector<std::pair<std::string, Json>> wait_for_events(std::size_t count)
    {
        std::unique_lock lock(m_events_lock);
        // The condition is tested before sleeping, so events that came earlier count too. After
        // the 30 seconds this returns whatever is there, which is why callers check the size
        // before they index.
        m_events_changed.wait_for(lock, 30s, [&] { return m_events.size() >= count; });
        return std::exchange(m_events, {});
    }
    // The one event of a download; its payload.
    Json only_event(std::string_view name)
    {
        auto events = taken_events();
        EXPECT_EQ(events.size(), 1u);
        // A wrong count yields a null payload instead of reading an element that may not exist.
        // The failure is already recorded, and the test goes on.
        if (events.size() != 1)
            return {};
        EXPECT_EQ(events[0].first, name) << events[0].second.dump();
        return events[0].second;
    }

    fs::path cache() { return *incoming_cache_dir(app); }
    std::vector<std::string> cache_files()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(cache()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Event payloads carry neither the path nor the origin, so tests load the stored record to
    // check those.
    AssetRecord asset(std::int64_t id)
    {
        auto connection = raw();
        return *asset_load(connection, id);
    }

    std::shared_ptr<Embed::RecordingDownloadOverlays> overlays = std::make_shared<Embed::RecordingDownloadOverlays>();
    FakeHttp server;

private:
    // Guards m_events, which the sink fills from download threads while the test thread reads it.
    std::mutex m_events_lock;
    std::condition_variable m_events_changed;
    std::vector<std::pair<std::string, Json>> m_events;
};

} // namespace

TEST_F(IncomingDownloads, PngLandsAndTheSameFileAgainIsSkipped)
{
    auto png = tiny_png(0x40);
    server.set_routes({ { "/img/photo.png", { { "body_hex", hex(png) } } } });
    receive_url(server.url("/img/photo.png"));
    auto landed = only_event("asset://landed");
    std::vector<std::string> keys;
    for (auto const& [key, value] : landed.items())
        keys.push_back(key);
    // The keys are compared in the order they were put in, which is not alphabetical. Moving a
    // field in the payload fails this test, as it does the dump comparison further down.
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "kind", "title", "bytes", "thumb" }));
    EXPECT_EQ(landed["kind"], "image");
    EXPECT_EQ(landed["title"], "photo.png");
    EXPECT_EQ(landed["bytes"], png.size());
    EXPECT_TRUE(landed["thumb"].get<std::string>().starts_with("data:image/")) << landed["thumb"];
    auto stored = asset(landed["id"]);
    EXPECT_EQ(read_text(stored.path), png);
    EXPECT_EQ(stored.origin, server.url("/img/photo.png"));
    EXPECT_EQ(fs::path(stored.path).filename(), "photo.png");
    // A small body gives exactly one update, the final one, with received and total both equal to
    // the file's size. The overlay's handle p0 ties the three calls together, and the next
    // download gets p1.
    EXPECT_EQ(overlays->calls(),
        (std::vector<std::string> {
            "begin photo.png -> p0", fmt::format("update p0 {0}/{0}", png.size()), "card p0 ok image photo.png" }));

    // The same bytes arrive under another name. The answer carries the id and title of the row
    // already stored, so "again.png" appears nowhere.
    receive_url(server.url("/img/photo.png"), "again.png");
    auto skipped = only_event("asset://download-skipped");
    EXPECT_EQ(skipped.dump(), Json({ { "title", "photo.png" }, { "kind", "image" }, { "id", landed["id"] } }).dump());
    EXPECT_EQ(overlays->calls().back(), "card p1 dup image photo.png");
    EXPECT_TRUE(cache_files().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset"), 1);
}

// A download an outside page hands over reaches public hosts only, on every hop: the name's addresses are checked
// and pinned, and a redirect's target is judged before anything is sent to it. A service inside the network (the
// second server, on a loopback port the guard does not count as public) is never reached.
TEST_F(IncomingDownloads, PageDownloadsReachPublicHostsOnlyRedirectsIncluded)
{
    // A proxy set in the environment would receive the requests in place of the two local servers,
    // and the checks on names and addresses would prove nothing.
    NoProxyEnv no_proxy;
    FakeHttp inner;
    // The inner server offers a valid picture, so reaching it would show up as a landing and not
    // as some other failure.
    inner.set_routes({ { "/secret.png", { { "body_hex", hex(tiny_png(0x22)) } } } });
    auto png = tiny_png(0x33);
    auto redirect = [](std::string target) {
        return Json { { "status", 302 }, { "headers", { { "Location", std::move(target) } } } };
    };
    auto const public_host = fmt::format("http://files.example.test:{}", server.port());
    server.set_routes({
        { "/ok.png", { { "body_hex", hex(png) } } },
        { "/to-inner", redirect(inner.url("/secret.png")) },
        { "/to-mapped", redirect(fmt::format("http://[::ffff:127.0.0.1]:{}/secret.png", inner.port())) },
        { "/to-short", redirect(fmt::format("http://127.1:{}/secret.png", inner.port())) },
        { "/to-named", redirect(fmt::format("http://inner.example.test:{}/secret.png", inner.port())) },
        { "/to-public", redirect(public_host + "/ok.png") },
    });
    Net::PublicHostTestHook hook;
    hook.resolver.add("files.example.test", std::vector { *Net::IpAddress::parse("127.0.0.1") });
    hook.resolver.add("inner.example.test", std::vector { *Net::IpAddress::parse("192.168.1.20") });
    hook.resolver.add("mapped.example.test", std::vector { *Net::IpAddress::parse("::ffff:127.0.0.1") });
    // The public name resolves to loopback as well, so the port is what lets the outer server
    // through while the inner one stays refused.
    hook.loopback_ports = { static_cast<std::uint16_t>(server.port()) };
    Net::set_public_host_hook_for_testing(std::move(hook));
    // The callback passes the approved request to receive, so the download has run by the time
    // from_page returns and only_event needs no wait.
    auto from_page = [&](std::string url) {
        Embed::embed_start_page_download(app, IncomingRequest { IncomingRequest::Url { std::move(url), "" } },
            std::string("example.test"), [&](App&, IncomingRequest request) { receive(std::move(request)); });
    };

    from_page(public_host + "/ok.png");
    EXPECT_EQ(only_event("asset://landed")["bytes"], png.size());
    for (auto path : { "/to-inner", "/to-mapped", "/to-short", "/to-named" }) {
        from_page(public_host + path);
        EXPECT_EQ(only_event("asset://download-failed"), Json(std::string(Embed::LOCAL_DOWNLOAD_REFUSED))) << path;
    }
    // No redirect here: the first address itself is a name that resolves to mapped loopback, so
    // the first hop is judged like the later ones.
    from_page(fmt::format("http://mapped.example.test:{}/secret.png", inner.port()));
    EXPECT_EQ(only_event("asset://download-failed"), Json(std::string(Embed::LOCAL_DOWNLOAD_REFUSED)));
    // A redirect to a public host is followed.
    from_page(public_host + "/to-public");
    // The redirect ends at the bytes that landed above, so a skip naming ok.png shows it was
    // followed to the end.
    EXPECT_EQ(only_event("asset://download-skipped")["title"], "ok.png");
    // The hook outlives this test's scope, so it is taken out again before other tests resolve
    // names.
    Net::set_public_host_hook_for_testing(std::nullopt);

    // An empty request log shows that the refusals came before a request was sent, not after
    // looking at an answer.
    EXPECT_TRUE(inner.requests().empty()) << inner.requests().dump();
    EXPECT_TRUE(cache_files().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset"), 1);
}

TEST_F(IncomingDownloads, FailuresLeaveNothingBehind)
{
    // The leading blanks and the upper-case doctype make the check look past both. The route also
    // labels this body image/png, so the bytes have to outweigh the header.
    std::string html = "  <!DOCTYPE HTML><html><body>not a picture</body></html>";
    auto png = tiny_png(0x10);
    // The oversized route is 512 * 1024 * 1024 + 1 bytes long. The cut one promises 200,000 bytes
    // and closes after 100,000. It starts with a real PNG, so its first bytes look right and only
    // the missing rest makes it fail.
    server.set_routes({
        { "/missing.png", { { "status", 404 }, { "body", "no" } } },
        { "/empty.png", { { "body", "" } } },
        { "/page.png", { { "body", html }, { "headers", { { "Content-Type", "image/png" } } } } },
        { "/huge.bin", { { "generated", 536'870'913 } } },
        { "/cut.png", { { "generated", 200'000 }, { "prefix_hex", hex(png) }, { "cut_after", 100'000 } } },
        { "/to-ftp.png", { { "status", 302 }, { "headers", { { "Location", "ftp://127.0.0.1/x.png" } } } } },
    });
    struct Case {
        std::string url;
        std::string message;
        // Whether a file was created (so the stream's final progress update was given).
        bool streamed;
    };
    // Messages are compared as prefixes: those ending in a colon are followed by detail text that
    // this test leaves open. The oversized file counts as not streamed because its announced
    // length is enough to refuse it before a file is made.
    std::vector<Case> cases {
        { server.url("/missing.png"), "下载失败：对方返回 404", false },
        { server.url("/empty.png"), "下载失败：对方返回了空内容", true },
        { server.url("/page.png"), "这个地址给的是一个网页，不是文件，没有存入素材库", true },
        { server.url("/huge.bin"), "这个文件有 536870913 字节，超过上限，没有下载", false },
        { "ftp://127.0.0.1/x.png", "只支持 http / https 的下载地址", false },
        { "http://exa mple.com/x.png", "下载地址无效：", false },
        { fmt::format("http://127.0.0.1:{}/x.png", closed_port()), "下载失败：", false },
        { server.url("/to-ftp.png"), "下载失败：", false },
        { server.url("/cut.png"), "下载中断：", true },
    };
    // A clock that never moves: the only progress update is the final one of a stream that began.
    IncomingEnv frozen;
    frozen.now = [] { return std::chrono::steady_clock::time_point {}; };
    for (auto const& c : cases) {
        // The overlay record is not emptied between cases, so its length now marks where this
        // case's calls begin.
        auto before = overlays->calls().size();
        receive_url(c.url, {}, frozen);
        auto failed = only_event("asset://download-failed");
        // Reading the payload as a string would throw on any other type, so the type is asserted
        // first.
        ASSERT_TRUE(failed.is_string()) << c.url;
        EXPECT_TRUE(failed.get<std::string>().starts_with(c.message)) << c.url << " -> " << failed;
        auto calls = overlays->calls();
        std::vector<std::string> made(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
        ASSERT_GE(made.size(), 2u) << c.url;
        EXPECT_TRUE(made.front().starts_with("begin ")) << c.url;
        EXPECT_TRUE(made.back().starts_with("end ")) << c.url;
        // Three calls are begin, the final update and end; two are begin and end alone. An address
        // refused outright still opens and closes its overlay entry.
        EXPECT_EQ(made.size(), c.streamed ? 3u : 2u) << c.url << ": " << fmt::format("{}", made);
        EXPECT_TRUE(cache_files().empty()) << c.url << ": " << fmt::format("{}", cache_files());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset"), 0);
}

TEST_F(IncomingDownloads, NamesComeFromTheAddressTheTypeAndTheHeaders)
{
    // Served as text/plain from an address without an extension, so only the content itself can
    // show that this is an SVG.
    std::string svg
        = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";
    server.set_routes({
        { "/draw", { { "body", svg }, { "headers", { { "Content-Type", "text/plain" } } } } },
        { "/get",
            { { "body_hex", hex(tiny_png(1)) },
                { "headers", { { "Content-Disposition", "attachment; filename*=UTF-8''%E4%B8%AD.png" } } } } },
        { "/file",
            { { "body_hex", hex(tiny_png(2)) },
                { "headers",
                    { { "Content-Type", "image/png" },
                        { "Content-Disposition", "attachment; filename=\"semi;colon.gif\"" } } } } },
        { "/keep.png",
            { { "body_hex", hex(tiny_png(3)) },
                { "headers",
                    { { "Content-Type", "image/gif" },
                        { "Content-Disposition", "attachment; filename=other.gif" } } } } },
        { "/d/",
            { { "body_hex", hex(tiny_png(4)) },
                { "headers", { { "Content-Disposition", "attachment; filename=\"holiday.bin\"" } } } } },
    });
    struct Case {
        std::string path;
        std::string kind;
        std::string file_name;
        std::string title;
    };
    // The address wins when its last part has an extension: /keep.png ignores both the gif type
    // and the name other.gif. Otherwise the header's name is used, as with /get, where %E4%B8%AD
    // decodes to 中. With neither, the last part of the address serves and the sniffed type adds
    // the extension, so /draw becomes draw.svg. Of these titles, only the one taken from the
    // address with its extension keeps it.
    std::vector<Case> const cases {
        { "/draw", "svg", "draw.svg", "draw" },
        { "/get", "image", "中.png", "中" },
        { "/file", "image", "semi.png", "semi" },
        { "/keep.png", "image", "keep.png", "keep.png" },
        // "holiday.bin" gives no kind: the sniffed type replaces its extension.
        { "/d/", "image", "holiday.png", "holiday" },
    };
    for (auto const& c : cases) {
        receive_url(server.url(c.path));
        auto landed = only_event("asset://landed");
        // A failed download has a string as its payload, and looking up a key in that would throw,
        // so the test stops here with the path named.
        ASSERT_TRUE(landed.is_object()) << c.path;
        EXPECT_EQ(landed["kind"], c.kind) << c.path;
        EXPECT_EQ(fs::path(asset(landed["id"]).path).filename().string(), c.file_name) << c.path;
        EXPECT_EQ(landed["title"], c.title) << c.path;
    }
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(IncomingDownloads, LargestBodyLandsAndOneByteMoreFails)
{
    // Streamed from a generated body: neither side ever holds it whole.
    server.set_routes({
        { "/big.bin", { { "generated", INCOMING_URL_LIMIT } } },
        { "/bigger.bin", { { "generated", INCOMING_URL_LIMIT + 1 }, { "no_length", true } } },
    });
    std::uint64_t landed_bytes = 0;
    IncomingEnv env;
    // Stands in for the landing, so the huge file is measured and not taken into the library. The
    // landing normally clears the cache file, so this has to discard it itself.
    env.land = [&](App&, fs::path const& path, std::string const&, std::string const&, std::string const&) {
        landed_bytes = fs::file_size(path);
        incoming_discard(path);
        return true;
    };
    receive_url(server.url("/big.bin"), {}, env);
    // The event of a finished download comes from the landing, which was replaced, so silence here
    // means that the download itself did not fail.
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(landed_bytes, INCOMING_URL_LIMIT);

    // This route sends no length, so the limit can only be noticed by counting the bytes as they
    // arrive.
    receive_url(server.url("/bigger.bin"), {}, env);
    EXPECT_EQ(only_event("asset://download-failed"), "这个文件超过 512 MB 上限，没有下载");
    EXPECT_TRUE(cache_files().empty());
    auto calls = overlays->calls();
    // The unknown total is reported as 0.
    EXPECT_EQ(calls[calls.size() - 2], fmt::format("update p1 {}/0", INCOMING_URL_LIMIT + 1));
}

TEST_F(IncomingDownloads, ProgressAtMostEveryIntervalPlusTheFinalOne)
{
    // The body is 40 * 4096 = 163,840 bytes, sent with short pauses so that it reaches the client
    // in many pieces. How many is up to the network, so the test counts looks at the clock and
    // does not rely on 40.
    server.set_routes({ { "/slow.bin", { { "generated", 40 * 4096 }, { "chunk", 4096 }, { "chunk_ms", 2 } } } });
    // Each look at the clock moves it 50 ms on: an update falls due at every third chunk.
    auto clock = std::chrono::steady_clock::time_point {};
    int looks = 0;
    IncomingEnv env;
    env.now = [&] {
        ++looks;
        clock += 50ms;
        return clock;
    };
    env.land = [](App&, fs::path const& path, std::string const&, std::string const&, std::string const&) {
        incoming_discard(path);
        return true;
    };
    receive_url(server.url("/slow.bin"), {}, env);
    std::vector<std::uint64_t> received;
    for (auto const& call : overlays->calls()) {
        // The prefix is ten characters long, so the text from position 10 starts with the received
        // count, and the number parser stops at the slash.
        if (call.starts_with("update p0 "))
            received.push_back(std::stoull(call.substr(10)));
    }
    // The first look starts the interval; every later one is a written chunk.
    auto chunks = looks - 1;
    ASSERT_GE(chunks, 1);
    // With 40 chunks that is 40 / 3 = 13 updates that fell due, plus the final one, 14 in all. The
    // final one is given even when the last chunk had just caused an update.
    EXPECT_EQ(received.size(), static_cast<std::size_t>(chunks / 3 + 1));
    // Equal neighbours are allowed, since the final update can repeat the count of the one before
    // it.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(received.back(), 40u * 4096);
}

TEST_F(IncomingDownloads, ADeadProxyCostsOneLineAndTheDirectRetry)
{
    auto png = tiny_png(0x22);
    server.set_routes({ { "/p.png", { { "body_hex", hex(png) } } } });
    // The made-up name is pinned to the local server, so the direct retry reaches it without any
    // name lookup. The entry has the form host:port:address.
    Net::set_resolve_overrides_for_testing({ fmt::format("files.example.test:{}:127.0.0.1", server.port()) });
    // Nothing listens on the closed port, so connecting to the proxy fails and the retry has to
    // take over.
    ScopedEnv proxy("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()));
    // Both spellings are cleared, because an exemption covering this name would skip the proxy and
    // the retry would never be exercised.
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    StderrCapture errors;
    errors.start();
    receive_url(fmt::format("http://files.example.test:{}/p.png", server.port()));
    auto lines = errors.stop();
    // The pin is process-wide state for testing and is removed before the checks, so a failed
    // check cannot leave it in place.
    Net::set_resolve_overrides_for_testing({});
    EXPECT_EQ(only_event("asset://landed")["bytes"], png.size());
    // One newline means one log line: the fallback is reported once, and the success after it adds
    // nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_TRUE(lines.starts_with("[net] ")) << lines;
}

TEST_F(IncomingDownloads, SixteenDownloadsOfOneNameAllLandWhole)
{
    Json routes = Json::object();
    std::vector<std::string> bodies;
    for (int i = 0; i < 16; ++i) {
        // Each body differs in its picture, its filler letter and its length: i = 15 gives
        // tiny_png(135) and 50,015 times 'p'. A file mixed from two downloads would therefore
        // match none of them.
        bodies.push_back(tiny_png(static_cast<std::uint8_t>(i * 9)) + std::string(50'000 + i, char('a' + i)));
        // The query only tells the routes apart. The file name is photo.png for all sixteen, so
        // they compete for the same name in the cache and in the library.
        routes[fmt::format("/same/photo.png?i={}", i)] = { { "body_hex", hex(bodies.back()) } };
    }
    server.set_routes(routes);
    std::vector<std::thread> downloads;
    for (int i = 0; i < 16; ++i)
        downloads.emplace_back([this, i] { receive_url(server.url(fmt::format("/same/photo.png?i={}", i))); });
    // Joining first means that all events have been recorded, so they can be taken without
    // waiting.
    for (auto& download : downloads)
        download.join();
    auto events = taken_events();
    ASSERT_EQ(events.size(), 16u);
    std::set<std::string> contents;
    for (auto const& [name, payload] : events) {
        ASSERT_EQ(name, "asset://landed") << payload;
        contents.insert(read_text(asset(payload["id"]).path));
    }
    // The sixteen bodies are all different, so equal sets mean that no download overwrote or lost
    // another's file.
    EXPECT_EQ(contents, std::set<std::string>(bodies.begin(), bodies.end()));
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(IncomingDownloads, PageDataInBothAlphabetsWithinItsLimit)
{
    // Bytes whose encodings differ between the two alphabets ("-_" against "+/").
    auto png = tiny_png(0x7E) + std::string("\xFB\xFF\xBF\xFE", 4);
    auto standard = base64_encode(png);
    // The decoder takes no padding, as the refusals below show, so the '=' signs are removed.
    while (standard.ends_with('='))
        standard.pop_back();
    auto url_safe = base64url_encode_unpadded(png);
    // How the added bytes fall into six-bit groups depends on the picture's length, so the test
    // first makes sure that the two encodings really differ.
    ASSERT_NE(standard, url_safe);

    receive({ IncomingRequest::Data { url_safe, "", "My Photo" } });
    auto landed = only_event("asset://landed");
    EXPECT_EQ(landed["title"], "My Photo.png");
    EXPECT_EQ(landed["kind"], "image");
    EXPECT_EQ(read_text(asset(landed["id"]).path), png);
    // A skip with the same id shows that the standard alphabet decoded to the same bytes, even
    // though no name was given this time.
    receive({ IncomingRequest::Data { standard, "", "" } });
    EXPECT_EQ(only_event("asset://download-skipped")["id"], landed["id"]);

    // Without a type in the bytes the page's media type gives the extension.
    receive({ IncomingRequest::Data { base64url_encode_unpadded("plain words"), "font/woff2", "x.data" } });
    // The new extension goes behind the page's own name, which keeps its ".data".
    EXPECT_EQ(only_event("asset://landed")["title"], "x.data.woff2");

    // The data is exactly as long as the limit allows. It starts with the signature of an OpenType
    // font, because neither the name nor the empty media type could tell what it is.
    std::string at_limit(INCOMING_DATA_LIMIT, '\0');
    at_limit.replace(0, 4, "OTTO");
    receive({ IncomingRequest::Data { base64url_encode_unpadded(at_limit), "", "big" } });
    EXPECT_EQ(only_event("asset://landed")["bytes"], INCOMING_DATA_LIMIT);

    struct Refusal {
        std::string data;
        std::string message;
    };
    // The first entry is one byte over the limit. "ab" encodes to "YWI=", whose padding sits at
    // index 3, hence the position in the message. A dollar sign belongs to neither alphabet.
    std::vector<Refusal> refusals {
        { base64url_encode_unpadded(at_limit + "x"), "页面里这段数据有 3 MB，超过上限，没有存入素材库" },
        { base64_encode("ab"), "页面传来的一段数据解不开：base64: invalid character at 3" },
        { "ab$d", "页面传来的一段数据解不开：" },
        { "", "页面传来的数据是空的" },
    };
    for (auto const& refusal : refusals) {
        receive({ IncomingRequest::Data { refusal.data, "image/png", "x" } });
        auto failed = only_event("asset://download-failed");
        EXPECT_TRUE(failed.get<std::string>().starts_with(refusal.message)) << failed;
    }
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(IncomingDownloads, PageFailureAndTheGuestScope)
{
    // The page's own failure text is passed on unchanged as the event's payload.
    receive({ IncomingRequest::Fail { "页面说：不给下载" } });
    EXPECT_EQ(only_event("asset://download-failed"), "页面说：不给下载");

    server.set_routes({ { "/p.png", { { "body_hex", hex(tiny_png(5)) } } } });
    set_active_account_id(std::nullopt);
    receive_url(server.url("/p.png"));
    EXPECT_EQ(only_event("asset://download-failed"), NOT_SIGNED_IN);
    // The account is checked before any network use, so a signed-out download does not even
    // contact the server.
    EXPECT_TRUE(server.requests().empty());
    receive({ IncomingRequest::Data { base64url_encode_unpadded(tiny_png(6)), "", "" } });
    EXPECT_EQ(only_event("asset://download-failed"), NOT_SIGNED_IN);

    // A file already in the cache (a web view's) is refused at the landing: no row, no file kept, the fail card.
    auto file = cache() / "late.png";
    write_text(file, tiny_png(7));
    // The call answers true even though the asset is refused, so its result cannot be read as
    // "stored". The event and the card carry the outcome.
    EXPECT_TRUE(land_incoming_asset(app, file, "late", "", "p9"));
    EXPECT_EQ(only_event("asset://download-failed"), NOT_SIGNED_IN);
    // The card is addressed by the handle passed in, p9, for which this test made no begin call.
    EXPECT_EQ(overlays->calls().back(), "card p9 fail other late");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset"), 0);
}

TEST_F(IncomingDownloads, FetchUrlCommandChecksTheAddressAndAnswersAtOnce)
{
    server.set_routes({ { "/c.png", { { "body_hex", hex(tiny_png(8)) } } } });
    for (auto refused : { "HTTPS://x.test/a.png", "ftp://x.test/a.png", "x.test/a.png", "" })
        EXPECT_EQ(refusal("asset_fetch_url", { { "url", refused } }),
            "只支持 http / https 链接；图片地址请右键「拷贝图片地址」后再粘进来")
            << refused;
    // Blanks and line breaks around a pasted address are trimmed. The null answer says only that
    // the download was started; its result comes later as an event.
    EXPECT_EQ(call("asset_fetch_url", { { "url", "  " + server.url("/c.png") + "\n" } }), Json());
    auto events = wait_for_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "asset://landed");
    EXPECT_EQ(events[0].second["title"], "c.png");

    set_active_account_id(std::nullopt);
    // Signed out, the command itself refuses, so the caller gets the error directly and not
    // through an event.
    EXPECT_EQ(refusal("asset_fetch_url", { { "url", server.url("/c.png") } }), NOT_SIGNED_IN);
}

namespace {

class WebViewDownloads : public IncomingDownloads {
protected:
    void SetUp() override
    {
        IncomingDownloads::SetUp();
        // The app keeps a plain pointer to a member of this fixture, so TearDown has to clear it.
        app.set_shell(&shell);
        Platform::WindowDefinition main_window;
        main_window.label = "main";
        ASSERT_TRUE(shell.create_window(main_window));
        // The order matters: the child view names the window it belongs to, and the hook names the
        // view.
        ASSERT_TRUE(shell.create_child_view("main", { "site-1", "https://example.test/" }));
        shell.set_download_hook(
            "site-1", [this](Platform::WebDownloadRequest const& request) { return embed_on_download(app, request); });
    }
    void TearDown() override
    {
        // The shell is destroyed before the members of the base fixture, so the app must let go of
        // it before the base is torn down.
        app.set_shell(nullptr);
        IncomingDownloads::TearDown();
    }

    // The engine's side of a download that was let through: the bytes written where it was told, then its report.
    void engine_finishes(Platform::WebDownloadAcceptance const& acceptance, std::optional<std::string> bytes)
    {
        // No bytes means that the engine gave up: nothing is written, and the report below says
        // false.
        if (bytes)
            write_text(acceptance.destination, *bytes);
        // The report is delivered on the shell's main thread, as a web view would do it.
        shell.run_on_main([&] { acceptance.finished(bytes.has_value(), acceptance.destination); });
    }

    Platform::HeadlessShell shell;
};

} // namespace

TEST_F(WebViewDownloads, TwoDownloadsOfOneAddressLandTheirOwnFiles)
{
    std::string url = "https://example.test/files/download";
    auto first = shell.request_download("site-1", { url, "a.png" });
    auto second = shell.request_download("site-1", { url, "a.png" });
    ASSERT_TRUE(first && second);
    // The name comes from the last part of the address, not from the suggested "a.png". Both
    // downloads want "download", so the second one is numbered.
    EXPECT_EQ(first->destination, cache() / "download");
    EXPECT_EQ(second->destination, cache() / "download (2)");
    // The empty file already exists before the engine writes. It holds the name, which is how the
    // second request could tell that it was taken.
    EXPECT_EQ(fs::file_size(first->destination), 0u);

    auto one = tiny_png(0x31);
    auto two = tiny_png(0x32);
    // The second finishes first: each report lands its own file.
    engine_finishes(*second, two);
    engine_finishes(*first, one);
    auto events = wait_for_events(2);
    ASSERT_EQ(events.size(), 2u);
    std::set<std::string> contents;
    for (auto const& [name, payload] : events) {
        ASSERT_EQ(name, "asset://landed") << payload;
        auto stored = asset(payload["id"]);
        EXPECT_EQ(stored.origin, url);
        // The cache names had no extension, so the stored file got its one on the way into the
        // library.
        EXPECT_EQ(fs::path(stored.path).extension(), ".png");
        contents.insert(read_text(stored.path));
    }
    EXPECT_EQ(contents, (std::set<std::string> { one, two }));
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(WebViewDownloads, UnfinishedOrMisplacedDownloadsFailAndTheGuestIsRefused)
{
    auto broken = shell.request_download("site-1", { "https://example.test/a.zip", "" });
    ASSERT_TRUE(broken);
    engine_finishes(*broken, std::nullopt);
    EXPECT_EQ(only_event("asset://download-failed"), "下载没有完成，这次没有存入素材库");
    // An unfinished download just ends its overlay entry; no card is shown for it.
    EXPECT_EQ(overlays->calls().back(), "end p0");

    // A file the engine says it wrote elsewhere is never taken.
    auto elsewhere = shell.request_download("site-1", { "https://example.test/b.png", "" });
    ASSERT_TRUE(elsewhere);
    auto outside = home.home() / "b.png";
    write_text(outside, tiny_png(1));
    // The engine reports success but names a file outside the cache. That file stays untouched,
    // and the empty one reserved in the cache is removed.
    shell.run_on_main([&] { elsewhere->finished(true, outside); });
    EXPECT_EQ(only_event("asset://download-failed"), "下载的文件找不到了，这次没有存入素材库");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(cache_files().empty());

    set_active_account_id(std::nullopt);
    // The refusal comes before a destination is given out, so nothing is reserved in the cache.
    EXPECT_FALSE(shell.request_download("site-1", { "https://example.test/c.png", "" }));
    EXPECT_EQ(only_event("asset://download-failed"), NOT_SIGNED_IN);
    EXPECT_TRUE(cache_files().empty());
}

// What a crash left in the cache folder (a download cut short, a landing that never finished) is gone after the next
// start; a download this process is running keeps its file.
TEST_F(IncomingDownloads, TheNextStartRemovesWhatACrashLeftInTheCache)
{
    auto left = cache() / "photo.png";
    write_text(left, "half a download");
    // The sweep goes by age, so the leftover is dated back an hour. This has to come after the
    // write, which would set the time to now. The second file keeps its fresh time and therefore
    // survives.
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto running = cache() / "running.png";
    write_text(running, "being written now");
    sweep_incoming_leftovers(cache());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(read_text(running), "being written now");
}
