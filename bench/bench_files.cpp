// The file browser against the system's own tools on the same folders, in the same run: listing a folder of
// 100,000 entries (ASCII and CJK names) against `ls -l`, copying a 1 GiB tree against `cp -r`, and reading a
// 512 KiB text file against a plain whole-file read. Each benchmark reports the reference's figure and the ratio.
#include "BenchClock.h"
#include "common/Files.h"
#include "common/Json.h"
#include "support/TestSupport.h"
#include "workbench/files/FileOps.h"
#include "workbench/files/Listing.h"
#include "workbench/files/TextFiles.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

void create_empty(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

struct BigFolder {
    BigFolder()
    {
        folder = dir.path() / "big";
        fs::create_directories(folder);
        char const* const words[] = { "报告", "笔记", "照片", "資料", "ドキュメント", "문서" };
        for (int index = 0; index < 50'000; ++index) {
            create_empty(folder / fmt::format("File_{:05}.txt", index));
            create_empty(folder / fmt::format("{}{:05}.md", words[index % 6], index));
        }
    }
    Testing::TempDir dir;
    fs::path folder;
};

BigFolder& big_folder()
{
    static BigFolder instance;
    return instance;
}

double run_shell(std::string const& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

} // namespace

// One iteration lists the folder as `files_list` answers it (JSON included), then runs `ls -l` on it.
static void BM_FilesListVersusLs(benchmark::State& state)
{
    auto const& folder = big_folder().folder;
    auto ls = fmt::format("LC_ALL=C.UTF-8 ls -l '{}' > /dev/null", folder.string());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto listing = list_directory(folder.string(), false);
        Json json = *listing;
        benchmark::DoNotOptimize(json.dump());
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        reference += run_shell(ls);
    }
    state.counters["ls_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_FilesListVersusLs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A tree of `range(0)` MiB in 64 files across 8 folders, copied by the copy command's tree copy and by `cp -r`.
static void BM_FilesCopyVersusCp(benchmark::State& state)
{
    Testing::TempDir dir;
    auto tree = dir.path() / "tree";
    auto const total = static_cast<std::size_t>(state.range(0)) << 20;
    std::string block(total / 64, 'q');
    for (int index = 0; index < 64; ++index) {
        fs::create_directories(tree / fmt::format("d{}", index % 8));
        (void)replace_file(tree / fmt::format("d{}", index % 8) / fmt::format("f{}.bin", index), block);
    }
    ::sync();
    double ours = 0, reference = 0;
    bool ours_first = true;
    for (auto _ : state) {
        // Each side starts from a flushed disk, and they take turns going first.
        auto run_ours = [&] {
            ::sync();
            auto start = Clock::now();
            auto copied = files_copy_tree(tree, dir.path() / "ours");
            ::sync();
            auto took = seconds_since(start);
            if (!copied)
                state.SkipWithError(copied.error().to_string().c_str());
            ours += took;
            state.SetIterationTime(took);
        };
        auto run_cp = [&] {
            ::sync();
            reference
                += run_shell(fmt::format("cp -r '{}' '{}' && sync", tree.string(), (dir.path() / "theirs").string()));
        };
        if (ours_first) {
            run_ours();
            run_cp();
        } else {
            run_cp();
            run_ours();
        }
        ours_first = !ours_first;
        fs::remove_all(dir.path() / "ours");
        fs::remove_all(dir.path() / "theirs");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
    state.counters["cp_MiB_per_s"] = static_cast<double>(state.range(0)) * state.iterations() / reference;
    state.counters["throughput_ratio"] = reference / ours;
}
BENCHMARK(BM_FilesCopyVersusCp)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// Reading a 512 KiB text file for the editor, against reading the same bytes whole.
static void BM_FilesReadText512K(benchmark::State& state)
{
    Testing::TempDir dir;
    std::string text;
    while (text.size() < TEXT_EDIT_LIMIT)
        text += "一行中文 and some ASCII words.\n";
    text.resize(TEXT_EDIT_LIMIT);
    auto path = dir.path() / "note.txt";
    (void)replace_file(path, text);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(files_read_text(path.string()));
        ours += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        start = Clock::now();
        benchmark::DoNotOptimize(read_file_bytes(path));
        reference += seconds_since(start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
    state.counters["plain_read_us"] = reference * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_FilesReadText512K)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
