#pragma once

#include "common/ChildProcess.h"
#include "common/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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
};

// maim on X11, started from an argument vector (never a shell), with its standard streams inherited:
// interactive "maim -s -u FILE", region "maim -g WxH+X+Y -u FILE".
class MaimCapture final : public ScreenCapture {
public:
    // `program`: the tool, looked up on PATH when it names no folder.
    explicit MaimCapture(std::string program = "maim")
        : m_program(std::move(program))
    {
    }
    Result<ProcessExit> interactive(std::filesystem::path const& file) override;
    Result<ProcessExit> region(std::filesystem::path const& file, CaptureRegion const& region) override;

private:
    Result<ProcessExit> run(std::vector<std::string> arguments);
    std::string m_program;
};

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

    ScriptedCapture();
    explicit ScriptedCapture(Script script);
    void set_script(Script script);
    Result<ProcessExit> interactive(std::filesystem::path const& file) override;
    Result<ProcessExit> region(std::filesystem::path const& file, CaptureRegion const& region) override;
    std::vector<std::string> calls() const;
    // The files the calls were given.
    std::vector<std::filesystem::path> files() const;

private:
    Result<ProcessExit> answer(std::string call, std::filesystem::path const& file);

    mutable std::mutex m_lock;
    Script m_script;
    std::vector<std::string> m_calls;
    std::vector<std::filesystem::path> m_files;
};

} // namespace Quill::Platform
