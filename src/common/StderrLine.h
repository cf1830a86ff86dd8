#pragma once

#include <string_view>

namespace Quill {

// Writes the line and a line feed to standard error in one write, so lines of other threads never interleave.
void write_stderr_line(std::string_view line);

} // namespace Quill
