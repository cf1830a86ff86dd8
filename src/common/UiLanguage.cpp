#include "common/UiLanguage.h"

#include "common/Unicode.h"

#include <atomic>
#include <fmt/format.h>

namespace Quill {

static std::atomic<bool> s_ui_english { false };

bool ui_english()
{
    return s_ui_english.load(std::memory_order_relaxed);
}

void set_ui_english(bool english)
{
    s_ui_english.store(english, std::memory_order_relaxed);
}

Result<std::string> normalize_lang(std::string_view lang)
{
    auto lowered = ascii_lower(trim_white_space(lang));
    for (std::string_view code : { "zh", "en" }) {
        if (lowered == code
            || (lowered.size() >= 3 && lowered.starts_with(code) && (lowered[2] == '-' || lowered[2] == '_')))
            return std::string(code);
    }
    return fail(fmt::format("不支持的语言「{}」。目前只支持 zh（中文）与 en（英文）。", lang));
}

} // namespace Quill
