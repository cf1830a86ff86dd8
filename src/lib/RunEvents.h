#pragma once

#include "lib/App.h"
#include "lib/Feature.h"

namespace Quill {

// The run-event handler: exit requested and exit run every feature's exit hook in list order (a running recording
// is stopped, the MCP connections end, the read-aloud worker ends with its speech helpers; each runs twice on a
// normal quit, the second time there is nothing left); reopen brings the main window back.
void on_run_event(App& app, FeatureList const& features, Platform::RunEvent const& event);

} // namespace Quill
