#pragma once

#include "common/Json.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Quill {

// The running application as commands and handlers see it: its managed states, its folders and the way to
// reach the interface with events. The desktop shell fills in the event sink; tests install a recorder.
class App {
public:
    using EventSink = std::function<void(std::optional<std::string> const& target_label, std::string_view event, Json const& payload)>;

    explicit App(Platform::PathResolver const& paths = Platform::default_path_resolver())
        : m_paths(&paths)
    {
    }

    Platform::PathResolver const& paths() const { return *m_paths; }

    // The desktop shell the application runs in; null where there is none (headless unit tests).
    Platform::ShellHost* shell() const { return m_shell.load(); }
    void set_shell(Platform::ShellHost* shell) { m_shell.store(shell); }

    // The windows of the fixed configuration, kept to rebuild one that was destroyed.
    void set_window_definitions(std::vector<Platform::WindowDefinition> definitions);
    std::optional<Platform::WindowDefinition> window_definition(std::string_view label) const;

    // Registers a state once per type; false when one of that type is already registered.
    template<typename T>
    bool manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_states_lock);
        return m_states.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template<typename T>
    std::shared_ptr<T> state() const
    {
        std::lock_guard lock(m_states_lock);
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    void set_event_sink(EventSink sink);
    // To every window, or to the windows of one label.
    void emit(std::string_view event, Json const& payload) const;
    void emit_to(std::string_view label, std::string_view event, Json const& payload) const;

private:
    Platform::PathResolver const* m_paths;
    std::atomic<Platform::ShellHost*> m_shell { nullptr };
    mutable std::mutex m_definitions_lock;
    std::vector<Platform::WindowDefinition> m_definitions;
    mutable std::mutex m_states_lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
    mutable std::mutex m_sink_lock;
    EventSink m_sink;
};

}
