// Parsing a large feed: 500 items in about 5 MB, against libxml2's SAX parser reading the same bytes in the same
// run. The SAX handlers only count, so the comparison shows the cost of our reader plus the feed logic.
#include "common/Xml.h"
#include "feed/FeedFetch.h"
#include "feed/FeedParse.h"
#include "net/PublicHost.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <libxml/parser.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace Quill;

namespace {

std::string const& five_megabyte_feed()
{
    static std::string const document = [] {
        std::string paragraph = "&lt;p&gt;Quillstrand keeps the day&amp;apos;s work in one window: plans, notes, "
                                "mail &amp;amp; feeds. &lt;a href=&quot;https://example.com/x?a=1&amp;amp;b=2&quot;"
                                "&gt;More&lt;/a&gt;&lt;/p&gt;\n";
        std::string cdata = "<p>Long-form body with <b>markup</b>, 中文内容 and a list:</p><ul><li>one</li>"
                            "<li>two</li></ul>\n";
        std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
                          "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
                          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n<title>Bench</title>\n"
                          "<link>https://example.com/</link>\n";
        for (int i = 0; i < 500; ++i) {
            out += "<item>\n<title>Entry number " + std::to_string(i) + " &amp; friends</title>\n";
            out += "<link>https://example.com/posts/" + std::to_string(i) + "/</link>\n";
            out += "<guid isPermaLink=\"false\">tag:example.com,2024:" + std::to_string(i) + "</guid>\n";
            out += "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>\n<dc:creator>Ann</dc:creator>\n";
            out += "<category>news</category><category domain=\"x\">tech</category>\n<description>";
            for (int p = 0; p < 28; ++p)
                out += paragraph;
            out += "</description>\n<content:encoded><![CDATA[";
            for (int p = 0; p < 44; ++p)
                out += cdata;
            out += "]]></content:encoded>\n</item>\n";
        }
        out += "</channel>\n</rss>\n";
        return out;
    }();
    return document;
}

// One item whose description is `size` bytes of "a&amp;": a text run and a reference every six bytes, the shape
// that made a reader which looked for "<" through the rest of the input before looking for "&" quadratic.
std::string const& reference_dense_feed(std::size_t size)
{
    static std::map<std::size_t, std::string> documents;
    auto& out = documents[size];
    if (out.empty()) {
        out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel><title>Dense</title>"
              "<item><title>One</title><description>";
        std::string_view const unit = "a&amp;";
        for (std::size_t written = 0; written < size; written += unit.size())
            out += unit;
        out += "</description></item></channel></rss>\n";
    }
    return out;
}

std::size_t dense_size(benchmark::State const& state)
{
    // The argument is in kilobytes: 256, 1024 and 5120 stand for 0.25, 1 and 5 MB.
    return static_cast<std::size_t>(state.range(0)) * 1024;
}

struct SaxCounts {
    std::size_t elements { 0 };
    std::size_t characters { 0 };
};

void sax_start(
    void* context, xmlChar const*, xmlChar const*, xmlChar const*, int, xmlChar const**, int, int, xmlChar const**)
{
    ++static_cast<SaxCounts*>(context)->elements;
}

void sax_end(void*, xmlChar const*, xmlChar const*, xmlChar const*) { }

void sax_characters(void* context, xmlChar const*, int length)
{
    static_cast<SaxCounts*>(context)->characters += static_cast<std::size_t>(length);
}

} // namespace

static void BM_ParseFeed5MB(benchmark::State& state)
{
    auto const& bytes = five_megabyte_feed();
    for (auto _ : state) {
        auto feed = parse_feed(bytes);
        if (!feed || feed->entries.size() != 500)
            state.SkipWithError("the feed did not parse");
        benchmark::DoNotOptimize(feed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ParseFeed5MB)->Unit(benchmark::kMillisecond);

static void BM_XmlReaderEvents5MB(benchmark::State& state)
{
    auto const& bytes = five_megabyte_feed();
    for (auto _ : state) {
        XmlReader reader(bytes);
        std::size_t events = 0;
        while (true) {
            auto event = reader.next();
            if (!event || event->kind == XmlEventKind::EndOfInput)
                break;
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XmlReaderEvents5MB)->Unit(benchmark::kMillisecond);

static void run_libxml2_sax(benchmark::State& state, std::string const& bytes)
{
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = sax_start;
    handler.endElementNs = sax_end;
    handler.characters = sax_characters;
    handler.cdataBlock = sax_characters;
    for (auto _ : state) {
        SaxCounts counts;
        auto* context = xmlCreatePushParserCtxt(&handler, &counts, nullptr, 0, nullptr);
        xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_HUGE);
        xmlParseChunk(context, bytes.data(), static_cast<int>(bytes.size()), 1);
        if (!context->wellFormed)
            state.SkipWithError("libxml2 refused the feed");
        xmlFreeParserCtxt(context);
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

static void BM_Libxml2Sax5MB(benchmark::State& state)
{
    run_libxml2_sax(state, five_megabyte_feed());
}
BENCHMARK(BM_Libxml2Sax5MB)->Unit(benchmark::kMillisecond);

// Time per byte must stay flat from 0.25 to 5 MB; the libxml2 runs over the same documents give the ratio.
static void BM_ParseFeedReferenceDense(benchmark::State& state)
{
    auto const& bytes = reference_dense_feed(dense_size(state));
    for (auto _ : state) {
        auto feed = parse_feed(bytes);
        if (!feed || feed->entries.size() != 1)
            state.SkipWithError("the feed did not parse");
        benchmark::DoNotOptimize(feed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetComplexityN(static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseFeedReferenceDense)->Arg(256)->Arg(1024)->Arg(5120)->Unit(benchmark::kMillisecond)->Complexity();

static void BM_Libxml2SaxReferenceDense(benchmark::State& state)
{
    run_libxml2_sax(state, reference_dense_feed(dense_size(state)));
    state.SetComplexityN(static_cast<std::int64_t>(reference_dense_feed(dense_size(state)).size()));
}
BENCHMARK(BM_Libxml2SaxReferenceDense)->Arg(256)->Arg(1024)->Arg(5120)->Unit(benchmark::kMillisecond)->Complexity();

// The conditional GET of a feed answered 304 by a loopback server, against a bare libcurl GET of the same URL on a
// fresh connection in the same run: what the guard, the two route clients and the validators cost on top of the
// request itself. Both connect anew each time, as feed fetching does (no connection is reused between calls).
namespace {

class NotModifiedServer {
public:
    NotModifiedServer()
    {
        m_server.Get("/feed.xml", [](httplib::Request const& request, httplib::Response& response) {
            if (request.get_header_value("If-None-Match") == "\"v1\"") {
                response.status = 304;
                return;
            }
            response.set_content("<rss/>", "application/rss+xml");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The server stands in for a public feed host: its name resolves to it and its loopback port is allowed.
        Net::PublicHostTestHook hook;
        hook.loopback_ports = { static_cast<std::uint16_t>(m_port) };
        hook.resolver.add("feeds.test", std::vector { *Net::IpAddress::parse("127.0.0.1") });
        Net::set_public_host_hook_for_testing(std::move(hook));
    }
    ~NotModifiedServer()
    {
        Net::set_public_host_hook_for_testing(std::nullopt);
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
};

NotModifiedServer& not_modified_server()
{
    static NotModifiedServer server;
    return server;
}

} // namespace

static void BM_FeedFetchNotModified(benchmark::State& state)
{
    auto url = fmt::format("http://feeds.test:{}/feed.xml", not_modified_server().port());
    for (auto _ : state) {
        auto fetched = feed_fetch(url, std::string("\"v1\""), std::nullopt, std::chrono::seconds(10));
        if (!fetched || !fetched->not_modified) {
            state.SkipWithError("the feed was not answered 304");
            break;
        }
    }
}
BENCHMARK(BM_FeedFetchNotModified)->Unit(benchmark::kMicrosecond);

static std::size_t discard_body(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

static void BM_CurlGetNotModified(benchmark::State& state)
{
    auto url = fmt::format("http://127.0.0.1:{}/feed.xml", not_modified_server().port());
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "If-None-Match: \"v1\"");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (status != 304) {
            state.SkipWithError("the reference GET was not answered 304");
            break;
        }
    }
}
BENCHMARK(BM_CurlGetNotModified)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
