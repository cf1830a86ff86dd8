#include "lib/RunEvents.h"

#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"

namespace Quill {

void on_run_event(App& app, FeatureList const& features, Platform::RunEvent const& event)
{
    switch (event.kind) {
    case Platform::RunEventKind::ExitRequested:
    case Platform::RunEventKind::Exit:
        // The exit is never held up: a failing hook is reported and the next one still runs.
        for (auto const& feature : features) {
            if (feature.on_exit)
                run_guarded([&] { feature.on_exit(app); });
        }
        break;
    case Platform::RunEventKind::Reopen:
        show_main(app);
        break;
    case Platform::RunEventKind::Ready:
        break;
    }
}

} // namespace Quill
