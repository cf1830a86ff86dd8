#pragma once

#include "common/Result.h"
#include "lib/App.h"

#include <future>
#include <memory>
#include <type_traits>

namespace Quill {

// The application's desktop shell, or the error every window operation answers without one.
inline Result<Platform::ShellHost*> desktop_shell(App& app)
{
    auto* shell = app.shell();
    if (!shell)
        return fail("the application has no desktop shell");
    return shell;
}

// Runs `work` (answering a Result) on the shell's main thread and waits for its answer: in place when already
// there, else posted. Window operations go through it from the async runtime and other threads.
template<typename F>
auto on_main(App& app, F work) -> std::invoke_result_t<F&>
{
    using Answer = std::invoke_result_t<F&>;
    auto* shell = TRY(desktop_shell(app));
    if (shell->is_main_thread())
        return work();
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    if (!shell->post([promise, work = std::move(work)]() mutable { promise->set_value(work()); }))
        return fail("the application is exiting");
    try {
        return future.get();
    } catch (std::future_error const&) {
        // The shell dropped the work unrun: it is going away.
        return fail("the application is exiting");
    }
}

} // namespace Quill
