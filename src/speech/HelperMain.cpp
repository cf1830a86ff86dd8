// quillstrand-speech: one speech engine of the sherpa-onnx library, driven by frames on standard input and
// answering frames on standard output. The application runs it as a child so that a voice folder the library
// cannot read (which may end the process) ends only this helper.

#include "common/Files.h"
#include "common/System.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <sys/prctl.h>
#include <sys/uio.h>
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

// Sends all of `parts`, resuming after short writes. 0 on success, else the error number.
int send_parts(std::span<iovec> left)
{
    while (!left.empty()) {
        auto sent = ::writev(g_frames_out, left.data(), static_cast<int>(left.size()));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return errno;
        auto count = static_cast<std::size_t>(sent);
        while (!left.empty() && count >= left.front().iov_len) {
            count -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (!left.empty()) {
            left.front().iov_base = static_cast<char*>(left.front().iov_base) + count;
            left.front().iov_len -= count;
        }
    }
    return 0;
}

// Sends a clip inside an audio frame, head and samples in one write straight from the library's buffer, so that
// the application wakes once for the whole clip.
bool send_clip(GeneratedClip const& clip)
{
    auto samples = clip.samples();
    auto head = audio_frame_head(clip.sample_rate(), samples.size());
    iovec parts[2] = { { head.data(), head.size() }, { const_cast<float*>(samples.data()), samples.size_bytes() } };
    return send_parts(parts) == 0;
}

void report(std::string_view line)
{
    std::fprintf(stderr, "[speech] %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// The parent's process id the command line names; nothing when it names none; an error when it is malformed.
Result<std::optional<pid_t>> parent_argument(std::span<char*> arguments)
{
    if (arguments.empty())
        return std::optional<pid_t>();
    if (arguments.size() != 2 || std::string_view(arguments[0]) != PARENT_PID_ARGUMENT)
        return fail("命令行不对");
    std::string_view text(arguments[1]);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return fail("命令行不对");
    return std::optional<pid_t>(pid);
}

} // namespace

int main(int argc, char** argv)
{
    // Ends with the application even if the application could not close our input first. The application asks for
    // this signal too when it starts us; asking here covers any parent. The signal comes when the thread that
    // started us ends, which in the application is a thread that lasts as long as it does.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto parent = parent_argument({ argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0)) });
    if (!parent) {
        report(parent.error());
        return 2;
    }
    // The signal above covers only a parent that ends from now on: one that ended before has left us to another
    // process, and nobody is left to ask anything.
    if (*parent && ::getppid() != **parent)
        return 1;
    // The frames leave on a private copy of standard output; anything the library prints goes to standard error.
    g_frames_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (g_frames_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;

    // A clip's buffers are large. Handing them back to the system after every request makes the next request
    // fault every page in again, which costs far more than the synthesis; keep them for reuse instead.
    keep_freed_memory_for_reuse();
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
                auto clip = engine ? engine->generate_clip(*generation) : Result<GeneratedClip>(fail("没有引擎"));
                if (clip)
                    sent = send_clip(*clip);
                else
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
