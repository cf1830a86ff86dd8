#include "common/UiLanguage.h"

#include <atomic>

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

} // namespace Quill
