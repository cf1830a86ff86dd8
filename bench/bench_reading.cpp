// Parsing a book at import: a 5 MB EPUB and a 20 MB GB18030 text book, read from disk each time.
#include "BookText.h"
#include "common/Zip.h"
#include "reading/Epub.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <random>

using namespace Quill;

namespace {

using Bench::random_hanzi;

struct Books {
    Books()
    {
        std::mt19937 random(12);
        ZipWriter writer(0);
        (void)writer.add("mimetype", "application/epub+zip", ZipMethod::Stored);
        (void)writer.add("META-INF/container.xml",
            R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/>)"
            R"(</rootfiles></container>)");
        std::string manifest;
        std::string spine;
        for (int chapter = 0; chapter < 152; ++chapter) {
            std::string page = fmt::format(
                R"(<?xml version="1.0"?><html><head><style>p{{}}</style></head><body><h1>第{}章</h1>)", chapter + 1);
            for (int paragraph = 0; paragraph < 200; ++paragraph)
                page += "<p>" + random_hanzi(random, 80) + "&nbsp;&#x4E2D;</p>\n";
            page += "</body></html>";
            (void)writer.add(fmt::format("OEBPS/Text/c{}.xhtml", chapter), page);
            manifest += fmt::format(
                R"(<item id="c{0}" href="Text/c{0}.xhtml" media-type="application/xhtml+xml"/>)", chapter);
            spine += fmt::format(R"(<itemref idref="c{}"/>)", chapter);
        }
        (void)writer.add("OEBPS/content.opf",
            "<package><metadata><dc:title>基准</dc:title><dc:creator>某人</dc:creator></metadata><manifest>" + manifest
                + "</manifest><spine>" + spine + "</spine></package>");
        Testing::write_text(epub(), *writer.finish());

        std::string text = "\xD7\xF7\xD5\xDF\xA3\xBA\xC4\xB3\xC8\xCB\r\n"; // 作者：某人
        Bench::append_gb2312_chapters(random, text, 20u << 20);
        Testing::write_text(text_book(), text);
    }
    std::filesystem::path epub() const { return dir / "book.epub"; }
    std::filesystem::path text_book() const { return dir / "book.txt"; }
    Testing::TempDir dir;
};

Books& books()
{
    static Books instance;
    return instance;
}

void parse(benchmark::State& state, std::filesystem::path const& path)
{
    std::size_t chapters = 0;
    for (auto _ : state) {
        auto book = import_book_file(path, path);
        if (!book) {
            state.SkipWithError(book.error().c_str());
            return;
        }
        chapters = book->chapters.size();
        benchmark::DoNotOptimize(book);
    }
    auto bytes = std::filesystem::file_size(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["chapters"] = static_cast<double>(chapters);
}

} // namespace

static void BM_ImportParseEpub5MB(benchmark::State& state)
{
    parse(state, books().epub());
}
BENCHMARK(BM_ImportParseEpub5MB)->Unit(benchmark::kMillisecond);

static void BM_ImportParseGb18030Text20MB(benchmark::State& state)
{
    parse(state, books().text_book());
}
BENCHMARK(BM_ImportParseGb18030Text20MB)->Unit(benchmark::kMillisecond);

namespace {

// A 200 KB page of "<a" repeated (no body, no tag ever closed) against a 200 KB ordinary page, both through the page
// conversion, the heading search and the package's tag search, timed in the same iteration. Every "<" once sent the
// element name search to the end of the page: the ratio was hundreds and grew with the size.
std::string ordinary_page(std::size_t size)
{
    std::mt19937 random(7);
    std::string page = "<?xml version=\"1.0\"?><html><head><title>t</title></head><body><h1>第一章</h1>";
    while (page.size() < size)
        page += "<p class=\"x\">" + random_hanzi(random, 40) + "</p>\n";
    return page + "</body></html>";
}

std::string open_tags_page(std::size_t size)
{
    std::string page;
    page.reserve(size);
    while (page.size() < size)
        page += "<a";
    return page;
}

std::size_t convert(std::string const& page)
{
    auto text = epub_html_to_text(page);
    auto title = epub_heading_title(epub_page_body(page));
    auto tags = xml_find_tags(page, "item");
    return text.size() + title.value_or("").size() + tags.size();
}

} // namespace

static void BM_EpubOpenTagsPageAgainstOrdinary(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0)) * 1000;
    auto const hostile = open_tags_page(size);
    auto const ordinary = ordinary_page(size);
    double hostile_seconds = 0;
    double ordinary_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(convert(hostile));
        auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(convert(ordinary));
        auto end = std::chrono::steady_clock::now();
        hostile_seconds += std::chrono::duration<double>(middle - start).count();
        ordinary_seconds += std::chrono::duration<double>(end - middle).count();
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["open_tags_ms"] = hostile_seconds * 1e3 / runs;
    state.counters["ordinary_ms"] = ordinary_seconds * 1e3 / runs;
    state.counters["ratio"] = hostile_seconds / ordinary_seconds;
}
BENCHMARK(BM_EpubOpenTagsPageAgainstOrdinary)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
