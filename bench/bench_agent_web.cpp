// The assistant's web text routines against references run in the same process on the same bytes: the page text
// conversion against libxml2's HTML parser (htmlReadMemory, the document freed each time), and the Sogou result
// parser against a bare memmem loop that only counts its block marker.
#include "BenchClock.h"
#include "agent/web/PageText.h"
#include "agent/web/SearchParse.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <string>

using namespace Quill;

namespace {

// About 2 MB: 2,000 script blocks and 2,000 comments between paragraphs, entities and line breaks.
std::string scripted_page()
{
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>页面</title></head><body>";
    for (int i = 0; page.size() < 2'000'000; ++i) {
        if (i < 2000) {
            page += fmt::format("<script>var x{} = \"<p>not text</p>\"; if (a < b) {{ run({}); }}</script>", i, i);
            page += fmt::format("<!-- comment {} with <b>markup</b> -->", i);
        }
        page += fmt::format("<div class=\"row\"><p>第 {} 段：今日油价 &amp; 天气，温度 &lt;20&gt; 度。<br/>"
                            "Some English words, a <a href=\"/x{}\">link</a> and more text to read.</p></div>\n",
            i, i);
    }
    return page;
}

// About 1 MB shaped like a Sogou result page: ten result blocks between the page's own scripts, styles and
// cards, which make up nearly all of its bytes.
std::string sogou_page()
{
    std::string filler;
    for (int i = 0; filler.size() < 90'000; ++i)
        filler
            += fmt::format("<div class=\"card c{}\"><span>推荐 {}</span><script>window.__d{}={{\"k\":\"<b>{}</b>\"}};"
                           "</script></div>\n",
                i, i, i, i);
    std::string page = "<html><head><style>.vrwrap{margin:0}</style></head><body>" + filler;
    for (int i = 0; i < 10; ++i) {
        page += fmt::format("<div class=\"vrwrap\" id=\"sogou_vr_{}\"><h3 class=\"vr-title\"><a target=\"_blank\" "
                            "href=\"/link?url=r{}\">结果 <em>{}</em> 的标题</a></h3><div class=\"star-wiki\"><p "
                            "class=\"fz-mid\">这是第 {} 条结果的摘要，含有 <em>关键词</em> 和一些别的文字。</p></div>"
                            "<div class=\"citeurl\"><span>site{}.example.com</span></div></div>\n",
            i, i, i, i, i);
        page += filler;
    }
    return page + "</body></html>";
}

void BM_PageTextAgainstLibxml2(benchmark::State& state)
{
    auto page = scripted_page();
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        auto start = Bench::Clock::now();
        auto text = page_html_to_text(page);
        benchmark::DoNotOptimize(text.data());
        ours += Bench::seconds_since(start);

        start = Bench::Clock::now();
        auto* document = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
        reference += Bench::seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(page.size()) / 1e6;
    state.counters["ours_ms"] = ours * 1e3 / runs;
    state.counters["libxml2_ms"] = reference * 1e3 / runs;
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_PageTextAgainstLibxml2)->Unit(benchmark::kMillisecond)->Iterations(20);

// About 2 MB of lower-case HTML full of "h" and without any "H", a page jump at its end: the search for the refresh
// pattern against one memmem over the same bytes for the same pattern in its lower case.
void BM_PageJumpOnLowerCasePageAgainstMemmem(benchmark::State& state)
{
    std::string page = "<html><body>";
    while (page.size() < 2'000'000)
        page += "<p><a href=\"http://h.example/how\">how the high hills hold the heat</a></p>\n";
    page += "<meta http-equiv=\"refresh\" content=\"0; url=https://next.example/page\"></body></html>";
    constexpr std::string_view PATTERN = "http-equiv=\"refresh\"";
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        auto start = Bench::Clock::now();
        auto target = find_page_redirect(page);
        benchmark::DoNotOptimize(target);
        ours += Bench::seconds_since(start);

        start = Bench::Clock::now();
        auto const* hit = ::memmem(page.data(), page.size(), PATTERN.data(), PATTERN.size());
        benchmark::DoNotOptimize(hit);
        reference += Bench::seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(page.size()) / 1e6;
    state.counters["ours_ms"] = ours * 1e3 / runs;
    state.counters["memmem_ms"] = reference * 1e3 / runs;
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_PageJumpOnLowerCasePageAgainstMemmem)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SogouParseAgainstMemmem(benchmark::State& state)
{
    auto page = sogou_page();
    constexpr std::string_view MARKER = "<div class=\"vrwrap\"";
    double ours = 0;
    double reference = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto start = Bench::Clock::now();
        // The tool asks for at most eight results.
        auto results = parse_sogou_results(page, "https://www.sogou.com", 8);
        benchmark::DoNotOptimize(results.data());
        ours += Bench::seconds_since(start);
        found = results.size();

        start = Bench::Clock::now();
        std::size_t count = 0;
        char const* at = page.data();
        char const* end = page.data() + page.size();
        while (auto const* hit
            = static_cast<char const*>(memmem(at, static_cast<std::size_t>(end - at), MARKER.data(), MARKER.size()))) {
            ++count;
            at = hit + MARKER.size();
        }
        benchmark::DoNotOptimize(count);
        reference += Bench::seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(page.size()) / 1e6;
    state.counters["ours_ms"] = ours * 1e3 / runs;
    state.counters["memmem_ms"] = reference * 1e3 / runs;
    state.counters["results"] = static_cast<double>(found);
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_SogouParseAgainstMemmem)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
