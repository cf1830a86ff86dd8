#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace Quill {

// The interface's own diagnostic lines: "<ms> <line>\n" appended to velmorune-cmd.log in the user's private
// runtime folder. Best effort: every failure is swallowed.
inline constexpr std::uint64_t DIAG_LOG_LIMIT = 4 * 1024 * 1024;

std::optional<std::filesystem::path> diag_log_path();
void diag_log_append(std::string_view line);

void register_diag_commands(CommandRegistry& registry);

// The diagnostic log as a feature of the application.
Feature diag_feature();

}
