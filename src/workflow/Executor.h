#pragma once

#include "common/Json.h"
#include "storage/Database.h"
#include "workflow/Engine.h"
#include "workflow/Template.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Does the work of one step of a run and answers its output text. Knows nothing of retries, approvals or history:
// an `invalid` or `conflict` error tells the engine that another try cannot help, every other kind may be tried
// again. Files are confined to `workflows_folder`.
// `generate_image` makes the picture of an image step; without one image steps are refused.
ErrorOr<std::string> execute_workflow_step(Connection const& connection, std::filesystem::path const& workflows_folder,
    std::string_view kind, Json const& config, TemplateVariables const& variables,
    ImageGenerator const& generate_image = {});

// Parameter readers over a step's frozen configuration (an object; anything else has no parameters).
ErrorOr<std::string> config_required_string(Json const& config, std::string_view key);
std::optional<std::string> config_optional_string(Json const& config, std::string_view key);
// A JSON integer up to 2^63 - 1, or a string holding an optional sign and decimal digits (white space around it
// ignored).
ErrorOr<std::int64_t> config_required_int(Json const& config, std::string_view key);

// The longest output `text.replace` may build, in bytes.
inline constexpr std::size_t FLOW_REPLACE_LIMIT = 16 * 1024 * 1024;

// The value of the `prev` variable, or the empty text.
std::string const& step_input(TemplateVariables const& variables);

} // namespace Quill
