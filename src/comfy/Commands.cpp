/*
 * Feeds the picture generator from two sides, the registered commands and the image step of
 * workflows. A command's JSON becomes an ImageInput whose gaps stay open, then a ComfyRequest with
 * defaults filled in, and goes to comfy_generate inside the runtime's block_on. The workflow step
 * has its values already, so it copies them across and calls the generator directly. Status
 * detection is a separate path that probes the server and the disk and turns the findings into a
 * hint.
 */
#include "comfy/Commands.h"

#include "common/Crypto.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "workflow/Paths.h"

#include <fmt/format.h>
#include <system_error>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// A missing key and an explicit null both give an empty optional; a value the reader refuses fails
// the whole input, with the key in front of the reason.
template<typename T>
Result<std::optional<T>> optional_member(Json const& object, char const* key, Result<T> (*reader)(Json const&))
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<T>();
    auto read = reader(*found);
    if (!read)
        return fail(fmt::format("`input.{}`: {}", key, read.error()));
    return std::optional<T>(std::move(*read));
}

// Blank text counts as not given, so callers can chain value_or; other text comes back untrimmed.
std::optional<std::string> not_blank(std::optional<std::string> const& text)
{
    if (!text || is_blank(*text))
        return std::nullopt;
    return text;
}

bool file_exists(fs::path const& path)
{
    // The error_code overload does not throw: a path that cannot be examined counts as no file.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

void to_json(Json& json, ComfyStatus const& status)
{
    json = Json { { "reachable", status.reachable }, { "base", status.base }, { "installed", status.installed },
        { "checkpoints", status.checkpoints }, { "hint", status.hint } };
}

ComfyStatus comfy_detect(fs::path const& settings_folder)
{
    ComfyStatus status;
    status.base = comfy_address(comfy_config_port(settings_folder));
    // With only one of the two files present, the install counts as absent.
    status.installed = file_exists(comfy_home_dir(settings_folder) / "venv" / "bin" / "comfy")
        && file_exists(comfy_install_dir(settings_folder) / "main.py");
    status.reachable = comfy_server_alive(status.base);
    if (status.reachable) {
        // The hint stays empty only when the server lists at least one checkpoint; every other
        // path through this function sets it.
        if (auto names = comfy_checkpoints(status.base); names && !names->empty()) {
            status.checkpoints = std::move(*names);
            return status;
        }
        if (auto folder = comfy_checkpoints_dir(status.base))
            status.hint
                = "ComfyUI 连上了，但它一个 checkpoint 都没有。把整合版 `.safetensors` 放进这个目录，再点「重新检测」："
                + *folder;
        else
            status.hint = "ComfyUI 连上了，但它一个 checkpoint 都没有。把整合版 `.safetensors` 放进 ComfyUI 自己的 "
                          "models/checkpoints 目录，再点「重新检测」。";
        return status;
    }
    if (status.installed)
        status.hint = "ComfyUI 装了但没在运行。在终端启动它（comfy launch），再回来点「重新检测」。" + status.base;
    else
        status.hint = fmt::format(
            "没有检测到 ComfyUI（{}）。出图需要它在本机运行：先装好并启动，再回来点「重新检测」。", status.base);
    return status;
}

Result<ImageInput> image_input_from_json(Json const& value)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected an object", json_type_name(value)));
    ImageInput input;
    // The prompt alone must be present, and a null goes to json_to_string instead of counting as
    // absent. Blank text is not refused here.
    auto prompt = value.find("prompt");
    if (prompt == value.end())
        return fail("missing field `input.prompt`");
    auto prompt_text = json_to_string(*prompt);
    if (!prompt_text)
        return fail(fmt::format("`input.prompt`: {}", prompt_text.error()));
    input.prompt = std::move(*prompt_text);
    input.negative = TRY(optional_member(value, "negative", json_to_string));
    input.product = TRY(optional_member(value, "product", json_to_string));
    input.shot = TRY(optional_member(value, "shot", json_to_string));
    input.size = TRY(optional_member(value, "size", json_to_string));
    input.dir = TRY(optional_member(value, "dir", json_to_string));
    input.reference_base64 = TRY(optional_member(value, "referenceBase64", json_to_string));
    input.reference_name = TRY(optional_member(value, "referenceName", json_to_string));
    input.denoise = TRY(optional_member(value, "denoise", json_to_double));
    input.steps = TRY(optional_member(value, "steps", json_to_int64));
    input.cfg = TRY(optional_member(value, "cfg", json_to_double));
    input.seed = TRY(optional_member(value, "seed", json_to_int64));
    return input;
}

Result<ComfyRequest> image_request_from_input(ImageInput const& input)
{
    ComfyRequest request;
    // A blank size is treated as absent. The view handed to the parser points into `size`, which
    // must outlive the call.
    auto const size = not_blank(input.size);
    auto const parsed_size = TRY(parse_image_size(size ? std::optional<std::string_view>(*size) : std::nullopt));
    request.width = parsed_size.width;
    request.height = parsed_size.height;
    if (auto encoded = not_blank(input.reference_base64)) {
        // `text` is a view into `encoded`. Base64 has no comma in its alphabet, so cutting after
        // the last one turns "data:image/png;base64,AAEC" into "AAEC" and leaves bare base64
        // whole.
        auto text = trim_white_space(*encoded);
        if (auto comma = text.rfind(','); comma != std::string_view::npos)
            text.remove_prefix(comma + 1);
        auto bytes = base64_decode_strict(text);
        if (!bytes)
            return fail(fmt::format("参考图解码失败：{}", bytes.error()));
        // Name and denoise count only along with a picture. The denoise value is not checked here;
        // add_comfy_reference limits it.
        request.reference = ComfyReference { .bytes = std::move(*bytes),
            .name = not_blank(input.reference_name).value_or("ref.png"),
            .denoise = input.denoise.value_or(0.65) };
    }
    request.prompt = std::string(trim_white_space(input.prompt));
    request.negative = not_blank(input.negative).value_or(DEFAULT_NEGATIVE_PROMPT);
    request.steps = TRY(image_steps_param(input.steps));
    request.cfg = TRY(image_cfg_param(input.cfg));
    // Zero is a real seed, so 0 and 42 are kept, while -1 or no seed takes one from the clock. The
    // sign test comes before the cast, which would turn -1 into 2^64 - 1.
    request.seed = input.seed && *input.seed >= 0 ? static_cast<std::uint64_t>(*input.seed) : clock_seed();
    request.dir = not_blank(input.dir).value_or("商品");
    request.product = input.product.value_or(std::string());
    request.shot = input.shot.value_or(std::string());
    return request;
}

void register_comfy_commands(CommandRegistry& registry, ComfyCommandOptions options)
{
    // Must come before the lambda below copies `options`; it overrides the caller's choice, so a
    // command's picture never replaces an earlier one.
    options.comfy.name_taken = ComfyNameTaken::KeepBoth;
    // Captured by value because the command outlives this call; without a folder, comfy_config_dir
    // is asked on each run.
    auto const settings = options.comfy.settings_folder;
    registry.add_async("comfy_status", {}, [settings]() -> Result<ComfyStatus> {
        auto status
            = Runtime::shared().block_on([&] { return comfy_detect(settings ? *settings : comfy_config_dir()); });
        if (!status)
            return fail("检查 ComfyUI 失败：" + status.error());
        return std::move(*status);
    });
    registry.add_async("image_generate_now", { "input" }, [options](ImageInput input) -> Result<ComfyResult> {
        // The task's abnormal end gets the command's prefix; the generator's own refusals travel bare.
        auto finished = Runtime::shared().block_on([&]() -> Result<ComfyResult> {
            auto request = TRY(image_request_from_input(input));
            auto folder = options.folder ? options.folder() : workflows_dir();
            if (!folder)
                return fail("找不到「文稿」目录，无法确定工作流文件夹。");
            return comfy_generate(request, *folder, options.comfy);
        });
        if (!finished)
            return fail("出图失败：" + finished.error());
        // `finished` wraps the generator's own Result in the runtime's; the inner one is handed
        // back, success or refusal.
        return std::move(*finished);
    });
}

ErrorOr<std::string> comfy_image_step(ImageRequest const& request, fs::path const& base_folder)
{
    // Designated initialisers must follow the declaration order of ComfyRequest.
    ComfyRequest job { .prompt = request.prompt,
        .negative = request.negative_prompt,
        .dir = request.sub_folder,
        .product = request.product,
        .shot = request.shot,
        .checkpoint = request.checkpoint,
        .reference = std::nullopt,
        .cfg = request.cfg,
        .seed = request.seed,
        .width = request.width,
        .height = request.height,
        .steps = request.steps };
    if (request.reference)
        job.reference
            = ComfyReference { request.reference->bytes, request.reference->file_name, request.reference->denoise };
    // Without options the defaults hold: Replace, the standard settings folder and a 180 s limit
    // on the wait.
    auto generated = comfy_generate(job, base_folder);
    if (!generated)
        return std::unexpected(Error::message(std::move(generated).error()));
    return std::move(generated->path);
}

Feature comfy_feature()
{
    return { .name = "comfy",
        .register_commands = [](CommandRegistry& registry) { register_comfy_commands(registry); } };
}

} // namespace Quill
