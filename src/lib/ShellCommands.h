#pragma once

#include "common/Json.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// The version of this build ("1.0.18").
std::string_view app_version();
// The answer of `app_env`: the version and the platform this program was built for.
Json app_env_value();

// app_env, app_boot_seq, frontend_ready, set_window_glass.
void register_shell_commands(CommandRegistry& registry);

// The shell information commands as a feature of the application.
Feature shell_feature();

} // namespace Quill
