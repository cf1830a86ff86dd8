#pragma once

// The real GTK shell as the live tests make it: pages from `assets`, the application's folders, and an ephemeral web
// data store, so nothing a test's page does outlives the test; a window call off the main thread ends the test.
// Header-only: only the tests that link the GTK shell include it.

#include "common/Result.h"
#include "lib/App.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Runs a script in the view (in the isolated `world` when given) and turns the loop until it answers or `timeout`
// passes: the answer, or none when it did not come in time. A script that could not be started answers its error.
// The answer lands in memory the callback shares: one that arrives after the time-out must not write into a caller's
// frame that is gone.
inline std::optional<Result<std::string>> evaluate_in_view(Platform::GtkShell& shell, std::string_view label,
    std::string_view script, std::chrono::milliseconds timeout, std::optional<std::string_view> world = std::nullopt)
{
    auto answer = std::make_shared<std::optional<Result<std::string>>>();
    auto done = [answer](Result<std::string> value) { *answer = std::move(value); };
    auto sent = world ? shell.evaluate_isolated_script(label, *world, script, done)
                      : shell.evaluate_script(label, script, done);
    if (!sent)
        return Result<std::string>(fail(sent.error()));
    if (!shell.run_until([&] { return answer->has_value(); }, timeout))
        return std::nullopt;
    return **answer;
}

} // namespace Quill::Testing
