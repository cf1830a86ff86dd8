// quillstrand-speech: one speech engine of the sherpa-onnx library, driven by frames on standard input and
// answering frames on standard output. The application runs it as a child so that a voice folder the library
// cannot read (which may end the process) ends only this helper.

#include "common/Files.h"
#include "common/System.h"
#include "speech/Protocol.h"
#include "speech/SherpaOnnx.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <span>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Speech;

namespace {

// Requests hold a configuration or a text; nothing the application sends comes near this.
constexpr std::size_t MAX_REQUEST_PAYLOAD = 64u << 20;
// The region keeps this much of a long clip's pages for the next clips; the rest goes back to the system once a
// shorter clip follows. About a minute and a half of samples at 22 kHz.
constexpr std::size_t KEPT_REGION_BYTES = 8u << 20;
// After an answer, the next request is looked for without sleeping for up to this long, when the request before
// came that soon after its answer (a burst of short syntheses). Waking a sleeping process costs tens of
// microseconds on some virtual machines; a helper left waiting spins once and then sleeps until asked.
constexpr auto REQUEST_SPIN = std::chrono::microseconds(1000);

using Clock = std::chrono::steady_clock;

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

// The shared sample region the application handed us, if it did.
struct SharedRegion {
    int fd { -1 };
    float* samples { nullptr };
    std::size_t capacity { 0 };
    // How far clips have written into the region since its pages were last handed back.
    std::size_t touched_bytes { 0 };

    static std::optional<SharedRegion> open(int fd)
    {
        struct stat file;
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fstat(fd, &file) != 0 || file.st_size < 4)
            return std::nullopt;
        auto size = static_cast<std::size_t>(file.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return std::nullopt;
        return SharedRegion { fd, static_cast<float*>(mapped), size / sizeof(float) };
    }

    // Copies the samples to the start of the region; false when they do not fit.
    bool put(std::span<float const> clip)
    {
        if (clip.size() > capacity)
            return false;
        auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        auto keep = (std::max(clip.size_bytes(), KEPT_REGION_BYTES) + page - 1) / page * page;
        if (touched_bytes > keep) {
            // Best effort: a region that cannot give pages back only holds on to them.
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(keep),
                static_cast<off_t>(touched_bytes - keep));
            touched_bytes = keep;
        }
        std::memcpy(samples, clip.data(), clip.size_bytes());
        touched_bytes = std::max(touched_bytes, clip.size_bytes());
        return true;
    }
};

// Sends a clip: through the region when there is one and it fits, else inside an audio frame, head and samples
// in one write straight from the library's buffer, so that the application wakes once for the whole clip.
bool send_clip(GeneratedClip const& clip, std::optional<SharedRegion>& region)
{
    auto samples = clip.samples();
    if (region && region->put(samples))
        return write_all_to_fd(g_frames_out, shared_audio_frame(clip.sample_rate(), samples.size())).has_value();
    auto head = audio_frame_head(clip.sample_rate(), samples.size());
    iovec parts[2] = { { head.data(), head.size() }, { const_cast<float*>(samples.data()), samples.size_bytes() } };
    return send_parts(parts) == 0;
}

// Reads what has come of the next request into `buffer`: looking for it without sleeping until `spin_until`, letting
// any other thread ready on this processor go first, then waiting. Standard input does not block, so that a request
// already there is taken in one call. 0 at the end of the input, -1 on an error.
ssize_t read_request(std::span<char> buffer, Clock::time_point spin_until)
{
    for (;;) {
        auto count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count >= 0 || (errno != EINTR && errno != EAGAIN))
            return count;
        if (errno == EINTR)
            continue;
        if (Clock::now() < spin_until) {
            ::sched_yield();
            continue;
        }
        pollfd input { STDIN_FILENO, POLLIN, 0 };
        if (::poll(&input, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

void report(std::string_view line)
{
    std::fprintf(stderr, "[speech] %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    // Ends with the application even if the application could not close our input first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    // The frames leave on a private copy of standard output; anything the library prints goes to standard error.
    g_frames_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, SHARED_SAMPLES_FD + 1);
    if (g_frames_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;
    std::optional<SharedRegion> region;
    if (argc > 1 && std::string_view(argv[1]) == SHARED_SAMPLES_ARGUMENT) {
        region = SharedRegion::open(SHARED_SAMPLES_FD);
        if (!region)
            report("共享样本区打不开，声音改走管道");
    }

    // A clip's buffers are large. Handing them back to the system after every request makes the next request
    // fault every page in again, which costs far more than the synthesis; keep them for reuse instead.
    keep_freed_memory_for_reuse();
    std::shared_ptr<SherpaOnnxLibrary const> library;
    std::unique_ptr<OfflineTts> engine;
    FrameReader reader(MAX_REQUEST_PAYLOAD);
    char buffer[64 * 1024];
    // When the last answer went out, if the last read answered anything.
    std::optional<Clock::time_point> answered;
    bool in_burst = false;
    // Best effort: a descriptor left blocking only makes each read wait for its request.
    if (int flags = ::fcntl(STDIN_FILENO, F_GETFL); flags >= 0)
        ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        auto count = read_request(buffer, in_burst && answered ? *answered + REQUEST_SPIN : Clock::time_point());
        if (count <= 0)
            break;
        in_burst = answered && Clock::now() - *answered <= REQUEST_SPIN;
        answered.reset();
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
                    sent = send_clip(*clip, region);
                else
                    sent = send(FrameKind::NoAudio);
            } else {
                report("收到不该收的帧");
                return 2;
            }
            if (!sent)
                return 0;
            answered = Clock::now();
        }
    }
    return 0;
}
