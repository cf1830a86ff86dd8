#pragma once

#include <string>
#include <string_view>

namespace Quill {

// The answer of a mail command whose blocking task did not complete (it panicked or was cancelled). A failure text
// that already carries a code passes on unchanged; any other becomes "mail.<code_suffix>" with the text as its one
// parameter, read as "<fixed_text>：<failure>".
std::string task_failure_error(std::string_view code_suffix, std::string_view fixed_text, std::string failure);

} // namespace Quill
