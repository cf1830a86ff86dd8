#pragma once

#include "common/Result.h"
#include "lib/App.h"
#include "lib/CommandRegistry.h"
#include "platform/Shell.h"
#include "storage/Database.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quill {

// Background work that starts once the active scope's database is ready, in the order of the feature list.
struct BackgroundService {
    std::string name {};
    std::function<void(App&, DbHandleRef)> start {};
    // Not in the site-probe mode.
    bool normal_mode_only { false };
    // Starts before the line that names the credential backend (the asset library's start-up migrations do).
    bool before_credential_line { false };
};

// Everything one feature adds to the application. A feature builds its record in its own folder; the application's
// feature list (app/CommandModules.cpp) holds one line per feature, and start-up, setup, window events, run events
// and exit go through the list in its order. Every part is optional (each defaults to empty, so a record names only
// the parts it has); an empty one is skipped.
struct Feature {
    std::string name {};

    // At start-up, before the shell exists: the feature's commands, then its managed states (after the application's
    // own).
    std::function<void(CommandRegistry&)> register_commands {};
    std::function<void(App&)> register_states {};

    // Setup, first of all (before the panic trace): defaults the feature adds to the active scope's files once.
    std::function<void(App&)> seed_defaults {};
    // Setup, right after the hang watchdog started: threads that need nothing else.
    std::function<void(App&)> start_early {};
    // Setup, once the database is open and migrated (never when opening it failed).
    std::vector<BackgroundService> background_services {};
    // Setup of the normal mode, after the boot fallback: the tray (its error text when it could not be made; the
    // close button then keeps its native behaviour), then the feature's other normal-mode work.
    std::function<Result<void>(App&)> create_tray {};
    std::function<void(App&)> start_normal_mode {};
    // Setup of the site-probe mode, on a thread of its own, with QUILLSTRAND_SITES.
    std::function<void(App&, std::string sites)> site_probe {};

    // A key-down of a global shortcut, on a thread of its own.
    std::function<void(App&, Platform::Shortcut)> shortcut_pressed {};
    // Every window event; a close request is kept when any feature answers Keep.
    std::function<Platform::CloseDecision(App&, Platform::WindowEvent const&)> window_events {};
    // Exit requested and exit (both arrive on a normal quit: the second time there is nothing left to end). A
    // failing hook is reported and the next one still runs.
    std::function<void(App&)> on_exit {};
    // After a scope switch has made the new scope active, on a connection to its database; the hook reports its own
    // failures (the switch has happened).
    std::function<void(Connection const&, std::string const& account_id)> after_scope_switch {};
};

using FeatureList = std::vector<Feature>;

// Every feature's commands into `registry`, in list order.
void register_feature_commands(CommandRegistry& registry, FeatureList const& features);
// Every feature's managed states, in list order.
void register_feature_states(App& app, FeatureList const& features);
// The window-event handling of all features together: each sees the event; Close unless one keeps the window.
using WindowEventHook = std::function<Platform::CloseDecision(App& app, Platform::WindowEvent const& event)>;
WindowEventHook window_events_of(FeatureList const& features);

} // namespace Quill
