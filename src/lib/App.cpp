#include "lib/App.h"

namespace Quill {

void App::set_window_definitions(std::vector<Platform::WindowDefinition> definitions)
{
    std::lock_guard lock(m_definitions_lock);
    m_definitions = std::move(definitions);
}

std::optional<Platform::WindowDefinition> App::window_definition(std::string_view label) const
{
    std::lock_guard lock(m_definitions_lock);
    for (auto const& definition : m_definitions) {
        if (definition.label == label)
            return definition;
    }
    return std::nullopt;
}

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
