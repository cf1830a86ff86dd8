#pragma once

#include "common/Json.h"
#include "common/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// Image generation on a ComfyUI server that the user runs on this computer, reached on the loopback address only,
// never through a proxy and never following a redirect.

inline constexpr std::uint16_t COMFY_DEFAULT_PORT = 8188;
inline constexpr char const* COMFY_CLIENT_ID = "zvk-quillstrand";

// The port of `comfy.json` text: an object's `port`, or the first element of an array; 8188 for anything else
// (not JSON, trailing text, no port, a port that is not an integer or lies below 1024).
std::uint16_t comfy_port_from_text(std::string_view text);

// The settings folder: the parent of the workflows folder ("." when it has none, or none can be named).
std::filesystem::path comfy_config_dir();
// `comfy.json` in the settings folder, read anew on every call.
std::uint16_t comfy_config_port(std::filesystem::path const& settings_folder = comfy_config_dir());
// The managed install: "comfy" in the settings folder, "ComfyUI" inside it, and its checkpoint folder.
std::filesystem::path comfy_home_dir(std::filesystem::path const& settings_folder = comfy_config_dir());
std::filesystem::path comfy_install_dir(std::filesystem::path const& settings_folder = comfy_config_dir());
std::filesystem::path comfy_default_checkpoints_dir(std::filesystem::path const& settings_folder = comfy_config_dir());
std::string comfy_address(std::uint16_t port);

// GET /system_stats within 2 s answers 2xx.
bool comfy_server_alive(std::string_view address);
// The names under CheckpointLoaderSimple → input → required → ckpt_name[0], strings only, in the server's order.
Result<std::vector<std::string>> comfy_checkpoints(std::string_view address);
// The reply text of /object_info/CheckpointLoaderSimple read as above.
Result<std::vector<std::string>> comfy_checkpoint_list_from_text(std::string_view text);
// The first `checkpoints` folder of /internal/folder_paths; none on any failure.
std::optional<std::string> comfy_checkpoints_dir(std::string_view address);

// Where a finished picture lies on the server.
struct ComfyImageRef {
    std::string filename;
    std::string subfolder;
    std::string type { "output" };
    bool operator==(ComfyImageRef const&) const = default;
};

// One poll's reading of a /history/{id} reply: the first picture, none when not ready, or the failure text.
Result<std::optional<ComfyImageRef>> comfy_history_image(std::string_view text, std::string_view prompt_id);

// The text-to-image graph; keys in ascending byte order at every depth. A non-finite cfg is written as null.
Json build_comfy_graph(std::string_view prompt, std::string_view negative, std::string_view checkpoint,
    std::string_view prefix, double cfg, std::uint64_t seed, std::uint32_t width, std::uint32_t height,
    std::uint32_t steps);
// Turns it into the image-to-image graph on the uploaded reference; denoise is limited to 0.05–1.0, 0.65 when
// not finite.
void add_comfy_reference(Json& graph, std::string_view uploaded_name, double denoise);

// GET /view with the reference's filename, subfolder and type, form-encoded in this order.
Result<std::string> comfy_fetch_image(std::string_view address, ComfyImageRef const& image);

// A file-name-safe form of a text: trimmed, control characters dropped, white space "-", reserved characters "_",
// leading and trailing "_" and "-" removed, at most 40 characters.
std::string file_name_slug(std::string_view text);

// The file name a reference travels under in the upload's part header: control characters and '"' dropped,
// trimmed, "ref.png" when nothing is left.
std::string comfy_reference_name(std::string_view name);

struct ComfyReference {
    std::string bytes;
    std::string name;
    double denoise { 0.65 };
};

struct ComfyRequest {
    std::string prompt;
    std::string negative;
    std::string dir;
    std::string product;
    std::string shot;
    std::optional<std::string> checkpoint;
    std::optional<ComfyReference> reference;
    double cfg { 7.0 };
    std::uint64_t seed { 0 };
    std::uint32_t width { 1024 };
    std::uint32_t height { 1024 };
    std::uint32_t steps { 20 };
};

struct ComfyResult {
    std::string path;
    std::string file_name;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::string mode;
    double seconds { 0 };
};

// `path`, `fileName`, `width`, `height`, `mode`, `seconds`.
void to_json(Json& json, ComfyResult const& result);

// What happens when the picture's name is taken in its folder.
enum class ComfyNameTaken {
    // The earlier file is replaced.
    Replace,
    // The first free name "{stem} (2).png", "(3)" … is used; nothing is ever replaced.
    KeepBoth,
};

struct ComfyOptions {
    // The folder of `comfy.json`. Default: comfy_config_dir.
    std::optional<std::filesystem::path> settings_folder {};
    // The longest wait for the picture, and the pause between two polls. Defaults: 180 s and 0.6 s.
    std::chrono::milliseconds wait { 180'000 };
    std::chrono::milliseconds poll_interval { 600 };
    ComfyNameTaken name_taken { ComfyNameTaken::Replace };
};

// One picture: check the prompt, the server and the model, upload the reference, submit the graph, wait for the
// picture, download it, and only then write it below `base_folder` in the request's `dir`.
Result<ComfyResult> comfy_generate(
    ComfyRequest const& request, std::filesystem::path const& base_folder, ComfyOptions const& options = {});

} // namespace Quill
