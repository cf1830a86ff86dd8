// The office preview against the work it cannot avoid, in the same run: `office_open` of a generated xlsx of
// 1,000,000 cells (about 50 MB of sheet XML) and of a docx of 50,000 paragraphs, each against inflating the same
// entries with the shared ZIP reader plus libxml2's xmlTextReader walking them. A child process previews each file
// once more and reports its peak resident memory against the largest entry.
//
// Then small hostile files, each the worst of its kind: what the preview answers (an answer or a refusal), how long
// it takes against the same reference walk, and the child's peak memory. `--write-hostile <folder>` only writes
// them there (for measuring another build with `--read-peak <kind> <file>`).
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
using Testing::repeated;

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
    return extract(::open(path.c_str(), O_RDONLY | O_CLOEXEC), OfficeBudgetLimits {}).has_value();
}

bool read_sheets(fs::path const& path)
{
    return read_with(path, extract_xlsx);
}

bool read_document(fs::path const& path)
{
    return read_with(path, extract_docx_text);
}

bool read_slides(fs::path const& path)
{
    return read_with(path, extract_pptx);
}

Reader reader_for(std::string_view kind)
{
    return kind == "xlsx" ? read_sheets : kind == "pptx" ? read_slides : read_document;
}

// Peak resident memory of a fresh process of this program that reads the file once (to its answer or refusal), in
// kilobytes (-1 when it did not report): a forked child would carry this process's heap with it.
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

std::string sheet_of(std::string const& cells)
{
    return "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>";
}

struct Hostile {
    char const* name;
    char const* kind;
    // The package's parts; the reference walk inflates and walks those listed in `walked`.
    std::vector<std::pair<std::string, std::string>> (*parts)();
    std::vector<std::string> walked;
};

std::string workbook_of(std::size_t sheets)
{
    std::string text = "<workbook xmlns:r=\"urn:r\"><sheets>";
    for (std::size_t index = 0; index < sheets; ++index)
        text += fmt::format("<sheet name=\"S{}\" r:id=\"rId1\"/>", index);
    return text + "</sheets></workbook>";
}

constexpr char const* WORD_OPEN = "<w:document xmlns:w=\"urn:w\"><w:body>";

constexpr char const* ONE_SHEET_LINK
    = "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

// The files the issue measured, made here: the largest entries stay under the 256 MiB entry limit.
std::vector<Hostile> const& hostile_files()
{
    static std::vector<Hostile> files {
        { "empty-shared-strings", "xlsx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "xl/sharedStrings.xml", "<sst>" + repeated("<si/>", 50'000'000) + "</sst>" },
                    { "xl/worksheets/sheet1.xml", sheet_of("<c r=\"A1\" t=\"s\"><v>49999999</v></c>") },
                };
            },
            { "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml" } },
        { "long-shared-string", "xlsx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "xl/sharedStrings.xml", "<sst><si><t>" + std::string(1'000'000, 'a') + "</t></si></sst>" },
                    { "xl/worksheets/sheet1.xml", sheet_of(repeated("<c r=\"A1\" t=\"s\"><v>0</v></c>", 12'000)) },
                };
            },
            { "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml" } },
        { "twenty-thousand-sheets", "xlsx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "xl/workbook.xml", workbook_of(20'000) },
                    { "xl/_rels/workbook.xml.rels", ONE_SHEET_LINK },
                    { "xl/worksheets/sheet1.xml", sheet_of(repeated("<c r=\"A1\"><v>1</v></c>", 5000)) },
                };
            },
            { "xl/workbook.xml", "xl/worksheets/sheet1.xml" } },
        { "four-200mb-sheets", "xlsx",
            [] {
                std::vector<std::pair<std::string, std::string>> parts;
                std::string links = "<Relationships>";
                std::string sheets = "<workbook xmlns:r=\"urn:r\"><sheets>";
                for (int index = 1; index <= 4; ++index) {
                    links
                        += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>", index, index);
                    sheets += fmt::format("<sheet name=\"S{}\" r:id=\"rId{}\"/>", index, index);
                    // About 200 MB of cells each.
                    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", index),
                        sheet_of(repeated("<c r=\"A1\"><v>1</v></c>", 9'000'000)));
                }
                parts.emplace_back("xl/workbook.xml", sheets + "</sheets></workbook>");
                parts.emplace_back("xl/_rels/workbook.xml.rels", links + "</Relationships>");
                return parts;
            },
            { "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml" } },
        { "ten-mb-of-empty-paragraphs", "docx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "word/document.xml", WORD_OPEN + repeated("<w:p/>", 1'750'000) + "</w:body></w:document>" },
                };
            },
            { "word/document.xml" } },
        { "ten-mb-of-unknown-elements", "docx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "word/document.xml", WORD_OPEN + repeated("<w:x/>", 1'750'000) + "</w:body></w:document>" },
                };
            },
            { "word/document.xml" } },
        { "264-mb-of-empty-paragraphs", "docx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "word/document.xml", WORD_OPEN + repeated("<w:p/>", 44'000'000) + "</w:body></w:document>" },
                };
            },
            { "word/document.xml" } },
        { "empty-slide-texts", "pptx",
            [] {
                return std::vector<std::pair<std::string, std::string>> {
                    { "ppt/slides/slide1.xml", "<p:sld xmlns:p=\"urn:p\">" + repeated("<t/>", 2'500'000) + "</p:sld>" },
                };
            },
            { "ppt/slides/slide1.xml" } },
    };
    return files;
}

fs::path write_hostile(Hostile const& file, fs::path const& folder)
{
    auto path = folder / fmt::format("{}.{}", file.name, file.kind);
    if (fs::exists(path))
        return path;
    ZipWriter writer;
    for (auto const& [name, text] : file.parts())
        (void)writer.add(name, text);
    Testing::write_text(path, *writer.finish());
    return path;
}

// What a reference walk may read of a hostile file: the unpack limits hold for it too (a refused entry is skipped).
std::size_t reference_walk_within_limits(fs::path const& path, std::vector<std::string> const& entries)
{
    auto archive = ZipReader::from_bytes(*read_file_bytes(path), OFFICE_ZIP_LIMITS);
    std::size_t nodes = 0;
    for (auto const& name : entries) {
        auto text = archive->read(name);
        if (!text)
            continue;
        auto* reader = xmlReaderForMemory(text->data(), static_cast<int>(text->size()), nullptr, "UTF-8",
            XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
        while (xmlTextReaderRead(reader) == 1)
            ++nodes;
        xmlFreeTextReader(reader);
    }
    return nodes;
}

void hostile(benchmark::State& state, Hostile const& file)
{
    auto& space = workspace();
    auto path = write_hostile(file, space.dir.path());
    double ours = 0, reference = 0;
    bool answered = false;
    std::size_t answer_bytes = 0;
    std::string refusal;
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = space.bridge.start("office_open", Json { { "path", path.string() } }.dump()).get();
        auto took = seconds_since(start);
        answered = answer.ok;
        answer_bytes = answer.body.size();
        if (!answer.ok)
            refusal = answer.body;
        ours += took;
        state.SetIterationTime(took);

        start = Clock::now();
        benchmark::DoNotOptimize(reference_walk_within_limits(path, file.walked));
        reference += seconds_since(start);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["file_kb"] = static_cast<double>(fs::file_size(path)) / 1e3;
    state.counters["answered"] = answered ? 1 : 0;
    state.counters["answer_mb"] = answered ? static_cast<double>(answer_bytes) / 1e6 : 0;
    state.counters["ours_ms"] = ours * 1e3 / runs;
    state.counters["reference_ms"] = reference * 1e3 / runs;
    state.counters["ratio"] = ours / reference;
    state.counters["child_peak_mb"] = static_cast<double>(child_peak_kb(path, file.kind)) / 1024.0;
    if (!answered)
        state.SetLabel(refusal);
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

static void BM_HostileFile(benchmark::State& state)
{
    hostile(state, hostile_files()[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_HostileFile)->DenseRange(0, 7)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--write-hostile") {
        for (auto const& file : hostile_files())
            std::printf("%s %s\n", file.kind, write_hostile(file, argv[2]).c_str());
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "--read-peak") {
        bool read = reader_for(argv[2])(argv[3]);
        struct rusage usage { };
        ::getrusage(RUSAGE_SELF, &usage);
        // The peak also for a refusal, which is an outcome like an answer; then whether it answered.
        std::printf("%ld %d\n", usage.ru_maxrss, read ? 1 : 0);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
