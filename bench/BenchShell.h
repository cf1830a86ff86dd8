#pragma once

// A real GTK shell for the round-trip benchmarks: one page served from memory that loads the given script (the
// interface's content policy allows no inline script), wired to the registry as the application wires it.

#include "lib/ShellGlue.h"
#include "platform/Assets.h"
#include "platform/GtkShell.h"
#include "shell/TestGtkShell.h"

#include <memory>

namespace Bench {

using namespace Quill;

// `pages` must outlive the shell; the page is "b/round-trip.html".
inline Result<std::unique_ptr<Platform::GtkShell>> open_round_trip_shell(
    App& app, CommandRegistry const& registry, Platform::MemoryAssets& pages, char const* script)
{
    pages.add(
        "/b/round-trip.html", R"HTML(<!DOCTYPE html><meta charset="utf-8"><script src="round-trip.js"></script>)HTML");
    pages.add("/b/round-trip.js", script);
    auto shell = Testing::make_test_gtk_shell(app, pages);
    if (shell)
        attach_shell(app, **shell, registry);
    return shell;
}

} // namespace Bench
