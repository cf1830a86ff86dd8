#include "agent/web/WebSettings.h"

#include <mutex>

namespace Quill {

namespace {

std::mutex g_settings_lock;
WebToolSettings g_settings;

} // namespace

WebToolSettings web_tool_settings()
{
    std::lock_guard guard(g_settings_lock);
    return g_settings;
}

void set_web_tool_settings(WebToolSettings settings)
{
    std::lock_guard guard(g_settings_lock);
    g_settings = std::move(settings);
}

} // namespace Quill
