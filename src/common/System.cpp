#include "common/System.h"

#include "common/Unicode.h"

#include <chrono>
#include <cstdlib>
#include <malloc.h>

namespace Quill {

std::filesystem::path home_dir()
{
    if (char const* home = std::getenv("HOME"))
        return home;
    if (char const* profile = std::getenv("USERPROFILE"))
        return profile;
    std::error_code error;
    auto working = std::filesystem::current_path(error);
    if (!error)
        return working;
    return "/";
}

std::int64_t now_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

void keep_freed_memory_for_reuse()
{
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

} // namespace Quill
