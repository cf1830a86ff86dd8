#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <string_view>

namespace Quill {

// The preferences that travel with the account's cloud snapshot.
bool is_synced_pref_key(std::string_view key);

// The last component of a stored path, for the recent-files card.
std::string recent_file_name(std::string_view path);

void register_workbench_commands(CommandRegistry& registry);

// The workbench as a feature of the application.
Feature workbench_feature();

}
