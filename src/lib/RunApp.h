#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "lib/AppSetup.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/ShellContext.h"

#include <functional>
#include <optional>
#include <string>

namespace Quill {

// The site-probe environment as start-up reads it. A variable that is unset or not valid UTF-8 is absent, and so
// is an empty QUILLSTRAND_PROBE_DIR.
struct ProbeEnvironment {
    std::optional<std::string> mode;
    bool probe { false };
    std::optional<std::string> sites;
    std::optional<std::string> dir;
};
ProbeEnvironment read_probe_environment();

// The eight managed states, in their order: ProbeState, ShellState, MailState, PetState, AgentCancel, Recording,
// PickSlot, BootSeq.
void register_managed_states(App& app, ProbeEnvironment const& probe);

// Runs `build` on a thread with an 8 MiB stack and waits for it. Fails when the thread cannot be created
// ("unable to create thread with 8MiB stack"), when the build failed or when it ended abnormally.
Result<ShellContext> build_context_on_big_stack(std::function<Result<ShellContext>()> build);

// The global-shortcut handler: a key-up does nothing; a key-down starts one thread per feature that handles
// shortcuts and returns at once.
void on_global_shortcut(App& app, FeatureList const& features, Platform::Shortcut shortcut, bool pressed);

// What `main` hands to start-up: the feature list and the data steps of setup.
struct RunAppOptions {
    FeatureList features;
    DataSetup data_setup;
};

// The one thing `main` does: assembles the application with its features, runs its event loop and ends the process
// with it.
[[noreturn]] void run_app(RunAppOptions options);

} // namespace Quill
