#pragma once

#include <memory>

namespace Quill {

// A managed state parameter: found by type in the application's registry, shared, never owned by the command.
template<typename T>
class State {
public:
    explicit State(std::shared_ptr<T> state)
        : m_state(std::move(state))
    {
    }
    T* operator->() const { return m_state.get(); }
    T& operator*() const { return *m_state; }
    std::shared_ptr<T> const& shared() const { return m_state; }

private:
    std::shared_ptr<T> m_state;
};

}
