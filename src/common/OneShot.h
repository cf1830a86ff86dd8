#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Quill {

// A channel that carries at most one value from one sender to one receiver. A sender dropped without sending closes
// it, so the receiver learns that no value will come (the sending work ended abnormally); a value sent after the
// receiver is gone is dropped.
template<typename T>
class OneShot {
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::optional<T> value;
        bool closed { false };
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = delete;
        Sender(Sender const&) = delete;
        ~Sender() { close(); }

        void send(T value)
        {
            if (!m_state)
                return;
            {
                std::lock_guard guard(m_state->lock);
                if (!m_state->closed)
                    m_state->value = std::move(value);
                m_state->closed = true;
            }
            m_state->ready.notify_all();
            m_state.reset();
        }

    private:
        void close()
        {
            if (!m_state)
                return;
            {
                std::lock_guard guard(m_state->lock);
                m_state->closed = true;
            }
            m_state->ready.notify_all();
            m_state.reset();
        }
        std::shared_ptr<State> m_state;
    };

    // What one wait saw: the value, a closed channel without one, or neither before the deadline.
    struct Received {
        std::optional<T> value;
        bool closed { false };
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        template<typename Clock, typename Duration>
        Received wait_until(std::chrono::time_point<Clock, Duration> deadline)
        {
            std::unique_lock guard(m_state->lock);
            m_state->ready.wait_until(guard, deadline, [&] { return m_state->closed; });
            if (m_state->value)
                return Received { std::exchange(m_state->value, std::nullopt), true };
            return Received { std::nullopt, m_state->closed };
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make()
    {
        auto state = std::make_shared<State>();
        return { Sender(state), Receiver(state) };
    }
};

} // namespace Quill
