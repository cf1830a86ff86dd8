// Parsing a book at import: a 5 MB EPUB and a 20 MB GB18030 text book, read from disk each time.
#include "common/Zip.h"
#include "reading/Epub.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <random>

using namespace Quill;

namespace {

// Common hanzi (U+4E00…U+62FF), drawn at random so the text compresses about as poorly as a real novel.
std::string random_hanzi(std::mt19937& random, std::size_t count)
{
    std::uniform_int_distribution<int> pick(0x4E00, 0x62FF);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t code_point = static_cast<char32_t>(pick(random));
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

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

        // GB2312 hanzi are two bytes, lead 0xB0-0xD7 and trail 0xA1-0xFE; headings are "第N章" (B5DA … D5C2).
        std::uniform_int_distribution<int> lead(0xB0, 0xD7);
        std::uniform_int_distribution<int> trail(0xA1, 0xFE);
        std::string text = "\xD7\xF7\xD5\xDF\xA3\xBA\xC4\xB3\xC8\xCB\r\n"; // 作者：某人
        for (int chapter = 1; text.size() < (20u << 20); ++chapter) {
            text += fmt::format("\xB5\xDA{}\xD5\xC2\r\n", chapter);
            for (int line = 0; line < 60; ++line) {
                for (int i = 0; i < 100; ++i) {
                    text += static_cast<char>(lead(random));
                    text += static_cast<char>(trail(random));
                }
                text += "\r\n";
            }
        }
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
