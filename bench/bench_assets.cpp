// The asset library, each against a named reference in the same run. The data lives in the build folder
// (bench-data/assets): a tree of 200,000 empty files in 20,000 folders, made once and kept, and a 1 GiB file made
// for the run and removed at its end.
// - `asset_file_sha256` of the 1 GiB file (warm cache) against `sha256sum` and `openssl dgst -sha256` on the same
//   file; counters: each reference's seconds and its time over ours.
// - `asset_scan_folder` (recursive, through the dispatcher up to the answer's bytes) of the tree against
//   `find <tree> -type f` writing to /dev/null; and the walk alone (`asset_scan_walk`, no JSON) against the same.
//   Counters: find's milliseconds, the rate ratio (find's time over ours).
// - `asset_list` over 100,000 rows (it answers the first 500) through the dispatcher against the same SELECT stepped
//   bare on one open connection, every column read; and `asset_list_query` called on that connection, which adds the
//   records and the file checks but not the hand-off and the JSON. Counters: the SELECT's milliseconds and our time
//   over it.
// - A 512 MiB address download into the incoming cache folder (landing stubbed: the file is removed) against
//   `curl -s -o` of the same address from the same loopback server (tests/net/fake_http.py, a generated body);
//   counters: curl's seconds, the ratio (curl's time over ours), and our peak resident growth in MiB (the kernel's
//   high-water mark, reset before each run).
// - `download_asset` of a 128 MiB body into the downloads folder; counter: the peak resident growth over the body.
// - `asset_meta` through the dispatcher over 1,000 files (250 each of PNG, JPEG, WebP and TIFF made by vips) against
//   one `vipsheader` call over the same files; and `asset_file_meta` alone. Counters: vipsheader's milliseconds and
//   the rate ratio (vipsheader's time over ours).
// - `asset_copy_out` of the 1 GiB file against `cp` of it into the same folder. Counters: cp's seconds and the ratio.
// - The start-up migrations over 10,000 extension-less PNG copies, each moved into the image folder (no reference).
//   Counters: rows repaired per second.
// - 10,000 `asset_import` calls one after another through the dispatcher, as the interface makes them, into an empty
//   library (16 KiB files of six kinds in 100 folders), against `cp -r` of the same files plus `sha256sum` of the
//   copies. Counters: the first and the last 1,000 imports' seconds and the last over the first (a library that
//   grows must not slow each import down), the reference's seconds and our whole time over it.
#include "BenchClock.h"
#include "BenchWorkspace.h"
#include "assets/Commands.h"
#include "assets/Downloads.h"
#include "assets/Incoming.h"
#include "assets/Listing.h"
#include "assets/Meta.h"
#include "assets/Migrate.h"
#include "assets/Scan.h"
#include "assets/Store.h"
#include "common/Files.h"
#include "data_scope/DataScope.h"
#include "net/Peers.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

namespace {

using Bench::Clock;
using Bench::seconds_since;

constexpr int TOP_FOLDERS = 200;
constexpr int FOLDERS_EACH = 100;
constexpr int FILES_EACH = 10;
constexpr std::size_t TREE_FILES = std::size_t(TOP_FOLDERS) * FOLDERS_EACH * FILES_EACH;
constexpr std::int64_t LARGE_FILE_BYTES = std::int64_t(1) << 30;
constexpr int LIST_ROWS = 100'000;

fs::path data_folder()
{
    return fs::path(QUILL_BINARY_DIR) / "bench-data" / "assets";
}

bool make_folder(fs::path const& path)
{
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool make_empty_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The file of a tree position: top folder, folder within it, file within that.
fs::path tree_file(fs::path const& tree, int top, int folder, int file)
{
    return tree / fmt::format("t{:03}", top) / fmt::format("f{:03}", folder) / fmt::format("asset-{}.jpg", file);
}

// The tree, built the first time only (a finished build leaves a marker beside it); an error text when it fails.
std::string ensure_tree(fs::path const& tree)
{
    auto marker = fs::path(tree).replace_extension("done");
    if (fs::exists(marker))
        return {};
    std::error_code ignored;
    fs::remove_all(tree, ignored);
    fs::create_directories(tree, ignored);
    for (int top = 0; top < TOP_FOLDERS; ++top) {
        if (!make_folder(tree_file(tree, top, 0, 0).parent_path().parent_path()))
            return fmt::format("could not make the tree under {}", tree.string());
        for (int folder = 0; folder < FOLDERS_EACH; ++folder) {
            if (!make_folder(tree_file(tree, top, folder, 0).parent_path()))
                return fmt::format("could not make the tree under {}", tree.string());
            for (int file = 0; file < FILES_EACH; ++file)
                if (!make_empty_file(tree_file(tree, top, folder, file)))
                    return fmt::format("could not make the tree under {}", tree.string());
        }
    }
    if (!make_empty_file(marker))
        return "could not mark the tree as built";
    return {};
}

// 1 GiB of varied bytes, written in 16 MiB pieces; read once afterwards so every side meets a warm cache.
std::string make_large_file(fs::path const& path)
{
    std::string piece(16 << 20, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& byte : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fmt::format("could not write {}", path.string());
    for (std::int64_t written = 0; written < LARGE_FILE_BYTES; written += static_cast<std::int64_t>(piece.size())) {
        piece[0] = static_cast<char>(written >> 24);
        if (!write_all_to_fd(fd, piece)) {
            ::close(fd);
            return fmt::format("could not write {}", path.string());
        }
    }
    ::close(fd);
    if (!asset_file_sha256(path))
        return fmt::format("could not read {}", path.string());
    return {};
}

// Runs a command line of our own making, its output thrown away; its wall time, or nothing when it failed.
std::optional<double> timed_run(std::string const& command_line)
{
    auto start = Clock::now();
    if (std::system((command_line + " >/dev/null 2>&1").c_str()) != 0)
        return std::nullopt;
    return seconds_since(start);
}

// Temporary folders (the workspace's database and home) go below the build folder as well; a base class so that this
// happens before the workspace makes them.
struct TemporaryFilesInBuildFolder {
    TemporaryFilesInBuildFolder()
    {
        auto folder = data_folder() / "tmp";
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
};

struct Workspace : TemporaryFilesInBuildFolder, Bench::CommandWorkspace {
    Workspace()
        : CommandWorkspace([](CommandRegistry& registry) { register_assets_commands(registry); })
    {
        if (failure.empty())
            failure = ensure_tree(tree);
        if (failure.empty())
            fill_rows();
    }

    ~Workspace()
    {
        std::error_code ignored;
        fs::remove(large_file, ignored);
    }

    // 100,000 live rows of every kind, a few pinned, each pointing at a file of the tree (so the file checks find
    // real files).
    void fill_rows()
    {
        static constexpr char const* KINDS[] = { "image", "video", "svg", "audio", "font", "other" };
        auto connection = this->connection();
        (void)connection.execute_batch("BEGIN");
        auto insert = *connection.prepare(
            "INSERT INTO asset (uid, kind, title, path, storage, pinned, hash, bytes, created_at, updated_at, tags, "
            "note) VALUES (?1, ?2, ?3, ?4, 'copy', ?5, ?6, ?7, ?8, ?8, '素材,批量', '生成的第 ' || ?9 || ' 个素材')");
        for (int i = 0; i < LIST_ROWS; ++i) {
            auto path = tree_file(
                tree, i % TOP_FOLDERS, i / TOP_FOLDERS % FOLDERS_EACH, i / (TOP_FOLDERS * FOLDERS_EACH) % FILES_EACH);
            (void)insert.reset();
            auto bound = insert.bind_all(fmt::format("asset:bench-{}", i), KINDS[i % 6], fmt::format("素材 {}", i),
                path.string(), i % 997 == 0 ? 1 : 0, fmt::format("{:064x}", i), std::int64_t(1000) + i,
                std::int64_t(1'700'000'000'000) + std::int64_t(i) * 1000, i);
            auto stepped = bound ? insert.step() : DbResult<bool>(std::unexpected(bound.error()));
            if (!stepped) {
                failure = "could not insert the asset rows: " + stepped.error().to_string();
                break;
            }
        }
        insert = {};
        (void)connection.execute_batch("COMMIT");
    }

    std::string const& large()
    {
        if (!large_made) {
            large_made = true;
            if (failure.empty())
                failure = make_large_file(large_file);
        }
        return failure;
    }

    Answer call(std::string_view name, Json const& arguments) { return bridge.start(name, arguments.dump()).get(); }

    fs::path tree { data_folder() / "tree" };
    fs::path large_file { data_folder() / "large.bin" };
    bool large_made { false };
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

} // namespace

// One iteration hashes the file with ours, then with each reference.
static void BM_Sha256VersusSha256sumAndOpenssl(benchmark::State& state)
{
    auto& space = workspace();
    if (!space.large().empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    auto file = space.large_file.string();
    double ours = 0, sha256sum = 0, openssl = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto digest = asset_file_sha256(space.large_file);
        auto took = seconds_since(start);
        if (!digest)
            state.SkipWithError(digest.error().to_string().c_str());
        ours += took;
        state.SetIterationTime(took);

        auto coreutils = timed_run("sha256sum '" + file + "'");
        auto library = timed_run("openssl dgst -sha256 '" + file + "'");
        if (!coreutils || !library) {
            state.SkipWithError("sha256sum or openssl did not run (coreutils, openssl)");
            return;
        }
        sha256sum += *coreutils;
        openssl += *library;
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["sha256sum_s"] = sha256sum / runs;
    state.counters["openssl_s"] = openssl / runs;
    state.counters["ratio_to_sha256sum"] = sha256sum / ours;
    state.counters["ratio_to_openssl"] = openssl / ours;
    state.counters["ours_MiB_per_s"] = runs * static_cast<double>(LARGE_FILE_BYTES >> 20) / ours;
}
BENCHMARK(BM_Sha256VersusSha256sumAndOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One iteration scans the tree (through the command, or the walk alone), then runs find over it.
static void scan_versus_find(benchmark::State& state, bool through_command)
{
    auto& space = workspace();
    if (!space.failure.empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    Json arguments { { "path", space.tree.string() }, { "recursive", true } };
    double ours = 0, find = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t files = 0;
        if (through_command) {
            auto answer = space.call("asset_scan_folder", arguments);
            if (!answer.ok)
                state.SkipWithError(answer.body.c_str());
            files = answer.body.size();
        } else if (auto report = asset_scan_walk(space.tree, true)) {
            files = report->files.size();
        }
        auto took = seconds_since(start);
        if (!through_command && files != TREE_FILES)
            state.SkipWithError("the walk did not list every file");
        benchmark::DoNotOptimize(files);
        ours += took;
        state.SetIterationTime(took);

        auto reference = timed_run("find '" + space.tree.string() + "' -type f");
        if (!reference) {
            state.SkipWithError("find did not run (findutils)");
            return;
        }
        find += *reference;
    }
    state.counters["find_ms"] = find * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = find / ours;
    state.counters["files_per_s"] = static_cast<double>(TREE_FILES * state.iterations()) / ours;
}

static void BM_ScanCommandVersusFind(benchmark::State& state)
{
    scan_versus_find(state, true);
}
BENCHMARK(BM_ScanCommandVersusFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_ScanWalkVersusFind(benchmark::State& state)
{
    scan_versus_find(state, false);
}
BENCHMARK(BM_ScanWalkVersusFind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The list's own SELECT, prepared on an open connection and stepped to the end with every column read.
static double bare_select(Connection const& connection)
{
    auto start = Clock::now();
    auto query = *connection.prepare(fmt::format("SELECT {} FROM asset WHERE (archived = 0 OR ?1 = 1) "
                                                 "ORDER BY pinned DESC, created_at DESC, id DESC LIMIT ?2",
        ASSET_COLUMNS));
    (void)query.bind_all(0, 500);
    int rows = 0;
    while (*query.step()) {
        for (int column = 0; column < 20; ++column)
            benchmark::DoNotOptimize(query.column_text_view(column));
        ++rows;
    }
    benchmark::DoNotOptimize(rows);
    return seconds_since(start);
}

// One iteration lists through the command (or through the query function on the reference's connection), then runs
// the bare SELECT.
static void list_versus_select(benchmark::State& state, bool through_command)
{
    auto& space = workspace();
    if (!space.failure.empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    auto connection = space.connection();
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t size = 0;
        if (through_command) {
            auto answer = space.call("asset_list", Json::object());
            if (!answer.ok)
                state.SkipWithError(answer.body.c_str());
            size = answer.body.size();
        } else if (auto records = asset_list_query(connection, std::nullopt, false)) {
            size = records->size();
        }
        auto took = seconds_since(start);
        benchmark::DoNotOptimize(size);
        ours += took;
        state.SetIterationTime(took);
        reference += bare_select(connection);
    }
    state.counters["select_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;
}

static void BM_ListCommandVersusSelect(benchmark::State& state)
{
    list_versus_select(state, true);
}
BENCHMARK(BM_ListCommandVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

static void BM_ListQueryVersusSelect(benchmark::State& state)
{
    list_versus_select(state, false);
}
BENCHMARK(BM_ListQueryVersusSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

namespace {

constexpr std::uint64_t DOWNLOAD_BENCH_BYTES = 512ull << 20;
constexpr std::uint64_t ASSET_DOWNLOAD_BENCH_BYTES = 128ull << 20;

// The kernel's figure of this process in KiB ("VmHWM" is the peak since the last reset).
std::uint64_t status_kib(std::string_view field)
{
    auto status = read_file_bytes("/proc/self/status");
    if (!status)
        return 0;
    auto at = status->find(std::string(field) + ":");
    return at == std::string::npos ? 0 : std::strtoull(status->c_str() + at + field.size() + 1, nullptr, 10);
}

// Resets the peak to the current size; the growth of a run is then VmHWM after it less VmRSS before it.
void reset_peak()
{
    if (auto* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

// A home, cache and Downloads folder below the build folder, a signed-in scope, and the loopback server.
struct DownloadBench {
    DownloadBench()
    {
        auto home = data_folder() / "download-home";
        fs::create_directories(home / "Downloads");
        env.set("HOME", home.string());
        env.set("XDG_CACHE_HOME", (home / "cache").string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("XDG_DATA_HOME", (home / "data").string());
        for (char const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            env.set(name, std::nullopt);
        set_active_account_id("bench");
        server.emplace(Json { { "/big.bin", { { "generated", DOWNLOAD_BENCH_BYTES } } },
            { "/asset.bin", { { "generated", ASSET_DOWNLOAD_BENCH_BYTES } } } });
    }
    ~DownloadBench()
    {
        set_active_account_id(std::nullopt);
        std::error_code ignored;
        fs::remove_all(data_folder() / "download-home", ignored);
    }

    Quill::Testing::ScopedEnv env;
    std::optional<Quill::Testing::FakeHttp> server;
    App app;
};

} // namespace

// One iteration downloads the body with ours (the landing only removes the file), then with curl.
static void BM_IncomingDownloadVersusCurl(benchmark::State& state)
{
    DownloadBench bench;
    auto url = bench.server->url("/big.bin");
    auto curl_file = data_folder() / "download-home" / "curl.bin";
    std::uint64_t landed = 0;
    IncomingEnv env;
    env.land = [&](App&, fs::path const& path, std::string const&, std::string const&, std::string const&) {
        landed = fs::file_size(path);
        incoming_discard(path);
        return true;
    };
    double ours = 0, curl = 0, growth_mib = 0;
    for (auto _ : state) {
        landed = 0;
        auto before = status_kib("VmRSS");
        reset_peak();
        auto start = Clock::now();
        receive_incoming_download(bench.app, { IncomingRequest::Url { url, "" } }, env);
        auto took = seconds_since(start);
        growth_mib = std::max(growth_mib, static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
        if (landed != DOWNLOAD_BENCH_BYTES) {
            state.SkipWithError("the download did not land whole");
            return;
        }
        ours += took;
        state.SetIterationTime(took);
        auto reference = timed_run(fmt::format("curl -s -o '{}' '{}'", curl_file.string(), url));
        fs::remove(curl_file);
        if (!reference) {
            state.SkipWithError("curl did not run");
            return;
        }
        curl += *reference;
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["curl_s"] = curl / runs;
    state.counters["ratio_to_curl"] = curl / ours;
    state.counters["peak_growth_MiB"] = growth_mib;
    state.counters["ours_MiB_per_s"] = runs * 512.0 / ours;
}
BENCHMARK(BM_IncomingDownloadVersusCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_AssetDownloadPeakOverBody(benchmark::State& state)
{
    DownloadBench bench;
    auto url = bench.server->url("/asset.bin");
    double worst = 0;
    for (auto _ : state) {
        auto before = status_kib("VmRSS");
        reset_peak();
        auto start = Clock::now();
        auto saved = download_asset(url, "asset.bin");
        state.SetIterationTime(seconds_since(start));
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }
        fs::remove(*saved);
        auto growth = static_cast<double>(status_kib("VmHWM") - before) * 1024.0;
        worst = std::max(worst, growth / static_cast<double>(ASSET_DOWNLOAD_BENCH_BYTES));
    }
    state.counters["peak_over_body"] = worst;
}
BENCHMARK(BM_AssetDownloadPeakOverBody)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

constexpr int META_FILES_EACH = 250;
constexpr std::array<char const*, 4> META_EXTENSIONS = { "png", "jpg", "webp", "tif" };

// 1,000 pictures in four formats, made once (vips) and kept; the list of their paths, or an error text.
std::string ensure_meta_files(std::vector<fs::path>& files)
{
    auto folder = data_folder() / "meta";
    auto marker = data_folder() / "meta.done";
    files.clear();
    for (auto extension : META_EXTENSIONS)
        for (int i = 0; i < META_FILES_EACH; ++i)
            files.push_back(folder / fmt::format("p{:03}.{}", i, extension));
    if (fs::exists(marker))
        return {};
    fs::create_directories(folder);
    auto base = folder / "base.v";
    if (std::system(fmt::format("vips black '{}' 1920 1080 --bands 3 >/dev/null 2>&1", base.string()).c_str()) != 0)
        return "vips did not run (libvips-tools)";
    for (auto extension : META_EXTENSIONS) {
        auto first = folder / fmt::format("p000.{}", extension);
        if (std::system(fmt::format("vips copy '{}' '{}' >/dev/null 2>&1", base.string(), first.string()).c_str()) != 0)
            return "vips did not run (libvips-tools)";
        for (int i = 1; i < META_FILES_EACH; ++i) {
            std::error_code error;
            fs::copy_file(
                first, folder / fmt::format("p{:03}.{}", i, extension), fs::copy_options::overwrite_existing, error);
            if (error)
                return "could not copy the pictures";
        }
    }
    fs::remove(base);
    if (!make_empty_file(marker))
        return "could not mark the pictures as made";
    return {};
}

std::vector<std::int64_t> add_rows(Workspace& space, std::vector<fs::path> const& files, std::string const& kind)
{
    std::vector<std::int64_t> ids;
    auto connection = space.connection();
    (void)connection.execute_batch("BEGIN");
    for (auto const& file : files) {
        (void)connection.execute("INSERT INTO asset (uid, kind, title, path, storage, created_at, updated_at) "
                                 "VALUES ('asset:' || ?1, ?2, 't', ?1, 'copy', 1, 1)",
            file.string(), kind);
        ids.push_back(connection.last_insert_rowid());
    }
    (void)connection.execute_batch("COMMIT");
    return ids;
}

} // namespace

// One iteration asks for the metadata of every picture (through the command, or the file function alone), then runs
// vipsheader once over all of them.
static void meta_versus_vipsheader(benchmark::State& state, bool through_command)
{
    auto& space = workspace();
    std::vector<fs::path> files;
    if (space.failure.empty())
        space.failure = ensure_meta_files(files);
    if (!space.failure.empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    static std::vector<std::int64_t> ids = add_rows(space, files, "image");
    std::string command_line = "vipsheader";
    for (auto const& file : files)
        command_line += " '" + file.string() + "'";
    double ours = 0, vipsheader = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t sized = 0;
        if (through_command) {
            for (auto id : ids) {
                auto answer = space.call("asset_meta", Json { { "id", id } });
                sized += answer.ok && answer.body.find("null") == std::string::npos;
            }
        } else {
            for (auto const& file : files)
                sized += asset_file_meta(file).width.has_value();
        }
        auto took = seconds_since(start);
        if (sized != files.size())
            state.SkipWithError("a picture answered no size");
        ours += took;
        state.SetIterationTime(took);
        auto reference = timed_run(command_line);
        if (!reference) {
            state.SkipWithError("vipsheader did not run (libvips-tools)");
            return;
        }
        vipsheader += *reference;
    }
    state.counters["vipsheader_ms"] = vipsheader * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = vipsheader / ours;
    state.counters["files_per_s"] = static_cast<double>(files.size() * state.iterations()) / ours;
}

static void BM_MetaCommandVersusVipsheader(benchmark::State& state)
{
    meta_versus_vipsheader(state, true);
}
BENCHMARK(BM_MetaCommandVersusVipsheader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_MetaFileVersusVipsheader(benchmark::State& state)
{
    meta_versus_vipsheader(state, false);
}
BENCHMARK(BM_MetaFileVersusVipsheader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One iteration copies the 1 GiB file out through the command, then with cp, into one folder emptied between.
static void BM_CopyOutVersusCp(benchmark::State& state)
{
    auto& space = workspace();
    if (!space.large().empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    static std::int64_t id = add_rows(space, { space.large_file }, "other").front();
    auto out = data_folder() / "copy-out";
    double ours = 0, cp = 0;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(out, ignored);
        fs::create_directories(out);
        auto start = Clock::now();
        auto answer = space.call("asset_copy_out", Json { { "id", id }, { "dest", out.string() } });
        auto took = seconds_since(start);
        if (!answer.ok)
            state.SkipWithError(answer.body.c_str());
        ours += took;
        state.SetIterationTime(took);
        fs::remove_all(out, ignored);
        fs::create_directories(out);
        auto reference = timed_run("cp '" + space.large_file.string() + "' '" + out.string() + "/'");
        if (!reference) {
            state.SkipWithError("cp did not run (coreutils)");
            return;
        }
        cp += *reference;
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
    state.counters["cp_s"] = cp / static_cast<double>(state.iterations());
    state.counters["ratio"] = cp / ours;
}
BENCHMARK(BM_CopyOutVersusCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One run of the start-up migrations over 10,000 extension-less PNG copies in the library root.
static void BM_StartupRepair(benchmark::State& state)
{
    auto& space = workspace();
    if (!space.failure.empty()) {
        state.SkipWithError(space.failure.c_str());
        return;
    }
    constexpr int ROWS = 10'000;
    auto root = asset_library_root();
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    png += std::string(48, '\0');
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::create_directories(root);
        std::vector<fs::path> files;
        for (int i = 0; i < ROWS; ++i) {
            files.push_back(root / fmt::format("scan{}", i));
            (void)create_new_file(files.back(), png + std::to_string(i));
        }
        (void)space.connection().execute(
            "DELETE FROM asset WHERE kind IN ('other', 'image') AND path LIKE ?1", root.string() + "/%");
        add_rows(space, files, "other");
        state.ResumeTiming();
        asset_store_migrate(*space.handle, [](std::string_view) {});
    }
    auto left = space.connection().query_row(
        "SELECT count(*) FROM asset WHERE kind = 'other' AND path LIKE ?1",
        [](Statement& row) { return row.column_int64(0); }, root.string() + "/%");
    if (!left || *left != 0)
        state.SkipWithError("the repair left rows unrepaired");
    state.counters["rows_per_s"] = benchmark::Counter(ROWS, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StartupRepair)->Unit(benchmark::kMillisecond)->Iterations(1);

namespace {

constexpr int IMPORT_FILES = 10'000;
constexpr int IMPORT_FOLDERS = 100;
constexpr std::size_t IMPORT_FILE_BYTES = 16 << 10;
constexpr int IMPORT_BLOCK = 1'000;

// An empty library of its own: a fresh database and home, temporary files below the build folder.
struct ImportWorkspace : TemporaryFilesInBuildFolder, Bench::CommandWorkspace {
    ImportWorkspace()
        : CommandWorkspace([](CommandRegistry& registry) { register_assets_commands(registry); })
    {
    }
    Answer call(std::string_view name, Json const& arguments) { return bridge.start(name, arguments.dump()).get(); }
};

// The same files below each of the folders: distinct content (no import is a duplicate), names of six kinds.
std::vector<std::vector<fs::path>> make_import_files(std::vector<fs::path> const& folders)
{
    static constexpr char const* EXTENSIONS[] = { "jpg", "png", "mp4", "mp3", "ttf", "svg", "txt" };
    std::vector<std::vector<fs::path>> made(folders.size());
    std::string bytes(IMPORT_FILE_BYTES, '\0');
    std::uint64_t state = 0x2545f4914f6cdd1dULL;
    for (int index = 0; index < IMPORT_FILES; ++index) {
        for (auto& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state);
        }
        auto relative = fs::path(fmt::format("d{:03}", index % IMPORT_FOLDERS))
            / fmt::format("asset-{:05}.{}", index, EXTENSIONS[index % std::size(EXTENSIONS)]);
        for (std::size_t folder = 0; folder < folders.size(); ++folder) {
            auto path = folders[folder] / relative;
            fs::create_directories(path.parent_path());
            if (auto created = create_new_file(path, bytes); !created || !*created)
                return {};
            made[folder].push_back(path);
        }
    }
    return made;
}

} // namespace

// One run imports 10,000 files into an empty library, then copies and hashes the same files with coreutils.
static void BM_ImportTenThousandVersusCpAndSha256sum(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        ImportWorkspace space;
        auto base = data_folder() / "import";
        std::error_code ignored;
        fs::remove_all(base, ignored);
        fs::remove_all(asset_library_root(), ignored);
        auto files = make_import_files({ base / "ours", base / "reference" });
        if (!space.failure.empty() || files.size() != 2 || files[0].size() != std::size_t(IMPORT_FILES)) {
            state.SkipWithError(space.failure.empty() ? "could not make the files to import" : space.failure.c_str());
            return;
        }
        state.ResumeTiming();

        std::vector<double> blocks;
        auto start = Clock::now();
        auto block_start = start;
        for (int index = 0; index < IMPORT_FILES; ++index) {
            auto answer = space.call("asset_import", Json { { "path", files[0][index].string() } });
            if (!answer.ok || answer.body.find("\"deduped\":false") == std::string::npos) {
                state.SkipWithError(answer.body.c_str());
                return;
            }
            if ((index + 1) % IMPORT_BLOCK == 0) {
                blocks.push_back(seconds_since(block_start));
                block_start = Clock::now();
            }
        }
        auto ours = seconds_since(start);

        auto copy = base / "reference-copy";
        auto reference = timed_run(fmt::format("cp -r '{}' '{}' && cd '{}' && sha256sum -- */*",
            (base / "reference").string(), copy.string(), copy.string()));
        state.PauseTiming();
        if (!reference) {
            state.SkipWithError("cp or sha256sum did not run (coreutils)");
            return;
        }
        state.counters["first_1000_s"] = blocks.front();
        state.counters["last_1000_s"] = blocks.back();
        state.counters["last_over_first"] = blocks.back() / blocks.front();
        state.counters["whole_s"] = ours;
        state.counters["cp_sha256sum_s"] = *reference;
        state.counters["whole_over_reference"] = ours / *reference;
        std::string cumulative;
        double sum = 0;
        for (auto block : blocks)
            cumulative += fmt::format(" {:.2f}", sum += block);
        std::printf("[import] cumulative seconds after each 1,000:%s\n", cumulative.c_str());
        fs::remove_all(base, ignored);
        fs::remove_all(asset_library_root(), ignored);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportTenThousandVersusCpAndSha256sum)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
