#pragma once

// The real GTK shell as the live tests make it: pages from `assets`, the application's folders, and an ephemeral web
// data store, so nothing a test's page does outlives the test; a window call off the main thread ends the test.
// Header-only: only the tests that link the GTK shell include it.

#include "common/Result.h"
#include "lib/App.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"

#include <memory>

namespace Quill::Testing {

inline Result<std::unique_ptr<Platform::GtkShell>> make_test_gtk_shell(App& app, Platform::AssetSource& assets)
{
    Platform::GtkShell::Options options;
    options.assets = &assets;
    options.paths = &app.paths();
    options.ephemeral = true;
    options.check_main_thread = true;
    return Platform::GtkShell::create(std::move(options));
}

} // namespace Quill::Testing
