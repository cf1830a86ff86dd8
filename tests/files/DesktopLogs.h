#pragma once

// The logs that with-desktop.sh's recording application and stand-in file manager write, read by the tests it runs.

#include "support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Quill::Testing {

inline std::vector<std::string> lines_of(std::filesystem::path const& path)
{
    std::vector<std::string> lines;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return lines;
    std::istringstream text(read_text(path));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// Waits (a bounded time) until the log holds `count` lines; the launched handler writes it a moment later.
inline std::vector<std::string> wait_for_lines(std::filesystem::path const& path, std::size_t count)
{
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines_of(path).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return lines_of(path);
}

} // namespace Quill::Testing
