#pragma once

// A location service that plays a script: the messages its start sends (each after a delay), how long it keeps
// the channel open afterwards, and the placemark its geocoder answers.

#include "metrics/Location.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quill::Testing {

struct ScriptStep {
    std::chrono::milliseconds delay { 0 };
    LocationMessage message;
};

class ScriptedLocation final : public LocationProvider {
public:
    std::string status { "authorized" };
    std::vector<ScriptStep> steps;
    // How long the start keeps its sender after the last step (the channel stays open meanwhile).
    std::chrono::milliseconds hold { 0 };
    std::optional<Placemark> placemark;
    std::chrono::milliseconds geocode_delay { 0 };

    std::atomic<int> starts { 0 };
    std::atomic<int> releases { 0 };
    std::atomic<int> geocodes { 0 };

    ~ScriptedLocation() override
    {
        std::lock_guard lock(m_lock);
        for (auto& thread : m_threads)
            thread.join();
    }

    std::string status_text() override { return status; }

    std::function<void()> start_on_main(LocationSender sender) override
    {
        ++starts;
        spawn([steps = steps, hold = hold, sender = std::move(sender)] {
            for (auto const& step : steps) {
                std::this_thread::sleep_for(step.delay);
                sender.send(step.message);
            }
            std::this_thread::sleep_for(hold);
        });
        return [this] { ++releases; };
    }

    void reverse_geocode(double, double, bool, LocationSender sender) override
    {
        ++geocodes;
        if (!placemark)
            return;
        spawn([answer = *placemark, delay = geocode_delay, sender = std::move(sender)] {
            std::this_thread::sleep_for(delay);
            sender.send(answer);
        });
    }

private:
    void spawn(std::function<void()> body)
    {
        std::lock_guard lock(m_lock);
        m_threads.emplace_back(std::move(body));
    }

    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

} // namespace Quill::Testing
