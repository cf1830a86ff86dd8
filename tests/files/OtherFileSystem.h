#pragma once

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace Quill::Testing {

// /dev/shm when it lies on another file system than `from` (so a rename between them fails with EXDEV), else
// nothing: the tests that need two file systems are skipped then.
inline std::optional<std::filesystem::path> other_file_system(std::filesystem::path const& from)
{
    struct stat here {
    }, there {};
    if (::stat(from.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        return std::nullopt;
    return std::filesystem::path("/dev/shm");
}

} // namespace Quill::Testing
