#include "shot/Shot.h"

#include "common/Confined.h"
#include "common/Error.h"
#include "common/Files.h"
#include "common/Unicode.h"
#include "lib/OnMain.h"
#include "lib/Runtime.h"
#include "lib/States.h"
#include "lib/Trace.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Quill {

static constexpr char const* NO_RECORDING_STATE = "录屏状态没有注册（内部错误）。";
static constexpr char const* BUSY_TEXT = "已经有一段录屏在进行中。先在系统工具栏里点停止，或点「手动终止」。";
// What is kept of the recorder's standard error: its end, where the reason it stopped is.
static constexpr std::size_t RECORDER_ERROR_LIMIT = 64 * 1024;

bool RectF::finite() const
{
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
}

static std::optional<double> parse_number(std::string_view piece)
{
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty() || piece.front() == '+')
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // An out-of-range text ("1e999") is a number too: infinity, as the standard reading gives it.
    if (error == std::errc::result_out_of_range && end == piece.data() + piece.size())
        return std::strtod(std::string(piece).c_str(), nullptr);
    if (error != std::errc {} || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

std::optional<RectF> parse_rect_text(std::string_view text)
{
    double numbers[4] {};
    std::size_t count = 0;
    while (true) {
        auto comma = text.find(',');
        auto number = parse_number(trim_white_space(text.substr(0, comma)));
        if (!number || count == 4)
            return std::nullopt;
        numbers[count++] = *number;
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (count != 4)
        return std::nullopt;
    return RectF { numbers[0], numbers[1], numbers[2], numbers[3] };
}

RecordScope record_scope(std::optional<std::string> const& mode, std::optional<std::string> const& region)
{
    bool has_region = region && !region->empty();
    if ((mode == "region" || mode == "window") && has_region)
        return { RecordScope::Kind::Region, *region };
    if (mode == "window")
        return { RecordScope::Kind::Window };
    return {};
}

std::string record_scope_text(RecordScope const& scope)
{
    switch (scope.kind) {
    case RecordScope::Kind::Full:
        return "Full";
    case RecordScope::Kind::Window:
        return "Window";
    case RecordScope::Kind::Region:
        return fmt::format("Region(\"{}\")", scope.region);
    }
    return {};
}

Result<Platform::CaptureRegion> region_pixels(RectF const& rectangle, double scale)
{
    double x = std::round(rectangle.x * scale);
    double y = std::round(rectangle.y * scale);
    double width = std::round(rectangle.width * scale);
    double height = std::round(rectangle.height * scale);
    constexpr double limit = std::numeric_limits<std::int32_t>::max();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
        return fail("not finite");
    if (width < 2 || height < 2)
        return fail("smaller than 2 × 2 pixels");
    if (std::fabs(x) > limit || std::fabs(y) > limit || width > limit || height > limit)
        return fail("beyond 32 bits");
    return Platform::CaptureRegion { static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height) };
}

std::optional<Platform::CaptureRegion> clip_to_screens(
    Platform::CaptureRegion const& area, std::vector<Platform::MonitorInfo> const& monitors)
{
    if (monitors.empty())
        return std::nullopt;
    // The X screen the recorder grabs from is the box around every monitor; a grab reaching past it is refused.
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = right;
    for (auto const& monitor : monitors) {
        left = std::min<std::int64_t>(left, monitor.position.x);
        top = std::min<std::int64_t>(top, monitor.position.y);
        right = std::max<std::int64_t>(right, std::int64_t(monitor.position.x) + monitor.size.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t(monitor.position.y) + monitor.size.height);
    }
    auto x0 = std::max<std::int64_t>(area.x, left);
    auto y0 = std::max<std::int64_t>(area.y, top);
    auto x1 = std::min<std::int64_t>(std::int64_t(area.x) + area.width, right);
    auto y1 = std::min<std::int64_t>(std::int64_t(area.y) + area.height, bottom);
    if (x1 - x0 < 2 || y1 - y0 < 2)
        return std::nullopt;
    return Platform::CaptureRegion { static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
        static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0) };
}

std::vector<std::string> recorder_arguments(RecorderRequest const& request)
{
    std::vector<std::string> arguments { "-nostdin", "-y", "-hide_banner", "-nostats", "-loglevel", "error", "-f",
        "x11grab", "-draw_mouse", request.draw_mouse ? "1" : "0", "-framerate", "30", "-video_size",
        fmt::format("{}x{}", request.area.width, request.area.height), "-i",
        fmt::format("{}+{},{}", request.display, request.area.x, request.area.y) };
    arguments.insert(arguments.end(), request.audio_input.begin(), request.audio_input.end());
    for (auto const* tail :
        { "-vf", "crop=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
            // Named: the output may be a descriptor ("/dev/fd/3"), whose name says nothing of the format.
            "-f", "mov" })
        arguments.emplace_back(tail);
    arguments.push_back(request.file.native());
    return arguments;
}

bool record_state_release(App& app)
{
    auto recording = app.state<Recording>();
    if (!recording)
        return false;
    std::lock_guard lock(recording->lock);
    recording->active = false;
    recording->process.reset();
    return std::exchange(recording->stop_requested, false);
}

void record_set_last(App& app, std::filesystem::path const& path)
{
    if (auto recording = app.state<Recording>()) {
        std::lock_guard lock(recording->lock);
        recording->last_file = path;
    }
}

static std::shared_ptr<ShotState> shot_state_of(App& app)
{
    if (auto state = app.state<ShotState>())
        return state;
    return std::make_shared<ShotState>();
}

static void post_to_main(App& app, std::function<void()> work)
{
    if (auto* shell = app.shell())
        (void)shell->post(std::move(work));
}

namespace {

// Reads the recorder's standard error to its end on a thread of its own, keeping the last 64 KiB. What it reads
// lives as long as the thread, which may outlive the reader when the wait failed.
class ErrorReader {
public:
    explicit ErrorReader(int fd)
        : m_read(std::make_shared<Read>())
    {
        m_thread = std::thread([read = m_read, fd] { read_all(*read, fd); });
    }
    ~ErrorReader()
    {
        if (m_thread.joinable())
            m_thread.detach();
    }
    // The text read, empty when it is not UTF-8 or could not be read.
    std::string finish()
    {
        m_thread.join();
        return m_read->failed || !is_valid_utf8(m_read->text) ? std::string() : std::move(m_read->text);
    }

private:
    struct Read {
        std::string text;
        bool failed { false };
    };

    static void read_all(Read& read, int fd)
    {
        char buffer[4096];
        while (true) {
            auto got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                read.failed = got < 0;
                break;
            }
            read.text.append(buffer, static_cast<std::size_t>(got));
            if (read.text.size() > 2 * RECORDER_ERROR_LIMIT)
                read.text.erase(0, read.text.size() - RECORDER_ERROR_LIMIT);
        }
        ::close(fd);
        if (read.text.size() > RECORDER_ERROR_LIMIT)
            read.text.erase(0, read.text.size() - RECORDER_ERROR_LIMIT);
    }

    std::shared_ptr<Read> m_read;
    std::thread m_thread;
};

std::string exit_text(ProcessExit const& exit)
{
    if (exit.signal != 0)
        return fmt::format("signal: {}", exit.signal);
    return fmt::format("exit status: {}", exit.code);
}

// Which file a path named when the recording began: the movie reserved for it, none when nothing was there.
struct MovieIdentity {
    dev_t device { 0 };
    ino_t inode { 0 };
    bool operator==(MovieIdentity const&) const = default;
};

std::optional<MovieIdentity> identity_of(struct stat const& status)
{
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return MovieIdentity { status.st_dev, status.st_ino };
}

// What the movie's name in the screenshot folder names now, reached without following a link on the way.
std::optional<MovieIdentity> movie_identity(ConfinedPath const& movie)
{
    auto parent = movie.parent();
    if (!parent)
        return std::nullopt;
    auto folder = confined_open_folder(*parent);
    if (!folder)
        return std::nullopt;
    struct stat status { };
    bool found = ::fstatat(*folder, movie.relative().filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(*folder);
    return found ? identity_of(status) : std::nullopt;
}

// Removes the movie only while the name still names the file this recording reserved: another file that took its
// name meanwhile (a link, or a file moved there) is someone else's and stays.
void remove_own_movie(ConfinedPath const& movie, std::optional<MovieIdentity> const& own)
{
    if (own && movie_identity(movie) == own)
        (void)confined_remove_file(movie);
}

// The reserved movie: its name, and the descriptor the recorder writes through (held from the reservation to the
// end, so whatever takes the name meanwhile, the recorder never opens a path in our folder).
struct ReservedMovie {
    ConfinedPath path;
    int fd { -1 };
    std::optional<MovieIdentity> own;
    ReservedMovie(ConfinedPath path, int fd, std::optional<MovieIdentity> own)
        : path(std::move(path))
        , fd(fd)
        , own(own)
    {
    }
    ReservedMovie(ReservedMovie&& other) noexcept
        : path(std::move(other.path))
        , fd(std::exchange(other.fd, -1))
        , own(other.own)
    {
    }
    ReservedMovie(ReservedMovie const&) = delete;
    ReservedMovie& operator=(ReservedMovie const&) = delete;
    ReservedMovie& operator=(ReservedMovie&&) = delete;
    ~ReservedMovie()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string path_text(std::filesystem::path const& path)
{
    return utf8_lossy(path.native());
}

// The monitors, asked on the main thread: the recording runs on a task thread, and the windowing toolkit answers
// only there.
Result<std::vector<Platform::MonitorInfo>> screens(App& app)
{
    return on_main(app, [&app]() -> Result<std::vector<Platform::MonitorInfo>> {
        auto* shell = TRY(desktop_shell(app));
        return shell->monitors("");
    });
}

// The whole screen: the primary monitor (the first when none is marked), in device pixels.
Result<Platform::CaptureRegion> full_screen(App& app)
{
    auto monitors = TRY(screens(app));
    if (monitors.empty())
        return fail("no monitor");
    auto chosen = monitors.front();
    for (auto const& monitor : monitors) {
        if (monitor.primary) {
            chosen = monitor;
            break;
        }
    }
    return Platform::CaptureRegion { chosen.position.x, chosen.position.y, chosen.size.width, chosen.size.height };
}

double screen_scale(App& app)
{
    auto monitors = screens(app);
    if (!monitors)
        return 1;
    for (auto const& monitor : *monitors) {
        if (monitor.primary)
            return monitor.scale_factor;
    }
    return monitors->empty() ? 1 : monitors->front().scale_factor;
}

// A new, empty movie file "<stem>.mov", "<stem>-2.mov" … created exclusively in the screenshot folder, walked
// from its trusted parent so that neither the file nor a folder on the way is reached through a link, with what
// identifies it.
Result<ReservedMovie> reserve_movie(ConfinedPath const& folder, std::string const& stem)
{
    for (int attempt = 1;; ++attempt) {
        auto name = attempt == 1 ? fmt::format("{}.mov", stem) : fmt::format("{}-{}.mov", stem, attempt);
        auto path = folder.child(name);
        if (!path)
            return fail(fmt::format("写不进 {}：{}", path_text(folder.full() / name), path.error().text));
        auto opened = confined_open_new_file(*path);
        if (!opened) {
            if (opened.error().kind == ConfinedErrorKind::Exists)
                continue;
            return fail(fmt::format("写不进 {}：{}", path_text(path->full()), opened.error().text));
        }
        struct stat status { };
        bool known = ::fstat(*opened, &status) == 0;
        return ReservedMovie(std::move(*path), *opened, known ? identity_of(status) : std::nullopt);
    }
}

std::string failed_text(std::string const& output)
{
    return ui_error_string("shot.rec.failed", { output }, fmt::format("系统录屏工具没能录下去：{}", output));
}

} // namespace

Result<std::optional<std::string>> shot_record_run(
    App& app, std::filesystem::path const& file, RecordOptions const& options, int movie_fd)
{
    auto const scope = record_scope(options.mode, options.region);
    auto const state = shot_state_of(app);
    auto recording = app.state<Recording>();
    if (!recording)
        return fail(NO_RECORDING_STATE);
    // The file this recording may remove: the one the caller reserved and holds open.
    struct stat reserved { };
    auto folder = confined_shot_folder(app.paths());
    Result<ConfinedPath> movie = fail(folder ? std::string() : folder.error());
    if (folder) {
        auto child = folder->child(file.filename().string());
        movie = child ? Result<ConfinedPath>(std::move(*child)) : Result<ConfinedPath>(fail(child.error().text));
    }
    if (movie_fd < 0 || ::fstat(movie_fd, &reserved) != 0 || !movie)
        return fail(fmt::format("写不进 {}：{}", path_text(file), movie ? errno_text(EBADF) : movie.error()));
    auto const own = identity_of(reserved);
    {
        std::lock_guard lock(recording->lock);
        if (recording->active)
            return fail(BUSY_TEXT);
        recording->active = true;
        recording->stop_requested = false;
        recording->process.reset();
    }
    trace_append(app.paths(), fmt::format("已占位，scope={}", record_scope_text(scope)));
    if (options.clicks)
        trace_append(app.paths(), "点击高亮在 X11 上没有对应做法，忽略");

    auto capture = app.state<Platform::ScreenCapture>();
    if (!capture) {
        record_state_release(app);
        return fail(ui_error_string("shot.rec.spawn", { "no capture tool" }, "调不起系统录屏工具：no capture tool"));
    }
    // The area in device pixels. A region reaches the recorder only as the numbers read from it, never as text.
    Platform::CaptureRegion area;
    std::optional<RectF> frame;
    bool const window_scope = scope.kind == RecordScope::Kind::Window;
    auto const clock = state->record_clock;
    if (scope.kind == RecordScope::Kind::Region) {
        auto rectangle = parse_rect_text(scope.region);
        auto pixels = rectangle ? region_pixels(*rectangle, screen_scale(app)) : Result<Platform::CaptureRegion>();
        if (!rectangle || !pixels) {
            trace_append(app.paths(), fmt::format("录屏范围读不出来：{}", scope.region));
            record_state_release(app);
            return fail(ui_error_string(
                "shot.rec.failed", { scope.region }, fmt::format("录屏范围不是四个数字：{}", scope.region)));
        }
        area = *pixels;
        frame = rectangle;
    } else if (window_scope) {
        auto picked = capture->pick_window();
        if (!picked) {
            trace_append(app.paths(), fmt::format("ffmpeg 起不来：{}", picked.error()));
            record_state_release(app);
            return fail(ui_error_string(
                "shot.rec.spawn", { picked.error() }, fmt::format("调不起系统录屏工具：{}", picked.error())));
        }
        if (!*picked) {
            // The window choice was abandoned: no file and nothing said, which the outcome table answers with null.
            bool manual = record_state_release(app);
            trace_append(app.paths(), fmt::format("窗口选择已放弃 手动终止={}", manual));
            return std::optional<std::string>();
        }
        // A window hanging off a screen's edge is recorded as far as it is on the screens: the recorder refuses an
        // area reaching past them and leaves a movie without a frame.
        auto monitors = screens(app);
        auto clipped = monitors ? clip_to_screens(**picked, *monitors) : std::nullopt;
        if (!clipped) {
            auto reason
                = monitors ? std::string("选中的窗口不在屏幕上") : fmt::format("读不到屏幕信息：{}", monitors.error());
            trace_append(app.paths(), fmt::format("窗口录不了：{}", reason));
            record_state_release(app);
            return fail(failed_text(reason));
        }
        auto const& chosen = **picked;
        if (clipped->x != chosen.x || clipped->y != chosen.y || clipped->width != chosen.width
            || clipped->height != chosen.height)
            trace_append(app.paths(),
                fmt::format("窗口 {}x{}+{}+{} 超出屏幕，只录屏幕上的 {}x{}+{}+{}", chosen.width, chosen.height,
                    chosen.x, chosen.y, clipped->width, clipped->height, clipped->x, clipped->y));
        area = *clipped;
    } else {
        auto whole = full_screen(app);
        if (!whole) {
            record_state_release(app);
            return fail(failed_text(fmt::format("读不到屏幕信息：{}", whole.error())));
        }
        area = *whole;
    }

    char const* display = std::getenv("DISPLAY");
    auto arguments = recorder_arguments({
        .display = display ? display : "",
        .area = area,
        .draw_mouse = options.draw_mouse && !window_scope,
        .audio_input = options.audio ? state->record_audio_input : std::vector<std::string> {},
        // The recorder writes through our descriptor, placed as its descriptor 3: it never opens a path in our folder,
        // so a link or FIFO put at the name meanwhile is neither written through nor waited on.
        .file = "/dev/fd/3",
    });
    if (frame)
        post_to_main(app, [&app, rectangle = *frame] { record_frame_open(app, rectangle); });

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        auto reason = errno_text(errno);
        trace_append(app.paths(), fmt::format("ffmpeg 起不来：{}", reason));
        record_state_release(app);
        if (frame)
            post_to_main(app, [&app] { record_frame_close(app); });
        return fail(ui_error_string("shot.rec.spawn", { reason }, fmt::format("调不起系统录屏工具：{}", reason)));
    }
    auto started = capture->start_recorder(arguments, pipe_fds[1], movie_fd);
    ::close(pipe_fds[1]);
    if (!started) {
        ::close(pipe_fds[0]);
        trace_append(app.paths(), fmt::format("ffmpeg 起不来：{}", started.error()));
        record_state_release(app);
        if (frame)
            post_to_main(app, [&app] { record_frame_close(app); });
        return fail(ui_error_string(
            "shot.rec.spawn", { started.error() }, fmt::format("调不起系统录屏工具：{}", started.error())));
    }
    auto process = std::make_shared<ChildProcess>(std::move(*started));
    trace_append(app.paths(), fmt::format("ffmpeg 已启动 pid={}", process->pid()));
    auto const start = clock();
    ErrorReader errors(pipe_fds[0]);
    {
        std::lock_guard lock(recording->lock);
        recording->process = process;
    }

    auto waited = process->wait();
    bool const manual = record_state_release(app);
    post_to_main(app, [&app] { record_frame_close(app); });
    double const seconds = std::chrono::duration<double>(clock() - start).count();
    trace_append(app.paths(),
        fmt::format("ffmpeg 已退出 status={} 手动终止={} 用时={:.2f}s",
            waited ? exit_text(*waited) : "error: " + waited.error(), manual, seconds));
    if (!waited) {
        remove_own_movie(*movie, own);
        return fail(ui_error_string(
            "shot.rec.wait", { waited.error() }, fmt::format("等录屏进程结束时出错：{}", waited.error())));
    }

    auto output = std::string(trim_white_space(errors.finish()));
    struct stat written { };
    std::uint64_t size = ::fstat(movie_fd, &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
    std::string shown = output.empty() ? "（空）" : output;
    for (auto at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1))
        shown.replace(at, 1, " ⏎ ");
    trace_append(app.paths(), fmt::format("产物 {} 字节；stderr={}", size, shown));

    // A movie counts when it holds a frame: a recorder that could not grab may still end with 0 and a header.
    bool framed = false;
    if (size > 0) {
        // Read through our descriptor too: the name may lead elsewhere by now.
        auto checked = capture->movie_has_frame(fmt::format("/proc/{}/fd/{}", ::getpid(), movie_fd));
        framed = checked && *checked;
        if (!framed)
            trace_append(app.paths(), fmt::format("产物里没有一帧画面{}", checked ? "" : "：" + checked.error()));
    }

    bool const exited_cleanly = waited->success();
    if (framed && (manual || (exited_cleanly && (seconds >= 1 || window_scope)))) {
        if (movie_identity(*movie) != own) {
            trace_append(app.paths(), fmt::format("{} 已不是这段录屏的文件", path_text(file)));
            return fail(failed_text(fmt::format("{} 在录屏时被换成了别的文件，录下的画面没有留下", path_text(file))));
        }
        record_set_last(app, file);
        return std::optional<std::string>(path_text(file));
    }
    remove_own_movie(*movie, own);
    if (framed && exited_cleanly)
        return fail(fmt::format("系统录屏工具刚开录就自己结束了（{:.1f} "
                                "秒），这段没留下。这通常不是权限问题——把这句话连同下面的原文一起发我：{}",
            seconds, output.empty() ? "（它这次没有输出）" : output));
    if (manual || (window_scope && output.empty()))
        return std::optional<std::string>();
    if (!output.empty())
        return fail(failed_text(output));
    auto status = exit_text(*waited);
    return fail(ui_error_string(
        "shot.rec.noFile", { status }, fmt::format("系统录屏工具退出了（{}），但没有留下任何文件。", status)));
}

Result<std::optional<std::string>> shot_record_interactive(App& app, RecordOptions const& options)
{
    auto folder = TRY(confined_shot_folder(app.paths()));
    // The name is taken now, before the window choice that may last long: nobody else's file can then arrive under
    // it, and a failed recording removes only this file.
    auto reserved = reserve_movie(folder, "rec-" + local_stamp());
    if (!reserved)
        return fail(reserved.error());
    auto const file = reserved->path.full();
    auto const& own = reserved->own;
    auto const& movie = reserved->path;
    auto bool_text = [](bool value) { return value ? "true" : "false"; };
    trace_append(app.paths(),
        fmt::format("开始录屏 path={} audio={} clicks={} region={} draw_mouse={} mode={} avoid={}", path_text(file),
            bool_text(options.audio), bool_text(options.clicks), options.region.value_or("（整屏）"),
            bool_text(options.draw_mouse), options.mode.value_or("full"), options.avoid.value_or("（整屏）")));
    if (auto recording = app.state<Recording>()) {
        std::lock_guard lock(recording->lock);
        if (recording->active) {
            remove_own_movie(movie, own);
            return fail(BUSY_TEXT);
        }
    }
    post_to_main(app, [&app, avoid = options.avoid] { capsule_show(app, avoid); });
    record_esc_bind(app);
    auto outcome = Runtime::shared().block_on(
        [&] { return shot_record_run(app, file, options, reserved->fd); }, "录屏线程异常结束");

    CAPSULE_TICKING = false;
    post_to_main(app, [&app] {
        capsule_remove(app);
        record_bar_close(app);
    });
    record_esc_unbind(app);
    if (!outcome || !*outcome || !**outcome)
        remove_own_movie(movie, own);
    if (!outcome) {
        trace_append(app.paths(), fmt::format("录屏任务异常结束：{}", outcome.error()));
        return fail(fmt::format("录屏任务没能完成：{}", outcome.error()));
    }
    auto& answer = *outcome;
    trace_append(
        app.paths(), fmt::format("录屏结束，返回：{}", answer ? answer->value_or("null") : "error: " + answer.error()));
    return std::move(answer);
}

Result<void> shot_open_last_record(App& app, Platform::Opener& opener)
{
    auto path = TRY(last_record_path(app));
    if (!opener.open_path(path))
        return fail(ui_error_string("shot.file.noApp", {}, "系统没能打开这个文件（可能没有能播放 .mov 的应用）。"));
    return {};
}

Result<void> shot_reveal_last_record(App& app, Platform::Opener& opener)
{
    auto path = TRY(last_record_path(app));
    if (!opener.reveal(path))
        return fail(ui_error_string("shot.file.notInFinder", {}, "访达没能定位到这个文件。"));
    return {};
}

} // namespace Quill
