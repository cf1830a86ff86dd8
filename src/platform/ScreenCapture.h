#pragma once

#include "common/ChildProcess.h"
#include "common/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Platform {

// A rectangle of the screen in device pixels.
struct CaptureRegion {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// The desktop's screen capture tool, writing PNG files. Each call blocks until the tool ends and answers how it
// ended; the error is the reason the tool could not be started. The caller owns the file: it exists (empty) before
// the call, and the tool writes into it.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The user drags a region or clicks a window; Esc or a right click cancels (the tool then fails).
    virtual Result<ProcessExit> interactive(std::filesystem::path const& file) = 0;
    // A fixed region, without asking.
    virtual Result<ProcessExit> region(std::filesystem::path const& file, CaptureRegion const& region) = 0;

    // Starts the screen recorder with these arguments (its output file last); `output_fd`, when given, becomes its
    // descriptor 3 (the output then reads "/dev/fd/3"). Its standard input and output are the null device and its
    // standard error goes to `error_fd`. SIGINT asks it to finish the file and end. It runs in a process group of its
    // own and gets SIGINT, once, when this process ends, so a crash of ours still leaves a whole movie behind rather
    // than a recorder filling the disk. The process answered may be a keeper standing for the recorder (it passes
    // SIGINT on and ends as the recorder ended).
    virtual Result<ChildProcess> start_recorder(
        std::vector<std::string> const& arguments, int error_fd, int output_fd = -1)
        = 0;
    // The user clicks a window (Esc or a right click cancels): its rectangle in device pixels, or nothing when the
    // choice was abandoned. The error is the reason the picker could not be started or failed.
    virtual Result<std::optional<CaptureRegion>> pick_window() = 0;
    // Whether a movie the recorder left holds at least one video frame; the error says why it could not be read.
    virtual Result<bool> movie_has_frame(std::filesystem::path const& file) = 0;
};

// maim on X11, started from an argument vector (never a shell), with its standard streams inherited:
// interactive "maim -s -u FILE", region "maim -g WxH+X+Y -u FILE". Recording runs ffmpeg, the window choice
// `slop -f "%x %y %w %h"` (a click picks a window).
class MaimCapture final : public ScreenCapture {
public:
    // The tools, each looked up on PATH when it names no folder.
    explicit MaimCapture(std::string program = "maim", std::string recorder = "ffmpeg", std::string picker = "slop")
        : m_program(std::move(program))
        , m_recorder(std::move(recorder))
        , m_picker(std::move(picker))
    {
    }
    Result<ProcessExit> interactive(std::filesystem::path const& file) override;
    Result<ProcessExit> region(std::filesystem::path const& file, CaptureRegion const& region) override;
    Result<ChildProcess> start_recorder(
        std::vector<std::string> const& arguments, int error_fd, int output_fd = -1) override;
    Result<std::optional<CaptureRegion>> pick_window() override;
    // ffprobe (beside the recorder when that names a folder) counts the packets of the first video stream.
    Result<bool> movie_has_frame(std::filesystem::path const& file) override;

private:
    Result<ProcessExit> run(std::vector<std::string> arguments);
    std::string m_program;
    std::string m_recorder;
    std::string m_picker;
};

// slop's answer "X Y W H" (whole numbers, the size at least 1 × 1): the rectangle, or nothing for any other text.
std::optional<CaptureRegion> parse_window_pick(std::string_view text);

// A capture double: every call answers the script's outcome after its delay, writing its bytes into the file when
// it has any, and records the call ("interactive" or "region WxH+X+Y").
class ScriptedCapture final : public ScreenCapture {
public:
    struct Script {
        // The tool could not be started: this text.
        std::optional<std::string> start_error {};
        ProcessExit exit {};
        // What the tool writes to the file; nothing leaves the file as the caller made it (empty).
        std::optional<std::string> bytes {};
        // Removes the file instead.
        bool remove_file { false };
        // What the tool prints on its standard error (inherited: it goes to ours).
        std::string stderr_text {};
        std::chrono::milliseconds delay { 0 };
        // The call ends abnormally (throws), as a crashing task would.
        bool panic { false };
    };
    // The recorder double: a small shell program started for real, so that waiting and SIGINT through the pidfd
    // work as with the real recorder.
    struct Recorder {
        // The recorder could not be started: this text.
        std::optional<std::string> start_error {};
        // What it writes into its output file (the last argument) when it ends; nothing leaves no file.
        std::optional<std::string> bytes {};
        // What it prints on its standard error when it ends.
        std::string stderr_text {};
        // Ends by itself at once with this code; nothing: runs until SIGINT, then ends with 255 as ffmpeg does.
        std::optional<int> exit_code {};
        // The window the picker answers; nothing: the choice is abandoned.
        std::optional<CaptureRegion> picked_window {};
        // The movie it leaves holds no frame (a header only), as when the grab was refused.
        bool frameless { false };
        // Runs while the window is being chosen (before the picker answers).
        std::function<void()> during_pick {};
    };

    ScriptedCapture();
    explicit ScriptedCapture(Script script);
    void set_script(Script script);
    void set_recorder(Recorder recorder);
    Result<ProcessExit> interactive(std::filesystem::path const& file) override;
    Result<ProcessExit> region(std::filesystem::path const& file, CaptureRegion const& region) override;
    Result<ChildProcess> start_recorder(
        std::vector<std::string> const& arguments, int error_fd, int output_fd = -1) override;
    Result<std::optional<CaptureRegion>> pick_window() override;
    // A file with bytes holds a frame unless the recorder is frameless.
    Result<bool> movie_has_frame(std::filesystem::path const& file) override;
    // Also "record ARG ARG …" and "pick window".
    std::vector<std::string> calls() const;
    // The files the calls were given.
    std::vector<std::filesystem::path> files() const;

private:
    Result<ProcessExit> answer(std::string call, std::filesystem::path const& file);

    mutable std::mutex m_lock;
    Script m_script;
    Recorder m_recorder;
    std::vector<std::string> m_calls;
    std::vector<std::filesystem::path> m_files;
};

} // namespace Quill::Platform
