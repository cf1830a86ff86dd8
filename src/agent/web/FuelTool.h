#pragma once

// Today's retail fuel prices of one Chinese city from the fuel-price source, and the self-check of the assistant's
// web access.

#include "agent/Records.h"
#include "agent/web/WebSettings.h"
#include "common/Json.h"
#include "storage/Database.h"

#include <string_view>

namespace Quill {

ToolOutcome run_oil_price_tool(DbHandle const& handle, WebToolSettings const& settings, std::string_view arguments);

// {state: "off" | "ok" | "fail", detail}: one search through the engines within the settings' budget.
Json run_web_probe(Connection const& connection, WebToolSettings const& settings);

} // namespace Quill
