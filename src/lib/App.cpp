#include "lib/App.h"

namespace Quill {

void App::set_event_sink(EventSink sink)
{
    std::lock_guard lock(m_sink_lock);
    m_sink = std::move(sink);
}

void App::emit(std::string_view event, Json const& payload) const
{
    EventSink sink;
    {
        std::lock_guard lock(m_sink_lock);
        sink = m_sink;
    }
    if (sink)
        sink(std::nullopt, event, payload);
}

void App::emit_to(std::string_view label, std::string_view event, Json const& payload) const
{
    EventSink sink;
    {
        std::lock_guard lock(m_sink_lock);
        sink = m_sink;
    }
    if (sink)
        sink(std::string(label), event, payload);
}

}
