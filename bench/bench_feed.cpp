// Parsing a large feed: 500 items in about 5 MB, against libxml2's SAX parser reading the same bytes in the same
// run. The SAX handlers only count, so the comparison shows the cost of our reader plus the feed logic.
#include "common/Xml.h"
#include "feed/FeedParse.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstring>
#include <map>
#include <string>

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

BENCHMARK_MAIN();
