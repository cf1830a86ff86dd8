// Parsing a book at import: a 5 MB EPUB and a 20 MB GB18030 text book, read from disk each time.
#include "BookText.h"
#include "common/Zip.h"
#include "reading/Epub.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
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

BENCHMARK_MAIN();
