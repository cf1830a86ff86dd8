#pragma once

#include "ai/Provider.h"
#include "common/Json.h"
#include "mcp/Store.h"
#include "storage/Database.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace Quill {

// What the assistant's panel shows: the service family of the active provider, its name when it is more than a
// family word, and the numbers of tools; and the round-limit preference.

struct AiFamily {
    std::string_view id;
    std::string_view label;
};

// The family of a service from its host first and its model second; loopback hosts are taken for Ollama.
AiFamily ai_provider_family(std::string_view base_url, std::string_view model);

// The provider's name as the panel shows it: empty when blank, equal to the model or only a family word.
std::string agent_display_name(AiProvider const& provider, AiFamily family);

struct AgentToolCounts {
    std::int64_t total { 0 };
    std::int64_t needs_confirm { 0 };
    std::int64_t external { 0 };
    std::int64_t external_trusted { 0 };
};
// The registered built-in tools and the stored tools of the enabled servers; every tool of a server without
// auto-approve needs confirmation.
AgentToolCounts agent_tool_counts(std::span<McpServer const> servers);

DbResult<Json> agent_info(Connection const& connection);
// {"maxRounds", "roundsDefault", "roundsFloor", "roundsCeiling"}.
Json agent_prefs_read(Connection const& connection);

} // namespace Quill
