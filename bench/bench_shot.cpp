// Screenshots, each against a named reference in the same run, on a private Xvfb:
// - a 1280 × 800 region shot through the capture layer (private folder, read, base64, delete) against
//   `maim -g 1280x800+0+0 FILE` alone;
// - text recognition of a rendered 1920 × 1080 screenshot, the first call of a fresh recogniser against
//   `tesseract IMG - -l chi_sim+eng` on the same file; warm calls reported.
#include "common/ChildProcess.h"
#include "common/Crypto.h"
#include "shell/ShellTestSupport.h"
#include "shot/RenderText.h"
#include "shot/Shot.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

VirtualDisplay& display()
{
    static VirtualDisplay instance(false, "1280x800x24");
    return instance;
}

// A screen-like picture: paragraphs of Chinese and English text on a 1920 × 1080 canvas.
std::string rendered_screenshot()
{
    char const* texts[] = { "项目周报 Weekly report", "本周完成了截图功能的文字识别", "The capture layer runs maim",
        "下周计划：录屏和区域选择", "Open issues: 3, closed: 12", "会议记录 10:00 – 11:30", "Budget 12,400 CNY",
        "请在周五之前提交报告", "Screenshots are saved in Documents", "谢谢大家的配合" };
    std::vector<TextLine> lines;
    double y = 100;
    for (auto const* text : texts) {
        lines.push_back({ text, 420, y });
        y += 90;
    }
    return render_text_png(1920, 1080, "WenQuanYi Micro Hei 22", lines);
}

void run_or_fail(benchmark::State& state, SpawnOptions const& options)
{
    auto child = ChildProcess::start(options);
    auto ended = child ? child->wait() : Result<ProcessExit>(std::unexpected(child.error()));
    if (!ended || !ended->success())
        state.SkipWithError(fmt::format("{} failed", options.program).c_str());
}

void BM_RegionShotThroughCaptureLayer(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Platform::MaimCapture maim;
    for (auto _ : state) {
        auto image = capture_region_base64(maim, { .x = 0, .y = 0, .width = 1280, .height = 800 });
        if (!image || !*image) {
            state.SkipWithError("no image");
            return;
        }
        benchmark::DoNotOptimize(image->value().size());
    }
}

void BM_RegionShotMaimAlone(benchmark::State& state)
{
    if (!display().ready()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    TempDir folder;
    auto file = (folder / "region.png").string();
    for (auto _ : state) {
        run_or_fail(state,
            { .program = "maim",
                .args = { "-g", "1280x800+0+0", "-u", file },
                .environment = current_environment(),
                .search_path = true });
    }
}

struct Screenshot {
    TempDir folder;
    std::string png = rendered_screenshot();
    fs::path file = folder / "screen.png";
    Screenshot() { std::ofstream(file, std::ios::binary) << png; }
};

Screenshot& screenshot()
{
    static Screenshot instance;
    return instance;
}

void BM_OcrFirstCall(benchmark::State& state)
{
    for (auto _ : state) {
        Platform::TesseractRecognizer recognizer;
        auto lines = shot_ocr_image(recognizer, screenshot().png);
        if (!lines) {
            state.SkipWithError(lines.error().c_str());
            return;
        }
        state.counters["lines"] = static_cast<double>(lines->size());
    }
}

void BM_OcrWarmCall(benchmark::State& state)
{
    static Platform::TesseractRecognizer recognizer;
    (void)shot_ocr_image(recognizer, screenshot().png);
    for (auto _ : state) {
        auto lines = shot_ocr_image(recognizer, screenshot().png);
        benchmark::DoNotOptimize(lines);
    }
}

void BM_OcrTesseractTool(benchmark::State& state)
{
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        run_or_fail(state,
            { .program = "tesseract",
                .args = { screenshot().file.string(), "-", "-l", "chi_sim+eng" },
                .environment = current_environment(),
                .output = null_fd,
                .error = null_fd,
                .search_path = true });
    }
    ::close(null_fd);
}

} // namespace

BENCHMARK(BM_RegionShotMaimAlone)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RegionShotThroughCaptureLayer)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OcrTesseractTool)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OcrFirstCall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OcrWarmCall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
