// quillstrand-asr: recognises one WAVE file window by window with the sherpa-onnx library and prints what it found,
// one JSON line per step (see HelperLines.h). A damaged model can make the library end the process; here that ends
// only this helper, and the application reads the end from the lines it got and the exit status.
// usage: quillstrand-asr MODEL_DIR WAV LANGUAGE THREADS [debug]

#include "common/Text.h"
#include "learn/asr/HelperLines.h"
#include "learn/asr/Model.h"
#include "learn/asr/Wave.h"
#include "speech/SherpaOnnx.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

struct Audio {
    int fd { -1 };
    WaveFormat format;
};

// Opens the file without waiting (a pipe put in its place is refused, not waited on) and reads its header.
std::optional<Audio> open_audio(char const* path)
{
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto const size = static_cast<std::uint64_t>(status.st_size);
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, WAVE_HEADER_MAX_BYTES)), '\0');
    auto read = ::pread(fd, head.data(), head.size(), 0);
    if (read < 0) {
        ::close(fd);
        return std::nullopt;
    }
    head.resize(static_cast<std::size_t>(read));
    auto format = parse_wave_header(head, size);
    if (!format) {
        std::fprintf(stderr, "quillstrand-asr: %s: %s\n", path, format.error().c_str());
        ::close(fd);
        return std::nullopt;
    }
    return Audio { fd, *format };
}

// The first channel of `count` frames from frame `first` into `samples`, read a bounded piece at a time (a frame of
// many channels is large); false when the file no longer holds them.
bool read_window(Audio const& audio, std::uint64_t first, std::size_t count, float* samples)
{
    constexpr std::size_t PIECE_BYTES = 1 << 20;
    auto const frame_bytes = audio.format.frame_bytes;
    std::size_t const piece_frames = std::max<std::size_t>(1, PIECE_BYTES / frame_bytes);
    std::string bytes;
    for (std::size_t done = 0; done < count;) {
        auto const frames = std::min(piece_frames, count - done);
        bytes.resize(frames * frame_bytes);
        auto const offset = audio.format.data_offset + (first + done) * frame_bytes;
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            auto read
                = ::pread(audio.fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0)
                return false;
            filled += static_cast<std::size_t>(read);
        }
        wave_first_channel(bytes, audio.format, frames, samples + done);
        done += frames;
    }
    return true;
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
    // The audio first, before the library: whatever is wrong with the file is told as the audio's fault, and a
    // helper that dies after the wave line died on the model.
    auto audio = open_audio(argv[2]);
    if (!audio)
        return leave(AsrHelperExit::Unreadable);
    auto const& format = audio->format;
    print_line(AsrWaveLine { format.sample_rate, static_cast<std::int64_t>(format.frames) });
    if (format.sample_rate != SAMPLE_RATE)
        return leave(AsrHelperExit::WrongRate);
    auto library = load_sherpa_onnx_asr(sherpa_onnx_library_dir());
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        return leave(AsrHelperExit::Library);
    }
    auto recognizer = asr_recognizer_new(*library, argv[1], argv[3], static_cast<int>(*threads), argc == 6);
    if (!recognizer) {
        std::fprintf(stderr, "%s\n", recognizer.error().c_str());
        return leave(AsrHelperExit::NoRecognizer);
    }
    print_line(AsrReadyLine {});
    // One window of samples at a time: a file of any length costs the same memory.
    auto total = static_cast<std::uint32_t>((format.frames + WINDOW_SAMPLES - 1) / WINDOW_SAMPLES);
    std::vector<float> samples(WINDOW_SAMPLES);
    for (std::uint32_t number = 1; number <= total; ++number) {
        auto const first = std::uint64_t(number - 1) * WINDOW_SAMPLES;
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW_SAMPLES, format.frames - first));
        if (!read_window(*audio, first, count, samples.data()))
            return leave(AsrHelperExit::Unreadable);
        auto result = asr_decode_window(**recognizer, std::span<float const>(samples.data(), count));
        if (!result)
            return leave(AsrHelperExit::NoResult);
        print_line(AsrWindowLine { number, total, std::move(*result) });
    }
    return leave(AsrHelperExit::Done);
}
