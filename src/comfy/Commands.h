#pragma once

#include "comfy/Comfy.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "lib/JsonArg.h"
#include "workflow/AiSteps.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// What comfy_status answers.
struct ComfyStatus {
    bool reachable { false };
    std::string base;
    bool installed { false };
    std::vector<std::string> checkpoints;
    std::string hint;
};

// `reachable`, `base`, `installed`, `checkpoints`, `hint`.
void to_json(Json& json, ComfyStatus const& status);

// Whether ComfyUI answers, whether the managed install is there, its checkpoints and what the user should do next.
ComfyStatus comfy_detect(std::filesystem::path const& settings_folder = comfy_config_dir());

// The argument of image_generate_now; every member but `prompt` may be absent or null.
struct ImageInput {
    std::string prompt;
    std::optional<std::string> negative;
    std::optional<std::string> product;
    std::optional<std::string> shot;
    std::optional<std::string> size;
    std::optional<std::string> dir;
    std::optional<std::string> reference_base64;
    std::optional<std::string> reference_name;
    std::optional<double> denoise;
    std::optional<std::int64_t> steps;
    std::optional<double> cfg;
    std::optional<std::int64_t> seed;
};

Result<ImageInput> image_input_from_json(Json const& value);

template<>
struct JsonArg<ImageInput> {
    static Result<ImageInput> read(Json const& value) { return image_input_from_json(value); }
};

// The request image_generate_now hands the generator: defaults filled in, size, steps and cfg checked, the
// reference decoded (the part after the last ",", so a data URL and its bare base64 are the same).
Result<ComfyRequest> image_request_from_input(ImageInput const& input);

struct ComfyCommandOptions {
    // The generator's settings (the folder of comfy.json, the wait); the name rule is always KeepBoth here.
    ComfyOptions comfy {};
    // The folder the pictures go below. Default: workflows_dir.
    std::function<std::optional<std::filesystem::path>()> folder {};
};

// comfy_status and image_generate_now.
void register_comfy_commands(CommandRegistry& registry, ComfyCommandOptions options = {});

// The image step of workflows: the step's request through comfy_generate, replacing a picture of the same name;
// the output is the saved file's path.
ErrorOr<std::string> comfy_image_step(ImageRequest const& request, std::filesystem::path const& base_folder);

Feature comfy_feature();

} // namespace Quill
