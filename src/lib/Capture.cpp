#include "lib/Capture.h"

#include "lib/States.h"

#include <atomic>
#include <mutex>

namespace Quill {

static std::atomic<bool> s_capture_in_progress { false };
static std::mutex s_deadline_lock;
static std::optional<std::chrono::steady_clock::time_point> s_annotation_deadline;

bool capture_in_progress()
{
    return s_capture_in_progress.load();
}

void set_capture_in_progress(bool running)
{
    s_capture_in_progress.store(running);
}

bool claim_capture()
{
    bool expected = false;
    return s_capture_in_progress.compare_exchange_strong(expected, true);
}

void set_annotation_deadline(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::lock_guard lock(s_deadline_lock);
    s_annotation_deadline = deadline;
}

bool annotation_overlay_open(std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(s_deadline_lock);
    return s_annotation_deadline && *s_annotation_deadline > now;
}

bool record_stop_from_tray(App& app)
{
    auto recording = app.state<Recording>();
    if (!recording)
        return false;
    std::function<bool()> stop;
    {
        std::lock_guard lock(recording->lock);
        stop = recording->stop_from_tray;
    }
    return stop && stop();
}

} // namespace Quill
