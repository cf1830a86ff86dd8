#pragma once

#include "common/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::size_t MAX_PATH_SEGMENTS = 12;
inline constexpr std::size_t MAX_PATH_SEGMENT_CHARACTERS = 100;

// Checks a file path that a workflow step names, relative to the workflows folder, and returns its segments
// (empty and "." segments dropped; "\" counts as "/"). The error is a readable sentence.
Result<std::vector<std::string>> check_relative_path(std::string_view path);

} // namespace Quill
