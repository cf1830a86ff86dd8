// The assistant's file tools against the plain work they wrap, in the same run: the `list_dir` tool (a page of 200
// entries, labels and all) on a folder of 5,000 entries against `list_directory` alone, and the `read_file` tool on
// a 64 MiB UTF-8 text against reading the file whole and checking it with `is_valid_utf8`. Each benchmark reports
// the reference's figure and the ratio.
#include "BenchClock.h"
#include "agent/Tools.h"
#include "agent/tools/AgentTools.h"
#include "agent/tools/FileTools.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "support/TestSupport.h"
#include "workbench/files/Listing.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

void create_sized(fs::path const& path, std::size_t bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (bytes > 0)
        (void)::ftruncate(fd, static_cast<off_t>(bytes));
    ::close(fd);
}

} // namespace

// One iteration runs the tool through the dispatcher, then lists the same folder with list_directory alone.
static void BM_ListDirToolVersusListing(benchmark::State& state)
{
    Testing::TempDir dir;
    auto folder = dir.path() / "five-thousand";
    fs::create_directories(folder);
    char const* const words[] = { "报告", "照片", "notes", "Invoice" };
    for (int index = 0; index < 5'000; ++index)
        create_sized(
            folder / fmt::format("{}_{:04}.dat", words[index % 4], index), static_cast<std::size_t>(index) * 37);
    register_workbench_agent_tools();
    DbHandle handle((dir.path() / "unused.db").string());
    auto arguments = Json { { "path", folder.string() }, { "limit", 200 } }.dump();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto outcome = dispatch_agent_tool(handle, "list_dir", arguments);
        auto took = seconds_since(start);
        if (!outcome.ok)
            state.SkipWithError(outcome.text.c_str());
        benchmark::DoNotOptimize(outcome.text);
        ours += took;
        state.SetIterationTime(took);
        start = Clock::now();
        benchmark::DoNotOptimize(list_directory(folder.string(), false));
        reference += seconds_since(start);
    }
    state.counters["listing_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ListDirToolVersusListing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// One iteration reads a 64 MiB text (ASCII lines with Chinese words) with the tool, then whole with a UTF-8 check.
static void BM_ReadFileToolVersusWholeRead(benchmark::State& state)
{
    Testing::TempDir dir;
    auto path = dir.path() / "big.txt";
    std::string line = "第一章 The quick brown fox 跳过了 the lazy dog — 再来一遍。\n";
    std::string text;
    text.reserve(64u << 20);
    while (text.size() + line.size() <= (64u << 20))
        text += line;
    (void)replace_file(path, text);
    text.clear();
    text.shrink_to_fit();
    double ours = 0, reference = 0;
    std::uint64_t size = fs::file_size(path);
    for (auto _ : state) {
        auto start = Clock::now();
        auto outcome = read_text_file(path.string());
        auto took = seconds_since(start);
        if (!outcome.ok)
            state.SkipWithError(outcome.text.c_str());
        ours += took;
        state.SetIterationTime(took);
        start = Clock::now();
        auto whole = read_file_bytes(path);
        benchmark::DoNotOptimize(whole && is_valid_utf8(*whole));
        reference += seconds_since(start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["whole_read_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_ReadFileToolVersusWholeRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
