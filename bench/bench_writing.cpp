// The writing desk against the work it cannot avoid, in the same run: the Word export of a generated 2 MB Markdown
// book through `writing_book_export` against pandoc converting the same Markdown to DOCX; `writing_books` over 500
// books of 2 MB bodies against a bare SELECT of the four listed columns stepped to the end; and
// `strip_inline_marks` over one paragraph of 1,000 and of 10,000 links (the second should take about ten times the
// first); and the Word package of 10 MB of pasted text (Windows line ends, control characters, images without
// targets) against `gzip -6` compressing the same text, the deflate the package cannot avoid. Each reports the
// reference's figure and the ratio.
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "common/Files.h"
#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "platform/FileDialog.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "writing/Commands.h"
#include "writing/Docx.h"
#include "writing/Export.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>
#include <random>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

struct Workspace : Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) { register_writing_commands(registry); })
    {
    }
};

// Headings of three levels, paragraphs with bold, emphasis and links, lists and quotes, up to `size` bytes.
std::string markdown_book(std::mt19937& random, std::size_t size)
{
    std::string body;
    int chapter = 0;
    while (body.size() < size) {
        switch (random() % 10) {
        case 0:
            body += fmt::format("# 第 {} 卷\n\n", ++chapter);
            break;
        case 1:
            body += fmt::format("## 第 {} 章 风雨\n\n", random() % 100);
            break;
        case 2:
            body += fmt::format("### 第 {} 节\n\n", random() % 100);
            break;
        case 3:
            body += fmt::format(
                "- 要点 {}：**重点**\n- 又一点 [链接](https://example.org/{})\n\n", random() % 1000, random() % 1000);
            break;
        case 4:
            body += fmt::format("> 引文 {}，*旁白*。\n\n", random() % 1000);
            break;
        default:
            body += fmt::format("他走进雨里，**灯**还亮着，*风*从北边来，[远处](https://example.org/{})有人在喊。"
                                "这一段写得很长，好让正文像一本真正的书那样。\n\n",
                random() % 1000);
        }
    }
    return body;
}

std::int64_t insert_book(Connection const& connection, std::string const& title, std::string const& body)
{
    (void)connection.execute("INSERT INTO writing_book (uid, title, body, outline, chars, rev, created_at, updated_at) "
                             "VALUES (lower(hex(randomblob(16))), ?1, ?2, '', ?3, 1, ?4, ?4)",
        title, body, static_cast<std::int64_t>(body.size() / 3), static_cast<std::int64_t>(body.size()));
    return connection.last_insert_rowid();
}

} // namespace

static void BM_DocxExportVersusPandoc(benchmark::State& state)
{
    static Workspace space;
    std::mt19937 random(56);
    auto body = markdown_book(random, 2'000'000);
    auto id = insert_book(space.connection(), "基准之书", body);
    auto input = space.dir.path() / "book.md";
    Testing::write_text(input, body);
    auto ours_path = space.dir.path() / "ours.docx";
    space.app.manage<Platform::FileDialog>(
        std::make_shared<Platform::ScriptedFileDialog>(Platform::ScriptedFileDialog::answering(ours_path)));
    auto pandoc = fmt::format(
        "pandoc -f markdown -t docx '{}' -o '{}'", input.string(), (space.dir.path() / "pandoc.docx").string());

    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = space.bridge.call("writing_book_export", { { "id", id }, { "format", "docx" } });
        auto took = seconds_since(start);
        if (!answer)
            state.SkipWithError(answer.error().c_str());
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        if (std::system(pandoc.c_str()) != 0)
            state.SkipWithError("pandoc failed");
        reference += seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["book_mb"] = static_cast<double>(body.size()) / 1e6;
    state.counters["docx_kb"] = static_cast<double>(fs::file_size(ours_path)) / 1e3;
    state.counters["reference_ms"] = reference * 1e3 / runs;
    state.counters["speedup"] = reference / ours;
}
BENCHMARK(BM_DocxExportVersusPandoc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_ShelfVersusBareSelect(benchmark::State& state)
{
    static Workspace space;
    {
        std::mt19937 random(5600);
        auto body = markdown_book(random, 2'000'000);
        auto connection = space.connection();
        (void)connection.execute_batch("BEGIN");
        for (int index = 0; index < 500; ++index) {
            body[index % 100] = static_cast<char>('a' + index % 26); // no two bodies alike
            insert_book(connection, fmt::format("书 {}", index), body);
        }
        (void)connection.execute_batch("COMMIT");
    }
    double ours = 0, reference = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = space.bridge.call("writing_books", Json::object());
        auto took = seconds_since(start);
        if (!answer || answer->size() != 500)
            state.SkipWithError("writing_books failed");
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        {
            auto connection = space.connection();
            auto query = *connection.prepare("SELECT id, title, chars, updated_at FROM writing_book");
            rows = 0;
            while (*query.step())
                ++rows;
        }
        reference += seconds_since(start);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["reference_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ShelfVersusBareSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

static void BM_StripScaling(benchmark::State& state)
{
    auto paragraph = [](int links) {
        std::string text;
        for (int index = 0; index < links; ++index)
            text += fmt::format("第{}段**粗**[链接{}](https://example.com/{}) ", index, index, index);
        return text;
    };
    auto small = paragraph(1000);
    auto large = paragraph(10000);
    double small_time = 0, large_time = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(strip_inline_marks(small));
        small_time += seconds_since(start);
        start = Clock::now();
        benchmark::DoNotOptimize(strip_inline_marks(large));
        auto took = seconds_since(start);
        large_time += took;
        state.SetIterationTime(took);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["small_us"] = small_time * 1e6 / runs;
    state.counters["ten_times_the_links"] = large_time / small_time;
}
BENCHMARK(BM_StripScaling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The text a user pastes: headings, control characters, an image without a target, Windows line ends.
static std::string pasted_text(std::size_t size)
{
    std::string body;
    for (int index = 0; body.size() < size; ++index)
        body += fmt::format("## 第 {} 节\r\n正文\x0b第 {} 段 ![没有目标 与 **粗** [链](u) \x0c\r\n\r\n- 项 {}\r\n",
            index, index, index);
    return body;
}

static void BM_PastedTextDocxVersusGzip(benchmark::State& state)
{
    Testing::TempDir dir;
    auto body = pasted_text(10'000'000);
    auto input = dir / "pasted.txt";
    if (!write_file_atomic(input, body)) {
        state.SkipWithError("could not write the text");
        return;
    }
    auto gzip = fmt::format("gzip -6 -c '{}' > '{}'", input.string(), (dir / "pasted.txt.gz").string());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto package = build_docx_package("大书", body);
        auto text = plain_text_export("大书", body);
        auto took = seconds_since(start);
        if (!package)
            state.SkipWithError("the package was not built");
        benchmark::DoNotOptimize(text);
        ours += took;
        state.SetIterationTime(took);
        start = Clock::now();
        if (std::system(gzip.c_str()) != 0) {
            state.SkipWithError("gzip did not run");
            return;
        }
        reference += seconds_since(start);
    }
    state.counters["gzip_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_PastedTextDocxVersusGzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
