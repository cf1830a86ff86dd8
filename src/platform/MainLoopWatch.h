#pragma once

#include <chrono>
#include <memory>

namespace Quill::Platform {

// Tells a watcher on another thread when the main thread has stayed busy (inside one turn of its event loop, not
// waiting in it) for a whole period. A main thread that waits in its event loop cannot hang, so a watcher that
// sleeps until it hears from here costs nothing while the application is idle, and nothing for the short turns
// of an active one.
class MainLoopWatch {
public:
    virtual ~MainLoopWatch() = default;
    // True while the main thread waits in its event loop for something to do.
    virtual bool idle() const = 0;
    // Blocks until the main thread has been busy for the watch's period in one stretch (or was when it is called);
    // false once the watch is closed.
    virtual bool wait_until_busy() = 0;
    // Ends every wait, now and later (the event loop has ended).
    virtual void close() = 0;
};

// The watch over the default GLib main context (the GTK main loop), with the given period. There is one per
// process: a second call answers the first watch. It follows the loop through the context's poll function.
std::shared_ptr<MainLoopWatch> glib_main_loop_watch(std::chrono::milliseconds period);

} // namespace Quill::Platform
