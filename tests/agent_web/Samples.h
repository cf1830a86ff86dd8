#pragma once

// The hand-made result and fuel pages of the web tool tests.

#include "support/TestSupport.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace Quill::Testing {

inline std::string web_sample(std::string_view name)
{
    return read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/agent_web/data" / name);
}

} // namespace Quill::Testing
