#include "lib/ShellCommands.h"

#include "lib/MainWindowBoot.h"
#include "lib/States.h"

#include <cstdio>

#ifndef QUILL_VERSION
#    error "QUILL_VERSION must be defined by the build"
#endif

namespace Quill {

// What the program was built for, not what it finds at run time.
#if defined(__linux__)
static constexpr char const* BUILD_OS = "linux";
#elif defined(__APPLE__)
static constexpr char const* BUILD_OS = "macos";
#else
static constexpr char const* BUILD_OS = "unknown";
#endif
#if defined(__x86_64__)
static constexpr char const* BUILD_ARCH = "x86_64";
#elif defined(__aarch64__)
static constexpr char const* BUILD_ARCH = "aarch64";
#else
static constexpr char const* BUILD_ARCH = "unknown";
#endif
static constexpr char const* BUILD_FAMILY = "unix";

std::string_view app_version()
{
    return QUILL_VERSION;
}

Json app_env_value()
{
    Json env = Json::object();
    env["appVersion"] = std::string(app_version());
    env["storeVersion"] = "";
    env["os"] = BUILD_OS;
    env["arch"] = BUILD_ARCH;
    env["family"] = BUILD_FAMILY;
    return env;
}

void register_shell_commands(CommandRegistry& registry)
{
    registry.add_sync("app_env", {}, [](App&) -> Result<Json> { return app_env_value(); });
    registry.add_sync("app_boot_seq", { "state" },
        [](State<BootSeq> state) -> Result<std::uint32_t> { return state->counter.fetch_add(1); });
    registry.add_sync("frontend_ready", {}, [](App& app) -> Result<void> {
        std::fprintf(
            stderr, "[boot] frontend_ready 到达（t=%llu ms）\n", static_cast<unsigned long long>(boot_elapsed_ms()));
        show_main_once(app, REASON_FRONTEND_READY);
        return {};
    });
    registry.add_sync("set_window_glass", { "theme" }, [](App&, std::string) -> Result<void> { return {}; });
}

Feature shell_feature()
{
    return { .name = "shell", .register_commands = register_shell_commands };
}

} // namespace Quill
