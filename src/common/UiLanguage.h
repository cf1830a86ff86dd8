#pragma once

#include "common/Result.h"

#include <string>
#include <string_view>

namespace Quill {

// The interface language as the shell last set it: Chinese until the interface reports an English locale. Read
// by the parts of the core that answer in the interface's language.
bool ui_english();
void set_ui_english(bool english);

// The language of an AI answer from a command's `lang`: "zh" or "en" (trimmed, any case, also "zh-…"/"zh_…" and
// "en-…"/"en_…"); anything else is refused with a text that quotes the argument as it came.
Result<std::string> normalize_lang(std::string_view lang);

} // namespace Quill
