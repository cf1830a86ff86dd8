#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Quill {

// The application identifier: it names the per-user data, config and cache folders.
inline constexpr char const* APP_IDENTIFIER = "com.brackenfel.quillstrand";

// HOME, else USERPROFILE, else the working folder, else "/". An empty HOME gives the empty path.
std::filesystem::path home_dir();

// Wall-clock Unix milliseconds; 0 for a clock set before 1970.
std::int64_t now_ms();

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(char const* name);

}
