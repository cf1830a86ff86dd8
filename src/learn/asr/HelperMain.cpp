// quillstrand-asr: recognises one WAVE file window by window with the sherpa-onnx library and prints what it found,
// one JSON line per step (see HelperLines.h). A damaged model can make the library end the process; here that ends
// only this helper, and the application reads the end from the lines it got and the exit status.
// usage: quillstrand-asr MODEL_DIR WAV LANGUAGE THREADS [debug]

#include "common/Text.h"
#include "learn/asr/HelperLines.h"
#include "learn/asr/Model.h"
#include "speech/SherpaOnnx.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>

using namespace Quill;
using namespace Quill::Speech;

namespace {

constexpr std::size_t WINDOW_SAMPLES = 320000;
constexpr std::int32_t SAMPLE_RATE = 16000;

int leave(AsrHelperExit status)
{
    return static_cast<int>(status);
}

void print_line(AsrHelperLine const& line)
{
    auto text = asr_helper_line(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<std::unique_ptr<OfflineRecognizer>> asr_recognizer_new(std::shared_ptr<SherpaOnnxAsrLibrary const> library,
    std::filesystem::path const& model_dir, std::string const& language, int threads, bool debug)
{
    return OfflineRecognizer::create(std::move(library),
        { .model = (model_dir / SENSE_VOICE_MODEL_FILE).string(),
            .tokens = (model_dir / SENSE_VOICE_TOKENS_FILE).string(),
            .language = language,
            .threads = threads,
            .debug = debug });
}

// The library's JSON for one window; nothing when it gave none.
std::optional<std::string> asr_decode_window(OfflineRecognizer const& recognizer, std::span<float const> samples)
{
    return recognizer.decode(samples);
}

} // namespace

int main(int argc, char** argv)
{
    // Ends with the application even if the application could not kill us first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 5 && !(argc == 6 && std::string_view(argv[5]) == "debug")) {
        std::fprintf(stderr, "usage: quillstrand-asr MODEL_DIR WAV LANGUAGE THREADS [debug]\n");
        return leave(AsrHelperExit::Usage);
    }
    auto threads = parse_decimal_u32(argv[4]);
    if (!threads || *threads > 1024) {
        std::fprintf(stderr, "quillstrand-asr: THREADS is not a count: %s\n", argv[4]);
        return leave(AsrHelperExit::Usage);
    }
    auto library = load_sherpa_onnx_asr(sherpa_onnx_library_dir());
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        return leave(AsrHelperExit::Library);
    }
    auto wave = LibraryWave::read(*library, argv[2]);
    if (!wave)
        return leave(AsrHelperExit::Unreadable);
    auto samples = wave->samples();
    print_line(AsrWaveLine { wave->sample_rate(), static_cast<std::int64_t>(samples.size()) });
    if (wave->sample_rate() != SAMPLE_RATE)
        return leave(AsrHelperExit::WrongRate);
    auto recognizer = asr_recognizer_new(*library, argv[1], argv[3], static_cast<int>(*threads), argc == 6);
    if (!recognizer) {
        std::fprintf(stderr, "%s\n", recognizer.error().c_str());
        return leave(AsrHelperExit::NoRecognizer);
    }
    print_line(AsrReadyLine {});
    auto total = static_cast<std::uint32_t>((samples.size() + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
    for (std::uint32_t number = 1; number <= total; ++number) {
        auto window = samples.subspan((number - 1) * WINDOW_SAMPLES);
        auto result = asr_decode_window(**recognizer, window.first(std::min(window.size(), WINDOW_SAMPLES)));
        if (!result)
            return leave(AsrHelperExit::NoResult);
        print_line(AsrWindowLine { number, total, std::move(*result) });
    }
    return leave(AsrHelperExit::Done);
}
