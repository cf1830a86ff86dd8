// quillstrand-speech: one speech engine of the sherpa-onnx library, driven by frames on standard input and
// answering frames on standard output. The application runs it as a child so that a voice folder the library
// cannot read (which may end the process) ends only this helper.

#include "common/Files.h"
#include "common/System.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Speech;

namespace {

// Requests hold a configuration or a text; nothing the application sends comes near this.
constexpr std::size_t MAX_REQUEST_PAYLOAD = 64u << 20;

int g_frames_out = -1;
// Whether the frames leave through a pipe, which can take pages by reference.
bool g_frames_to_pipe = false;

bool send(FrameKind kind, std::string_view payload = {})
{
    auto written = write_all_to_fd(g_frames_out, encode_frame(kind, payload));
    return written.has_value();
}

// A clip sent and perhaps not yet read.
struct ClipInFlight {
    GeneratedClip clip;
    std::string head;
};

// Sends all of `parts` with `transfer` (writev or vmsplice), resuming after short transfers. 0 on success, else
// the error number.
int send_parts(std::span<iovec> left, ssize_t (*transfer)(int, iovec const*, int))
{
    while (!left.empty()) {
        auto sent = transfer(g_frames_out, left.data(), static_cast<int>(left.size()));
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

ssize_t splice_pages(int fd, iovec const* parts, int count)
{
    return ::vmsplice(fd, parts, static_cast<std::size_t>(count), 0);
}

ssize_t write_copies(int fd, iovec const* parts, int count)
{
    return ::writev(fd, parts, count);
}

// True once the application has read everything sent so far, and so no page lent to the pipe is referred to.
bool frames_read()
{
    int unread = 0;
    return ::ioctl(g_frames_out, FIONREAD, &unread) == 0 && unread == 0;
}

// The audio frame's head and the samples, straight from the library's buffer and in one piece, so that the
// application wakes once for the whole clip. With `splice_pages` the pages are lent rather than copied: the pipe
// refers to them until the application reads them, and `clip` must stay untouched until then.
bool send_clip(ClipInFlight& clip, ssize_t (*transfer)(int, iovec const*, int))
{
    auto samples = clip.clip.samples();
    clip.head = audio_frame_head(clip.clip.sample_rate(), samples.size());
    iovec parts[2]
        = { { clip.head.data(), clip.head.size() }, { const_cast<float*>(samples.data()), samples.size_bytes() } };
    return send_parts(parts, transfer) == 0;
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
    struct stat output;
    g_frames_to_pipe = ::fstat(g_frames_out, &output) == 0 && S_ISFIFO(output.st_mode);

    // A clip's buffers are large. Handing them back to the system after every request makes the next request
    // fault every page in again, which costs far more than the synthesis; keep them for reuse instead.
    keep_freed_memory_for_reuse();
    std::shared_ptr<SherpaOnnxLibrary const> library;
    std::unique_ptr<OfflineTts> engine;
    FrameReader reader(MAX_REQUEST_PAYLOAD);
    std::optional<ClipInFlight> in_flight;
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
                if (clip) {
                    // The application reads each answer before it asks again, so the last lent clip is normally
                    // free by now; a clip still in the pipe is kept, and this one copied instead.
                    if (in_flight && frames_read())
                        in_flight.reset();
                    if (!in_flight && g_frames_to_pipe) {
                        in_flight.emplace(std::move(*clip), std::string());
                        sent = send_clip(*in_flight, splice_pages);
                    } else {
                        ClipInFlight copied { std::move(*clip), std::string() };
                        sent = send_clip(copied, write_copies);
                    }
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
