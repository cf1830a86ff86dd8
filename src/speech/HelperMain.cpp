// quillstrand-speech: one speech engine of the sherpa-onnx library, driven by frames on standard input and
// answering frames on standard output. The application runs it as a child so that a voice folder the library
// cannot read (which may end the process) ends only this helper.

#include "common/Files.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Speech;

namespace {

// Requests hold a configuration or a text; nothing the application sends comes near this.
constexpr std::size_t MAX_REQUEST_PAYLOAD = 64u << 20;

int g_frames_out = -1;

bool send(FrameKind kind, std::string_view payload = {})
{
    auto written = write_all_to_fd(g_frames_out, encode_frame(kind, payload));
    return written.has_value();
}

void report(std::string_view line)
{
    std::fprintf(stderr, "[speech] %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

} // namespace

int main()
{
    // Ends with the application even if the application could not close our input first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    // The frames leave on a private copy of standard output; anything the library prints goes to standard error.
    g_frames_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_frames_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;

    std::shared_ptr<SherpaOnnxLibrary const> library;
    std::unique_ptr<OfflineTts> engine;
    FrameReader reader(MAX_REQUEST_PAYLOAD);
    char buffer[64 * 1024];
    for (;;) {
        auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        if (auto fed = reader.feed({ buffer, static_cast<std::size_t>(count) }); !fed) {
            report(fed.error());
            return 2;
        }
        while (auto frame = reader.next()) {
            bool sent = true;
            if (frame->kind == FrameKind::CreateTts) {
                engine.reset();
                auto config = decode_engine_config(frame->payload);
                if (!config) {
                    report(config.error());
                    return 2;
                }
                if (!library) {
                    auto loaded = load_sherpa_onnx(sherpa_onnx_library_dir());
                    if (!loaded)
                        report(loaded.error());
                    else
                        library = *loaded;
                }
                if (library) {
                    auto created = OfflineTts::create(library, *config);
                    if (created)
                        engine = std::move(*created);
                    else
                        report(created.error());
                }
                sent = send(engine ? FrameKind::Created : FrameKind::Failed);
            } else if (frame->kind == FrameKind::Generate) {
                auto generation = decode_generation(frame->payload);
                if (!generation) {
                    report(generation.error());
                    return 2;
                }
                auto audio = engine ? engine->generate(*generation) : Result<GeneratedAudio>(fail("没有引擎"));
                if (audio) {
                    auto const& samples = audio->samples;
                    sent = write_all_to_fd(g_frames_out, audio_frame_head(audio->sample_rate, samples.size()))
                        && write_all_to_fd(g_frames_out,
                            { reinterpret_cast<char const*>(samples.data()), samples.size() * sizeof(float) });
                } else
                    sent = send(FrameKind::NoAudio);
            } else {
                report("收到不该收的帧");
                return 2;
            }
            if (!sent)
                return 0;
        }
    }
    return 0;
}
