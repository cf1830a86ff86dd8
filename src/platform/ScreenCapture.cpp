#include "platform/ScreenCapture.h"

#include "common/ChildRun.h"
#include "common/Spawn.h"

#include <charconv>
#include <csignal>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Quill::Platform {

static std::string geometry_text(CaptureRegion const& region)
{
    return fmt::format("{}x{}+{}+{}", region.width, region.height, region.x, region.y);
}

Result<ProcessExit> MaimCapture::run(std::vector<std::string> arguments)
{
    SpawnOptions options {
        .program = m_program,
        .args = std::move(arguments),
        .environment = current_environment(),
        .input = -1,
        .output = STDOUT_FILENO,
        .error = STDERR_FILENO,
        .search_path = m_program.find('/') == std::string::npos,
    };
    auto child = TRY(ChildProcess::start(options));
    return child.wait();
}

Result<ProcessExit> MaimCapture::interactive(std::filesystem::path const& file)
{
    return run({ "-s", "-u", file.native() });
}

Result<ProcessExit> MaimCapture::region(std::filesystem::path const& file, CaptureRegion const& region)
{
    return run({ "-g", geometry_text(region), "-u", file.native() });
}

Result<ChildProcess> MaimCapture::start_recorder(std::vector<std::string> const& arguments, int error_fd, int output_fd)
{
    SpawnOptions options {
        .program = m_recorder,
        .args = arguments,
        .environment = current_environment(),
        .input = -1,
        .output = -1,
        .error = error_fd,
        // The output, when given, is the recorder's descriptor 3 ("/dev/fd/3" among its arguments).
        .inherited = output_fd >= 0 ? std::vector<int> { output_fd } : std::vector<int> {},
        .search_path = m_recorder.find('/') == std::string::npos,
        .own_process_group = true,
        .parent_death_signal = SIGINT,
        // A second SIGINT makes ffmpeg abandon the file it is finishing.
        .death_signal_once = true,
    };
    return ChildProcess::start(options);
}

std::optional<CaptureRegion> parse_window_pick(std::string_view text)
{
    std::int64_t numbers[4] {};
    auto const* at = text.data();
    auto const* end = text.data() + text.size();
    for (int index = 0; index < 4; ++index) {
        while (at < end && (*at == ' ' || *at == '\n'))
            ++at;
        auto [next, error] = std::from_chars(at, end, numbers[index]);
        if (error != std::errc {} || next == at)
            return std::nullopt;
        at = next;
    }
    while (at < end && (*at == ' ' || *at == '\n'))
        ++at;
    constexpr std::int64_t limit = INT32_MAX;
    if (at != end || numbers[2] < 1 || numbers[3] < 1 || numbers[2] > limit || numbers[3] > limit || numbers[0] < -limit
        || numbers[0] > limit || numbers[1] < -limit || numbers[1] > limit)
        return std::nullopt;
    return CaptureRegion { static_cast<std::int32_t>(numbers[0]), static_cast<std::int32_t>(numbers[1]),
        static_cast<std::uint32_t>(numbers[2]), static_cast<std::uint32_t>(numbers[3]) };
}

Result<std::optional<CaptureRegion>> MaimCapture::pick_window()
{
    auto ran = run_child({ .program = m_picker,
        .args = { "-f", "%x %y %w %h" },
        .search_path = m_picker.find('/') == std::string::npos,
        .capture_limit = 4096 });
    if (!ran)
        return fail(ran.error().text());
    // slop ends with 1 when the choice is cancelled.
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0)
        return std::optional<CaptureRegion>();
    auto picked = parse_window_pick(ran->output);
    if (!picked)
        return fail(fmt::format("slop answered \"{}\"", ran->output));
    return picked;
}

Result<bool> MaimCapture::movie_has_frame(std::filesystem::path const& file)
{
    std::string prober = "ffprobe";
    if (auto slash = m_recorder.rfind('/'); slash != std::string::npos)
        prober = m_recorder.substr(0, slash + 1) + prober;
    auto ran = run_child({ .program = prober,
        .args = { "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets",
            "-of", "csv=p=0", "file:" + file.native() },
        .search_path = prober.find('/') == std::string::npos,
        .capture_limit = 4096 });
    if (!ran)
        return fail(ran.error().text());
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
        auto said = ran->errors.empty() ? ran->output : ran->errors;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
            said.pop_back();
        return fail(fmt::format("ffprobe: {}", said.empty() ? std::string("failed") : said));
    }
    // One line per video stream with its packet count; none without a video stream.
    std::uint64_t packets = 0;
    auto const* at = ran->output.data();
    auto [end, error] = std::from_chars(at, at + ran->output.size(), packets);
    return error == std::errc {} && end != at && packets > 0;
}

ScriptedCapture::ScriptedCapture() = default;

ScriptedCapture::ScriptedCapture(Script script)
    : m_script(std::move(script))
{
}

void ScriptedCapture::set_script(Script script)
{
    std::lock_guard lock(m_lock);
    m_script = std::move(script);
}

Result<ProcessExit> ScriptedCapture::answer(std::string call, std::filesystem::path const& file)
{
    Script script;
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
        m_files.push_back(file);
        script = m_script;
    }
    if (script.delay.count() > 0)
        std::this_thread::sleep_for(script.delay);
    if (script.panic)
        throw std::runtime_error("the scripted capture failed abnormally");
    if (script.start_error)
        return fail(*script.start_error);
    if (!script.stderr_text.empty())
        std::cerr << script.stderr_text;
    if (script.remove_file) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    } else if (script.bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << *script.bytes;
    }
    return script.exit;
}

void ScriptedCapture::set_recorder(Recorder recorder)
{
    std::lock_guard lock(m_lock);
    m_recorder = std::move(recorder);
}

// $1 "1" when there are bytes, $2 the bytes, $3 the error text, $4 the exit code or "", $5 the output file. The
// pause runs in a child the shell waits for, so SIGINT ends the wait at once; it does not hold the standard error,
// so a pause the trap could not end (the signal came before its number was known) keeps nobody waiting.
static constexpr char const* RECORDER_SCRIPT = R"(finish() {
  [ -n "$pause" ] && kill "$pause" 2>/dev/null
  [ "$1" = 1 ] && printf %s "$2" > "$5"
  printf %s "$3" >&2
  exit "$6"
}
trap 'finish "$1" "$2" "$3" "$4" "$5" 255' INT
[ -n "$4" ] && finish "$1" "$2" "$3" "$4" "$5" "$4"
sleep 120 2>/dev/null & pause=$!
wait "$pause"
finish "$1" "$2" "$3" "$4" "$5" 0
)";

Result<ChildProcess> ScriptedCapture::start_recorder(
    std::vector<std::string> const& arguments, int error_fd, int output_fd)
{
    Recorder recorder;
    {
        std::lock_guard lock(m_lock);
        std::string call = "record";
        for (auto const& argument : arguments)
            call += " " + argument;
        m_calls.push_back(std::move(call));
        recorder = m_recorder;
    }
    if (recorder.start_error)
        return fail(*recorder.start_error);
    SpawnOptions options {
        .program = "/bin/sh",
        .args = { "-c", RECORDER_SCRIPT, "recorder", recorder.bytes ? "1" : "0", recorder.bytes.value_or(""),
            recorder.stderr_text, recorder.exit_code ? std::to_string(*recorder.exit_code) : std::string(),
            arguments.empty() ? std::string("/dev/null") : arguments.back() },
        .environment = current_environment(),
        .error = error_fd,
        .inherited = output_fd >= 0 ? std::vector<int> { output_fd } : std::vector<int> {},
    };
    return ChildProcess::start(options);
}

Result<std::optional<CaptureRegion>> ScriptedCapture::pick_window()
{
    std::function<void()> during_pick;
    std::optional<CaptureRegion> picked;
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back("pick window");
        during_pick = m_recorder.during_pick;
        picked = m_recorder.picked_window;
    }
    if (during_pick)
        during_pick();
    return picked;
}

Result<bool> ScriptedCapture::movie_has_frame(std::filesystem::path const& file)
{
    bool frameless = false;
    {
        std::lock_guard lock(m_lock);
        frameless = m_recorder.frameless;
    }
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error)
        return fail(error.message());
    return size > 0 && !frameless;
}

Result<ProcessExit> ScriptedCapture::interactive(std::filesystem::path const& file)
{
    return answer("interactive", file);
}

Result<ProcessExit> ScriptedCapture::region(std::filesystem::path const& file, CaptureRegion const& region)
{
    return answer("region " + geometry_text(region), file);
}

std::vector<std::string> ScriptedCapture::calls() const
{
    std::lock_guard lock(m_lock);
    return m_calls;
}

std::vector<std::filesystem::path> ScriptedCapture::files() const
{
    std::lock_guard lock(m_lock);
    return m_files;
}

} // namespace Quill::Platform
