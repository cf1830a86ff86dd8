#include "common/StderrLine.h"

#include <string>
#include <unistd.h>

namespace Quill {

void write_stderr_line(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

} // namespace Quill
