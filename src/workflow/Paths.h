#pragma once

#include "common/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::size_t MAX_PATH_SEGMENTS = 12;
inline constexpr std::size_t MAX_PATH_SEGMENT_CHARACTERS = 100;

// Checks a file path that a workflow step names, relative to the workflows folder, and returns its segments
// (empty and "." segments dropped; "\" counts as "/"). The error is a readable sentence.
Result<std::vector<std::string>> check_relative_path(std::string_view path);

// The workflows folder: "workflows" in the product's folder under the user's Documents folder; none when no
// Documents folder can be named. Neither created nor tested here: the steps that write create what they need.
std::optional<std::filesystem::path> workflows_dir();

} // namespace Quill
