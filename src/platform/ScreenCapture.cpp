#include "platform/ScreenCapture.h"

#include "common/Spawn.h"

#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <stdexcept>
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
