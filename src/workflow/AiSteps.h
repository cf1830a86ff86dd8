#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "storage/Database.h"
#include "workflow/Template.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The model call of the AI steps: one system prompt and one user message to the active provider. A provider on
// this machine is called without a key; any other needs a saved one.
ErrorOr<std::string> flow_ai_chat(Connection const& connection, std::string_view system_prompt, std::string_view user);

// The text the AI steps hand to the model is their input cut to this many characters, without a mark.
inline constexpr std::size_t FLOW_MATERIAL_LIMIT = 12'000;

bool is_flow_ai_kind(std::string_view kind);
// One of the eight AI and copywriting steps. `chat` is the model call (flow_ai_chat in the application).
using FlowChat = std::function<ErrorOr<std::string>(std::string_view system_prompt, std::string_view user)>;
ErrorOr<std::string> run_flow_ai_step(
    std::string_view kind, Json const& config, TemplateVariables const& variables, FlowChat const& chat);

inline constexpr char const* DEFAULT_NEGATIVE_PROMPT
    = "blurry, low quality, watermark, extra fingers, deformed, garbled text";

struct ImageSize {
    std::uint32_t width { 1024 };
    std::uint32_t height { 1024 };
    bool operator==(ImageSize const&) const = default;
};

// "1024x768", "768", "1024*768", "1024 768", "1024/768", "1024×768"; none or blank is 1024 × 1024. Every side lies
// in 256..2048 and is a multiple of 8.
Result<ImageSize> parse_image_size(std::optional<std::string_view> text);
// Sampling steps: 20 when none, else 1..60.
Result<std::uint32_t> image_steps_param(std::optional<std::int64_t> steps);
// CFG: 7 when none, else finite and within 1..30.
Result<double> image_cfg_param(std::optional<double> cfg);

struct ReferenceImage {
    std::string bytes;
    std::string file_name;
    double denoise { 0.65 };
};

// What an image step asks the image generator for.
struct ImageRequest {
    std::string prompt;
    std::string negative_prompt;
    std::string sub_folder;
    std::string product;
    std::string shot;
    std::optional<std::string> checkpoint;
    std::uint32_t width { 1024 };
    std::uint32_t height { 1024 };
    std::uint32_t steps { 20 };
    double cfg { 7.0 };
    std::uint64_t seed { 0 };
    std::optional<ReferenceImage> reference;
};

// The largest reference image read into a request.
inline constexpr std::uint64_t REFERENCE_IMAGE_LIMIT = 64ull * 1024 * 1024;

// A seed from the clock: the nanoseconds within the current second, 1 before 1970.
std::uint64_t clock_seed();

// Builds the request of an `image.generate` step from its configuration, in the order the parameters are checked.
ErrorOr<ImageRequest> build_image_request(
    std::filesystem::path const& workflows_folder, Json const& config, TemplateVariables const& variables);

} // namespace Quill
