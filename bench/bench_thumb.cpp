// Thumbnails and the clipboard, each against a named reference in the same run:
// - cold `make_thumbnail` of 20 JPEGs of 4000 × 3000 and 20 PNGs of 2000 × 1500 to 320 px, images per second against
//   `vipsthumbnail -s 320` (one thread, JPEG output at quality 82) on the same files;
// - a cached hit against reading the entry and base64-encoding it;
// - `clip_poll` through the command with recording on (a private Xvfb, the text owned by xclip) against runs of
//   `xclip -o`;
// - the peak resident memory of 8 concurrent requests for 24-megapixel pictures (JPEG, then PNG).
#include "BenchClock.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "image/Image.h"
#include "lib/TestBridge.h"
#include "platform/GtkClipboard.h"
#include "shell/ShellTestSupport.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workbench/clip/ClipHistory.h"
#include "workbench/thumb/Thumbnail.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtk/gtk.h>
#include <numbers>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A photograph-like picture: waves, a gradient and grain, different for each seed.
Image photo(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    Image image { width, height, 3, {} };
    image.pixels.resize(std::size_t(width) * height * 3);
    auto tau = 2 * std::numbers::pi;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto grain = double((x * 7919u + y * 104729u + seed * 31u) % 17) - 8.0;
            auto* pixel = &image.pixels[(std::size_t(y) * width + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(
                std::clamp(128 + 90 * std::sin(tau * (x + seed * 50) / 700.0) + grain, 0.0, 255.0));
            pixel[1] = static_cast<std::uint8_t>(std::clamp(128 + 80 * std::cos(tau * y / 500.0) + grain, 0.0, 255.0));
            pixel[2] = static_cast<std::uint8_t>(std::clamp(30 + 190.0 * x / width * y / height + grain, 0.0, 255.0));
        }
    }
    return image;
}

void write_bytes(fs::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The 40 pictures of the cold run, made once.
struct Corpus {
    TempDir dir;
    std::vector<fs::path> files;
    Corpus()
    {
        for (std::uint32_t i = 0; i < 20; ++i) {
            files.push_back(dir / fmt::format("photo{:02}.jpg", i));
            write_bytes(files.back(), *encode_jpeg(photo(4000, 3000, i), 90));
        }
        for (std::uint32_t i = 0; i < 20; ++i) {
            files.push_back(dir / fmt::format("scan{:02}.png", i));
            write_bytes(files.back(), *encode_png(photo(2000, 1500, 100 + i)));
        }
    }
};

Corpus& corpus()
{
    static Corpus instance;
    return instance;
}

void BM_ColdThumbnailsAgainstVipsthumbnail(benchmark::State& state)
{
    auto& files = corpus().files;
    double ours = 0, vips = 0;
    int runs = 0;
    for (auto _ : state) {
        TempDir cache;
        auto begin = Bench::Clock::now();
        for (auto const& file : files) {
            if (!make_thumbnail(cache.path(), file.string(), 320)) {
                state.SkipWithError("a thumbnail failed");
                return;
            }
        }
        ours += Bench::seconds_since(begin);

        TempDir out;
        std::string line
            = fmt::format("VIPS_CONCURRENCY=1 vipsthumbnail -s 320 -o '{}/%s.jpg[Q=82]'", out.path().string());
        for (auto const& file : files)
            line += " '" + file.string() + "'";
        begin = Bench::Clock::now();
        if (std::system((line + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError("vipsthumbnail failed (libvips-tools)");
            return;
        }
        vips += Bench::seconds_since(begin);
        ++runs;
    }
    auto images = double(files.size()) * runs;
    state.counters["ours_images_per_s"] = images / ours;
    state.counters["vips_images_per_s"] = images / vips;
    state.counters["ratio_to_vips"] = vips / ours;
}
BENCHMARK(BM_ColdThumbnailsAgainstVipsthumbnail)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedHitAgainstReadAndEncode(benchmark::State& state)
{
    TempDir cache;
    auto const& file = corpus().files.front();
    auto first = make_thumbnail(cache.path(), file.string(), 320);
    if (!first) {
        state.SkipWithError("no thumbnail");
        return;
    }
    fs::path entry;
    for (auto const& found : fs::directory_iterator(cache.path()))
        entry = found.path();
    constexpr int rounds = 2000;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        auto begin = Bench::Clock::now();
        for (int i = 0; i < rounds; ++i)
            benchmark::DoNotOptimize(make_thumbnail(cache.path(), file.string(), 320));
        ours += Bench::seconds_since(begin);
        begin = Bench::Clock::now();
        for (int i = 0; i < rounds; ++i)
            benchmark::DoNotOptimize(base64_encode(*read_file_bytes(entry)));
        reference += Bench::seconds_since(begin);
    }
    state.counters["hit_us"] = ours / (rounds * double(state.iterations())) * 1e6;
    state.counters["read_encode_us"] = reference / (rounds * double(state.iterations())) * 1e6;
    state.counters["ratio_to_reference"] = ours / reference;
}
BENCHMARK(BM_CachedHitAgainstReadAndEncode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipPollAgainstXclip(benchmark::State& state)
{
    VirtualDisplay display;
    if (!display.ready() || !gtk_init_check(nullptr, nullptr)) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    TempDir dir;
    auto handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    if (!migrate_db(*handle, options)) {
        state.SkipWithError("no database");
        return;
    }
    App app;
    auto mail = std::make_shared<MailState>();
    mail->set_db(handle);
    app.manage(mail);
    app.manage<Platform::Clipboard>(
        std::make_shared<Platform::GtkTextClipboard>(Platform::default_main_context_post()));
    CommandRegistry registry;
    register_clip_commands(registry);
    TestBridge bridge { app, registry };
    if (std::system("printf 'a copied line\\nand another' | xclip -selection clipboard -i >/dev/null 2>&1") != 0) {
        state.SkipWithError("xclip failed");
        return;
    }
    // xclip serves the selection from a process of its own once it is ready.
    for (auto until = Bench::Clock::now() + 10s; Bench::Clock::now() < until;) {
        if (command_output("xclip -selection clipboard -o 2>/dev/null") == "a copied line\nand another")
            break;
        std::this_thread::sleep_for(20ms);
    }
    constexpr int polls = 300;
    double ours = 0, xclip = 0;
    bool recorded = false;
    for (auto _ : state) {
        std::atomic<bool> done { false };
        std::atomic<bool> failed { false };
        auto begin = Bench::Clock::now();
        std::thread caller([&] {
            (void)bridge.call("clip_set_enabled", Json { { "enabled", true } });
            for (int i = 0; i < polls; ++i) {
                auto answer = bridge.call("clip_poll");
                if (!answer)
                    failed = true;
                else if (!(*answer)["items"].empty())
                    recorded = true;
            }
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        caller.join();
        ours += Bench::seconds_since(begin);
        if (failed) {
            state.SkipWithError("a poll failed");
            return;
        }
        begin = Bench::Clock::now();
        for (int i = 0; i < polls; ++i)
            benchmark::DoNotOptimize(command_output("xclip -selection clipboard -o 2>/dev/null"));
        xclip += Bench::seconds_since(begin);
    }
    auto count = double(polls) * double(state.iterations());
    state.counters["clip_poll_per_s"] = count / ours;
    state.counters["xclip_o_per_s"] = count / xclip;
    state.counters["ratio_to_xclip"] = xclip / ours;
    state.counters["recorded"] = recorded ? 1 : 0;
}
BENCHMARK(BM_ClipPollAgainstXclip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of /proc/self/status in KiB ("VmHWM:" the peak, "VmRSS:" the present size).
long status_kib(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stol(line.substr(field.size()));
    }
    return 0;
}

void BM_Peak8Concurrent24Megapixel(benchmark::State& state)
{
    bool jpeg = state.range(0) == 0;
    TempDir dir;
    std::vector<fs::path> files;
    for (std::uint32_t i = 0; i < 8; ++i) {
        files.push_back(dir / fmt::format("big{}.{}", i, jpeg ? "jpg" : "png"));
        auto picture = photo(6000, 4000, 200 + i);
        write_bytes(files.back(), jpeg ? *encode_jpeg(picture, 90) : *encode_png(picture));
    }
    long baseline = 0, peak = 0;
    for (auto _ : state) {
        TempDir cache;
        std::ofstream("/proc/self/clear_refs") << "5";
        baseline = status_kib("VmRSS:");
        std::vector<std::future<bool>> requests;
        for (auto const& file : files)
            requests.push_back(std::async(std::launch::async,
                [&, file] { return make_thumbnail(cache.path(), file.string(), 320).has_value(); }));
        for (auto& request : requests) {
            if (!request.get())
                state.SkipWithError("a thumbnail failed");
        }
        peak = status_kib("VmHWM:");
    }
    state.counters["peak_above_start_MiB"] = (peak - baseline) / 1024.0;
    state.counters["one_decoded_picture_MiB"] = 6000.0 * 4000 * 3 / (1 << 20);
}
BENCHMARK(BM_Peak8Concurrent24Megapixel)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
