// The office preview against the work it cannot avoid, in the same run: `office_open` of a generated xlsx of
// 1,000,000 cells (about 50 MB of sheet XML) and of a docx of 50,000 paragraphs, each against inflating the same
// entries with the shared ZIP reader plus libxml2's xmlTextReader walking them. A child process previews each file
// once more and reports its peak resident memory against the largest entry.
#include "BenchClock.h"
#include "common/Files.h"
#include "lib/TestBridge.h"
#include "office/Commands.h"
#include "office/Office.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

struct Workspace {
    Workspace() { register_office_commands(registry); }
    Testing::TempDir dir;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

struct Sample {
    fs::path path;
    std::vector<std::string> entries;
    std::size_t largest { 0 };
};

std::string column_name(int index)
{
    return std::string(1, static_cast<char>('A' + index));
}

Sample const& sheet_sample()
{
    static Sample sample = [] {
        Sample made;
        made.path = workspace().dir / "million.xlsx";
        std::string strings = "<sst>";
        for (int index = 0; index < 1000; ++index)
            strings += fmt::format("<si><t>文本 {}</t></si>", index);
        strings += "</sst>";
        std::string sheet = "<worksheet><sheetData>";
        for (int row = 1; row <= 100'000; ++row) {
            sheet += fmt::format("<row r=\"{}\">", row);
            for (int column = 0; column < 10; ++column) {
                if (column % 3 == 0)
                    sheet += fmt::format(
                        "<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", column_name(column), row, (row + column) % 1000);
                else
                    sheet += fmt::format("<c r=\"{}{}\"><v>{}.{}</v></c>", column_name(column), row, row, column);
            }
            sheet += "</row>";
        }
        sheet += "</sheetData></worksheet>";
        ZipWriter writer;
        (void)writer.add(
            "xl/workbook.xml", "<workbook><sheets><sheet name=\"数据\" r:id=\"rId1\"/></sheets></workbook>");
        (void)writer.add("xl/_rels/workbook.xml.rels",
            "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
        (void)writer.add("xl/sharedStrings.xml", strings);
        (void)writer.add("xl/worksheets/sheet1.xml", sheet);
        Testing::write_text(made.path, *writer.finish());
        made.entries
            = { "xl/sharedStrings.xml", "xl/_rels/workbook.xml.rels", "xl/workbook.xml", "xl/worksheets/sheet1.xml" };
        made.largest = sheet.size();
        return made;
    }();
    return sample;
}

Sample const& document_sample()
{
    static Sample sample = [] {
        Sample made;
        made.path = workspace().dir / "long.docx";
        std::string document
            = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
        for (int index = 0; index < 50'000; ++index) {
            if (index % 20 == 0)
                document += fmt::format(
                    "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>第 {} 章</w:t></w:r></w:p>",
                    index / 20);
            else
                document += fmt::format(
                    "<w:p><w:r><w:t xml:space=\"preserve\">第 {} 段的文字，</w:t></w:r><w:r><w:rPr><w:b/>"
                    "</w:rPr><w:t>粗体 &amp; 强调</w:t></w:r><w:r><w:t>，然后是句子的结尾。</w:t></w:r></w:p>",
                    index);
        }
        document += "<w:sectPr/></w:body></w:document>";
        ZipWriter writer;
        (void)writer.add("word/document.xml", document);
        Testing::write_text(made.path, *writer.finish());
        made.entries = { "word/document.xml" };
        made.largest = document.size();
        return made;
    }();
    return sample;
}

// Inflates the entries and walks each with libxml2's streaming reader; the number of nodes seen.
std::size_t reference_walk(Sample const& sample)
{
    auto archive = ZipReader::from_bytes(*read_file_bytes(sample.path), OFFICE_ZIP_LIMITS);
    std::size_t nodes = 0;
    for (auto const& name : sample.entries) {
        auto text = archive->read(name);
        auto* reader = xmlReaderForMemory(text->data(), static_cast<int>(text->size()), nullptr, "UTF-8", 0);
        while (xmlTextReaderRead(reader) == 1)
            ++nodes;
        xmlFreeTextReader(reader);
    }
    return nodes;
}

using Reader = bool (*)(fs::path const&);

template<typename Extract>
bool read_with(fs::path const& path, Extract extract)
{
    return extract(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).has_value();
}

bool read_sheets(fs::path const& path)
{
    return read_with(path, extract_xlsx);
}

bool read_document(fs::path const& path)
{
    return read_with(path, extract_docx_text);
}

// Peak resident memory of a fresh process of this program that reads the file once, in kilobytes (-1 when it
// failed): a forked child would carry this process's heap with it.
long child_peak_kb(fs::path const& path, char const* kind)
{
    auto command = fmt::format("/proc/{}/exe --read-peak {} '{}'", ::getpid(), kind, path.string());
    long peak = -1;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%ld", &peak) != 1)
            peak = -1;
        ::pclose(pipe);
    }
    return peak;
}

void compare(benchmark::State& state, Sample const& sample, Reader reader, char const* kind)
{
    auto& space = workspace();
    double ours = 0, reference = 0, reading = 0;
    std::size_t answer_bytes = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The answer's text as the interface gets it (the bridge's call would parse it back into a value).
        auto answer = space.bridge.start("office_open", Json { { "path", sample.path.string() } }.dump()).get();
        auto took = seconds_since(start);
        if (!answer.ok)
            state.SkipWithError(answer.body.c_str());
        answer_bytes = answer.body.size();
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        nodes = reference_walk(sample);
        reference += seconds_since(start);

        // The reader alone, without the command's JSON answer.
        start = Clock::now();
        if (!reader(sample.path))
            state.SkipWithError("the reader failed");
        reading += seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["largest_entry_mb"] = static_cast<double>(sample.largest) / 1e6;
    state.counters["reference_nodes"] = static_cast<double>(nodes);
    state.counters["reference_ms"] = reference * 1e3 / runs;
    state.counters["ratio"] = ours / reference;
    state.counters["reader_ms"] = reading * 1e3 / runs;
    state.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
    state.counters["reader_ratio"] = reading / reference;
    auto peak = child_peak_kb(sample.path, kind);
    state.counters["child_peak_mb"] = static_cast<double>(peak) / 1024.0;
    state.counters["peak_over_largest_entry"]
        = static_cast<double>(peak) * 1024.0 / static_cast<double>(sample.largest);
}

} // namespace

static void BM_SheetOfAMillionCells(benchmark::State& state)
{
    compare(state, sheet_sample(), read_sheets, "xlsx");
}
BENCHMARK(BM_SheetOfAMillionCells)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_DocumentOfFiftyThousandParagraphs(benchmark::State& state)
{
    compare(state, document_sample(), read_document, "docx");
}
BENCHMARK(BM_DocumentOfFiftyThousandParagraphs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--read-peak") {
        bool read = std::string_view(argv[2]) == "xlsx" ? read_sheets(argv[3]) : read_document(argv[3]);
        struct rusage usage { };
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%ld\n", read ? usage.ru_maxrss : -1L);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
