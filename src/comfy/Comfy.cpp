#include "comfy/Comfy.h"

#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/JsonMember.h"
#include "common/JsonOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "net/HttpClient.h"
#include "workflow/ConfinedFile.h"
#include "workflow/Paths.h"

#include <algorithm>
#include <cmath>
#include <expected>
#include <fmt/format.h>
#include <thread>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// Each limit is given to comfy_request, which uses it both for connecting and for the request as a
// whole. The two short ones belong to questions with a ready answer on failure: the server counts
// as not running, or the default checkpoint folder is named instead.
constexpr auto ALIVE_LIMIT = std::chrono::seconds(2);
constexpr auto FOLDER_LIMIT = std::chrono::seconds(2);
constexpr auto CHECKPOINTS_LIMIT = std::chrono::seconds(60);
constexpr auto UPLOAD_LIMIT = std::chrono::seconds(120);
constexpr auto SUBMIT_LIMIT = std::chrono::seconds(60);
constexpr auto HISTORY_LIMIT = std::chrono::seconds(60);
constexpr auto VIEW_LIMIT = std::chrono::seconds(120);
// The largest answers kept: a JSON answer (history, node lists, folders) and a finished picture.
constexpr std::size_t JSON_ANSWER_BYTES = 16 * 1024 * 1024;
constexpr std::size_t PICTURE_BYTES = 64 * 1024 * 1024;
// 1,048,576 items. It bounds what a parsed answer may build in memory, which the byte limit alone
// does not: a small text can hold very many tiny values.
constexpr std::uint64_t JSON_ANSWER_ITEMS = 1u << 20;

// Why a request gave no response: the text for the user and, when the response broke off in its body, the cause.
struct RequestFailure {
    std::string text;
    // Set only when the failure is of kind Body, so comfy_fetch_image can report a broken download
    // instead of an unreachable server.
    std::optional<std::string> body_cause {};
};

// One client per request, with its own time limit, without proxy and without redirects.
std::expected<Net::HttpResponse, RequestFailure> comfy_request(
    std::string_view address, Net::HttpRequest request, std::chrono::milliseconds limit)
{
    Net::HttpClientConfig config;
    config.user_agent = "velmorune/0.1";
    config.connect_timeout = limit;
    config.timeout = limit;
    // The address is a loopback one, so a proxy configured on the machine must not be asked for
    // it; with no redirects followed, a request stays on the address it was given.
    config.proxy = Net::ProxyMode::None;
    config.max_redirects = 0;
    auto client = Net::HttpClient::build(config);
    if (!client)
        return std::unexpected(
            RequestFailure { fmt::format("建不了 HTTP 客户端：{}", Net::error_chain_text(client.error())) });
    auto response = client->send(request);
    if (!response) {
        auto const cause = Net::error_chain_text(response.error());
        RequestFailure failure { fmt::format(
            "连不上 ComfyUI（{}）：{}。出图需要它在本机运行：装了 Comfy Desktop 就打开那个应用；"
            "用命令行装的，在终端执行 `comfy launch`。起来之后回来点「重新检测」。",
            address, without_final_full_stops(cause)) };
        if (response.error().kind == Net::HttpErrorKind::Body)
            failure.body_cause = cause;
        return std::unexpected(std::move(failure));
    }
    // An answer cut at the limit counts as a failure. Passed on, it would surface later as a
    // confusing JSON error or be saved as a damaged picture.
    if (response->body_limit_reached)
        return std::unexpected(
            RequestFailure { fmt::format("ComfyUI 的应答超过 {} 字节，没有读完", request.body_limit) });
    return std::move(*response);
}

// A repeated key: the last one wins; an answer builds at most JSON_ANSWER_ITEMS (see JSON_ITEMS_PER_VALUE).
JsonReadOptions answer_reading(std::size_t text_size)
{
    return { .refuse_duplicate_keys = false, .build = json_build_limits(text_size, JSON_ANSWER_ITEMS) };
}

// The limit defaults to the JSON size; only the picture download asks for the larger one.
Net::HttpRequest get(std::string url, std::size_t limit = JSON_ANSWER_BYTES)
{
    Net::HttpRequest request(Net::BodyLimit { limit });
    request.url = std::move(url);
    return request;
}

// Covers 0 to 31, 127 (DEL) and 128 to 159. Tab, CR and LF are among them, so callers that drop
// control characters drop line breaks too.
bool is_control(char32_t code_point)
{
    return code_point < 32 || (code_point >= 127 && code_point <= 159);
}

bool is_success(std::uint16_t status)
{
    return status >= 200 && status <= 299;
}

std::string json_text(Json const& value)
{
    return json_compact(value);
}

// A graph input fed by another node is the pair of that node's id and the index of its output:
// link("4", 2) becomes ["4", 2]. The id is text because it must match a key of the graph object.
Json link(char const* node, int output)
{
    return Json::array({ node, output });
}

Json node(char const* class_type, Json inputs)
{
    return Json { { "class_type", class_type }, { "inputs", std::move(inputs) } };
}

// The boundary must not occur in the uploaded bytes, or the server would end the part there.
// Twelve random bytes give 24 hex digits after the prefix; when no random bytes can be had, a
// fixed boundary is used.
std::string random_boundary()
{
    unsigned char bytes[12];
    if (!random_bytes(bytes, sizeof bytes))
        return "quillstrand-comfy-boundary";
    return "----quillstrand" + hex_lower(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Builds two form parts, the picture and the field overwrite=true. The file name goes into a
// quoted header value as it is, so the caller must pass one without quotes or line breaks;
// upload_reference gets that from comfy_reference_name.
std::string multipart_body(std::string_view boundary, std::string_view file_name, std::string_view bytes)
{
    std::string body;
    // The extra 512 bytes leave room for the part headers, so the picture is usually copied into
    // the buffer without a reallocation.
    body.reserve(bytes.size() + 512);
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"{}\"\r\nContent-Type: "
                        "image/png\r\n\r\n",
        boundary, file_name);
    body += bytes;
    body += fmt::format(
        "\r\n--{}\r\nContent-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n--{}--\r\n", boundary, boundary);
    return body;
}

// Answers the name the server reports, not the one sent. The graph must load the picture under
// that name, so the upload has to finish before add_comfy_reference is called.
Result<std::string> upload_reference(std::string_view address, ComfyReference const& reference)
{
    auto const boundary = random_boundary();
    Net::HttpRequest request(Net::BodyLimit { JSON_ANSWER_BYTES });
    request.method = "POST";
    request.url = fmt::format("{}/upload/image", address);
    request.header("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
    request.body = multipart_body(boundary, comfy_reference_name(reference.name), reference.bytes);
    auto response = comfy_request(address, std::move(request), UPLOAD_LIMIT);
    if (!response)
        return fail(std::move(response.error().text));
    if (!is_success(response->status))
        return fail(fmt::format("上传参考图失败（HTTP {}）。文件太大或者不是图片时会这样。", response->status));
    auto reply = parse_json_strict(response->body, answer_reading(response->body.size()));
    if (!reply)
        return fail(fmt::format("读上传结果失败：{}", reply.error()));
    auto const* name = json_member(*reply, "name");
    if (!name || !name->is_string())
        return fail("ComfyUI 没有返回参考图的名字。");
    return name->get<std::string>();
}

// Queues the graph and answers the prompt id that wait_for_picture looks up in the history.
Result<std::string> submit(std::string_view address, Json const& graph)
{
    Net::HttpRequest request(Net::BodyLimit { JSON_ANSWER_BYTES });
    request.method = "POST";
    request.url = fmt::format("{}/prompt", address);
    Json body { { "client_id", COMFY_CLIENT_ID }, { "prompt", graph } };
    sort_json_keys(body);
    request.json_body(json_compact(body));
    auto response = comfy_request(address, std::move(request), SUBMIT_LIMIT);
    if (!response)
        return fail(std::move(response.error().text));
    // Parsed before the status is looked at, because a refusal also carries JSON whose "error" and
    // "node_errors" explain it. A reply that is not JSON is therefore reported as unreadable
    // whatever its status.
    auto reply = parse_json_strict(response->body, answer_reading(response->body.size()));
    if (!reply)
        return fail(fmt::format("提交任务后读不懂响应：{}", reply.error()));
    if (is_success(response->status)) {
        auto const* id = json_member(*reply, "prompt_id");
        if (!id || !id->is_string())
            return fail("ComfyUI 返回里没有 prompt_id。");
        return id->get<std::string>();
    }
    auto const* error = json_member(*reply, "error");
    auto const* node_errors = json_member(*reply, "node_errors");
    std::string nodes;
    if (node_errors) {
        if (auto text = json_text(*node_errors); !text.empty())
            nodes = "；节点问题：" + text;
    }
    // Without an "error" member the whole reply is shown, so the user still sees what the server
    // said.
    return fail(fmt::format("ComfyUI 拒绝了这张图：{}{}", json_text(error ? *error : *reply), nodes));
}

// Polls until the picture exists or the wait is over; a failed poll is remembered, never final.
Result<ComfyImageRef> wait_for_picture(
    std::string_view address, std::string_view prompt_id, ComfyOptions const& options)
{
    auto const started = std::chrono::steady_clock::now();
    std::optional<std::string> last_failure;
    // The deadline is checked between polls, not during one: a poll begun just before it may still
    // run up to HISTORY_LIMIT. With a wait of zero no poll is made at all.
    while (std::chrono::steady_clock::now() - started < options.wait) {
        auto response = comfy_request(
            address, get(fmt::format("{}/history/{}", address, form_urlencode(prompt_id))), HISTORY_LIMIT);
        if (!response) {
            last_failure = std::move(response.error().text);
        } else {
            auto image = comfy_history_image(response->body, prompt_id);
            // Three outcomes: an error is kept for the end, a picture ends the wait, and an empty
            // optional means not finished yet. The kept error is not cleared by a later empty
            // answer, so it is reported in place of the timeout text.
            if (!image)
                last_failure = std::move(image).error();
            else if (*image)
                return std::move(**image);
        }
        auto const left = options.wait - (std::chrono::steady_clock::now() - started);
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        // Sleeps no longer than the time left: with a poll interval of 2 s and 0.5 s remaining it
        // sleeps 0.5 s, and the loop then ends.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(options.poll_interval, left));
    }
    if (last_failure)
        return fail(std::move(*last_failure));
    // Rounds milliseconds up to whole minutes, with at least 1: 90,000 gives 149,999 / 60,000 = 2,
    // and 0 still reads as 1.
    auto const minutes = std::max<long long>(1, (options.wait.count() + 59'999) / 60'000);
    return fail(
        fmt::format("等了 {} 分钟还没出图。到 ComfyUI 网页里看看队列（可能卡在显存不足或模型第一次加载）。", minutes));
}

// Strips slashes and backslashes from both ends, so that "/shots/a/" becomes "shots/a" and can be
// joined as a relative path; separators inside stay. Text made only of separators gives the empty
// text, which comfy_generate takes as the base folder itself.
std::string trimmed_dir(std::string_view dir)
{
    auto const first = dir.find_first_not_of("/\\");
    if (first == std::string_view::npos)
        return {};
    auto const last = dir.find_last_not_of("/\\");
    return std::string(dir.substr(first, last - first + 1));
}

} // namespace

// Accepts an object with "port" or an array whose first element is the port: {"port": 9000} and
// [9000] both give 9000. Unreadable text, a missing value, a fraction, a negative number or one
// outside 1024 to 65535 gives the default port, so the caller has no error to handle.
std::uint16_t comfy_port_from_text(std::string_view text)
{
    auto parsed = parse_json_strict(text, answer_reading(text.size()));
    if (!parsed)
        return COMFY_DEFAULT_PORT;
    Json const* port = nullptr;
    if (parsed->is_object())
        port = json_member(*parsed, "port");
    else if (parsed->is_array() && !parsed->empty())
        port = &(*parsed)[0];
    if (!port || !port->is_number_integer())
        return COMFY_DEFAULT_PORT;
    // Compared as 64 bits before the cast. Narrowed first, 74536 would wrap to 9000 and pass the
    // range check.
    if (port->is_number_unsigned()) {
        auto const value = port->get<std::uint64_t>();
        if (value >= 1024 && value <= 65535)
            return static_cast<std::uint16_t>(value);
    }
    return COMFY_DEFAULT_PORT;
}

// The parent of the workflows folder, or the current directory when there is no such folder or it
// has no parent.
fs::path comfy_config_dir()
{
    auto folder = workflows_dir();
    if (!folder || !folder->has_parent_path())
        return ".";
    return folder->parent_path();
}

// Reads at most 65536 bytes of comfy.json in the settings folder. A file that cannot be read
// counts as one that sets no port.
std::uint16_t comfy_config_port(fs::path const& settings_folder)
{
    auto text = confined_read_own_file(settings_folder / "comfy.json", 65536);
    if (!text)
        return COMFY_DEFAULT_PORT;
    return comfy_port_from_text(*text);
}

fs::path comfy_home_dir(fs::path const& settings_folder)
{
    return settings_folder / "comfy";
}

fs::path comfy_install_dir(fs::path const& settings_folder)
{
    return comfy_home_dir(settings_folder) / "ComfyUI";
}

// For settings folder S this is S/comfy/ComfyUI/models/checkpoints. comfy_generate names it to the
// user when the server does not tell its own folder.
fs::path comfy_default_checkpoints_dir(fs::path const& settings_folder)
{
    return comfy_install_dir(settings_folder) / "models" / "checkpoints";
}

std::string comfy_address(std::uint16_t port)
{
    return fmt::format("http://127.0.0.1:{}", port);
}

// A failed request, a timeout and a status outside 200 to 299 all count as not running; the reason
// is not kept.
bool comfy_server_alive(std::string_view address)
{
    auto response = comfy_request(address, get(fmt::format("{}/system_stats", address)), ALIVE_LIMIT);
    return response && is_success(response->status);
}

// Follows CheckpointLoaderSimple, input, required, ckpt_name to an array whose first element is
// the list of names: [["a.safetensors", "b.safetensors"], {}] gives those two. A missing step is
// an error, but an empty list is a success with no names, which comfy_generate needs in order to
// tell the user where to put a model.
Result<std::vector<std::string>> comfy_checkpoint_list_from_text(std::string_view text)
{
    auto reply = parse_json_strict(text, answer_reading(text.size()));
    if (!reply)
        return fail(fmt::format("节点信息不是 JSON：{}", reply.error()));
    Json const* names = &*reply;
    for (auto key : { "CheckpointLoaderSimple", "input", "required", "ckpt_name" }) {
        names = json_member(*names, key);
        if (!names)
            break;
    }
    if (!names || !names->is_array() || names->empty() || !(*names)[0].is_array())
        return fail("ComfyUI 的响应里没有 checkpoint 列表。");
    std::vector<std::string> found;
    for (auto const& name : (*names)[0]) {
        if (name.is_string())
            found.push_back(name.get<std::string>());
    }
    return found;
}

Result<std::vector<std::string>> comfy_checkpoints(std::string_view address)
{
    auto response
        = comfy_request(address, get(fmt::format("{}/object_info/CheckpointLoaderSimple", address)), CHECKPOINTS_LIMIT);
    if (!response)
        return fail(std::move(response.error().text));
    if (!is_success(response->status))
        return fail(
            fmt::format("ComfyUI 没给出节点信息（HTTP {}）。版本太旧？用 `comfy update` 升一下。", response->status));
    return comfy_checkpoint_list_from_text(response->body);
}

// The first checkpoint folder the server lists. It only improves a hint, so every failure becomes
// an empty optional instead of an error.
std::optional<std::string> comfy_checkpoints_dir(std::string_view address)
{
    auto response = comfy_request(address, get(fmt::format("{}/internal/folder_paths", address)), FOLDER_LIMIT);
    if (!response || !is_success(response->status))
        return std::nullopt;
    auto reply = parse_json_strict(response->body, answer_reading(response->body.size()));
    if (!reply)
        return std::nullopt;
    auto const* folders = json_member(*reply, "checkpoints");
    if (!folders || !folders->is_array() || folders->empty() || !(*folders)[0].is_string())
        return std::nullopt;
    return (*folders)[0].get<std::string>();
}

// Reads one history answer. An error means the text is unreadable or the run failed; an empty
// optional means no picture yet, because the entry, its outputs or a usable image is still absent.
// wait_for_picture relies on that difference.
Result<std::optional<ComfyImageRef>> comfy_history_image(std::string_view text, std::string_view prompt_id)
{
    auto reply = parse_json_strict(text, answer_reading(text.size()));
    if (!reply)
        return fail(fmt::format("读历史记录失败：{}", reply.error()));
    auto const* entry = json_member(*reply, prompt_id);
    if (!entry || !entry->is_object())
        return std::optional<ComfyImageRef>();
    // Looked at before the outputs, so a run marked as failed is reported as such even when some
    // node had already saved an image.
    if (auto const* status = json_member(*entry, "status")) {
        auto const* status_text = json_member(*status, "status_str");
        if (status_text && status_text->is_string() && status_text->get<std::string>() == "error")
            return fail("ComfyUI 执行失败。到它的网页里看那次运行的红色节点（通常是模型或显存问题）。");
    }
    auto const* outputs = json_member(*entry, "outputs");
    if (!outputs || !outputs->is_object())
        return std::optional<ComfyImageRef>();
    for (auto const& output : *outputs) {
        auto const* images = json_member(output, "images");
        if (!images || !images->is_array())
            continue;
        for (auto const& image : *images) {
            // An image without a file name could not be fetched, so it is passed over and the
            // search goes on; the first usable one is the result. Subfolder and type are optional
            // and keep their defaults when absent.
            auto const* filename = json_member(image, "filename");
            if (!filename || !filename->is_string() || filename->get<std::string>().empty())
                continue;
            ComfyImageRef found;
            found.filename = filename->get<std::string>();
            if (auto const* subfolder = json_member(image, "subfolder"); subfolder && subfolder->is_string())
                found.subfolder = subfolder->get<std::string>();
            if (auto const* type = json_member(image, "type"); type && type->is_string())
                found.type = type->get<std::string>();
            return std::optional<ComfyImageRef>(std::move(found));
        }
    }
    return std::optional<ComfyImageRef>();
}

// Nodes refer to each other by id. The checkpoint loader "4" feeds its output 0 to the sampler as
// the model, output 1 to both text encoders, and output 2 to the decoder. The sampler "3" takes
// the positive text from "6", the negative from "7" and the empty latent from "5"; its samples are
// decoded by "8" and saved by "9". Changing an id means changing each link to it, also in
// add_comfy_reference.
Json build_comfy_graph(std::string_view prompt, std::string_view negative, std::string_view checkpoint,
    std::string_view prefix, double cfg, std::uint64_t seed, std::uint32_t width, std::uint32_t height,
    std::uint32_t steps)
{
    Json graph = Json::object();
    // JSON has no form for NaN or infinity, so such a cfg is written as null explicitly.
    graph["3"] = node("KSampler",
        { { "cfg", std::isfinite(cfg) ? Json(cfg) : Json(nullptr) }, { "denoise", 1.0 },
            { "latent_image", link("5", 0) }, { "model", link("4", 0) }, { "negative", link("7", 0) },
            { "positive", link("6", 0) }, { "sampler_name", "euler" }, { "scheduler", "normal" }, { "seed", seed },
            { "steps", steps } });
    graph["4"] = node("CheckpointLoaderSimple", { { "ckpt_name", checkpoint } });
    graph["5"] = node("EmptyLatentImage", { { "batch_size", 1 }, { "height", height }, { "width", width } });
    graph["6"] = node("CLIPTextEncode", { { "clip", link("4", 1) }, { "text", prompt } });
    graph["7"] = node("CLIPTextEncode", { { "clip", link("4", 1) }, { "text", negative } });
    graph["8"] = node("VAEDecode", { { "samples", link("3", 0) }, { "vae", link("4", 2) } });
    graph["9"] = node("SaveImage", { { "filename_prefix", prefix }, { "images", link("8", 0) } });
    sort_json_keys(graph);
    return graph;
}

// Needs a graph from build_comfy_graph: it edits node "3" and links to the loader "4". The
// uploaded picture is loaded by "10" and encoded by "11", whose latent replaces the empty one as
// the sampler's starting point.
void add_comfy_reference(Json& graph, std::string_view uploaded_name, double denoise)
{
    graph["10"] = node("LoadImage", { { "image", uploaded_name } });
    graph["11"] = node("VAEEncode", { { "pixels", link("10", 0) }, { "vae", link("4", 2) } });
    graph["3"]["inputs"]["latent_image"] = link("11", 0);
    // Finiteness is tested first because clamping a NaN yields NaN again. So 0.01 becomes 0.05,
    // 1.5 becomes 1.0, and NaN or infinity becomes 0.65.
    graph["3"]["inputs"]["denoise"] = std::isfinite(denoise) ? std::clamp(denoise, 0.05, 1.0) : 0.65;
    sort_json_keys(graph);
}

Result<std::string> comfy_fetch_image(std::string_view address, ComfyImageRef const& image)
{
    // All three values come from the server's answer and may hold spaces, "&" or non-ASCII
    // letters, which would split or break the query unless encoded.
    auto const url = fmt::format("{}/view?filename={}&subfolder={}&type={}", address, form_urlencode(image.filename),
        form_urlencode(image.subfolder), form_urlencode(image.type));
    auto response = comfy_request(address, get(url, PICTURE_BYTES), VIEW_LIMIT);
    if (!response) {
        // A response that broke off in its body shows the server was reached, so the text telling
        // the user to start ComfyUI would mislead here.
        if (response.error().body_cause)
            return fail(fmt::format("读图数据失败：{}", *response.error().body_cause));
        return fail(std::move(response.error().text));
    }
    if (!is_success(response->status))
        return fail(fmt::format("取图失败（HTTP {}）：`{}` 可能已经被删了。", response->status, image.filename));
    return std::move(response->body);
}

// Makes one file name part from free text: "a/b: c" becomes "a_b_-c". The result can be empty, as
// for "///", and comfy_generate then puts a fixed word in its place.
std::string file_name_slug(std::string_view text)
{
    std::string mapped;
    auto const trimmed = trim_white_space(text);
    for (std::size_t offset = 0; offset < trimmed.size();) {
        auto const code_point = next_scalar(trimmed, offset);
        // Tested before white space, so a tab or line break inside the text disappears while a
        // space becomes a hyphen: "a b" gives "a-b", but a tab between the letters gives "ab".
        if (is_control(code_point))
            continue;
        if (is_white_space(code_point)) {
            mapped += '-';
            continue;
        }
        switch (code_point) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            mapped += '_';
            break;
        default:
            append_utf8(mapped, code_point);
        }
    }
    auto const first = mapped.find_first_not_of("_-");
    if (first == std::string::npos)
        return {};
    auto const last = mapped.find_last_not_of("_-");
    auto const kept = std::string_view(mapped).substr(first, last - first + 1);
    // The cut counts Unicode scalars, not bytes, so a name in Chinese keeps up to 40 characters
    // and no UTF-8 sequence is split.
    return std::string(kept.substr(0, byte_offset_of_scalar(kept, 40)));
}

// Dropping quotes and control characters keeps the name inside its quoted value in the multipart
// header; a quote would end the value and a line break would start a new header line. A name with
// nothing left becomes "ref.png".
std::string comfy_reference_name(std::string_view name)
{
    std::string kept;
    for (std::size_t offset = 0; offset < name.size();) {
        auto const code_point = next_scalar(name, offset);
        if (!is_control(code_point) && code_point != '"')
            append_utf8(kept, code_point);
    }
    auto const trimmed = trim_white_space(kept);
    return trimmed.empty() ? std::string("ref.png") : std::string(trimmed);
}

void to_json(Json& json, ComfyResult const& result)
{
    json = Json { { "path", result.path }, { "fileName", result.file_name }, { "width", result.width },
        { "height", result.height }, { "mode", result.mode }, { "seconds", result.seconds } };
}

Result<ComfyResult> comfy_generate(
    ComfyRequest const& request, fs::path const& base_folder, ComfyOptions const& options)
{
    if (is_blank(request.prompt))
        return fail("需要一段画面描述：写清楚主体、背景、光线与构图。");
    auto const started = std::chrono::steady_clock::now();
    auto const settings = options.settings_folder ? *options.settings_folder : comfy_config_dir();
    auto const address = comfy_address(comfy_config_port(settings));
    // Probed with the short limit first, so a server that is not running is reported within about
    // two seconds instead of after the 60 seconds the checkpoint list may take.
    if (!comfy_server_alive(address))
        return fail(fmt::format(
            "连不上本机的 "
            "ComfyUI（{}）。先在终端启动它，再回来点生成——这里不会退化成「只保存提示词」，那样你会得到一张不存在的图。",
            address));

    auto const names = TRY(comfy_checkpoints(address));
    std::string checkpoint;
    if (request.checkpoint && !is_blank(*request.checkpoint)) {
        // The name must equal a listed one exactly once outer white space is removed. Checked
        // here, a wrong name yields a message with the available models before anything is
        // uploaded or queued.
        auto const wanted = std::string(trim_white_space(*request.checkpoint));
        if (std::find(names.begin(), names.end(), wanted) == names.end())
            return fail(fmt::format("服务器上没有这个模型：`{}`。现有的是：{}。", wanted, fmt::join(names, " / ")));
        checkpoint = wanted;
    } else if (!names.empty()) {
        checkpoint = names.front();
    } else {
        auto const folder = comfy_checkpoints_dir(address).value_or(comfy_default_checkpoints_dir(settings).string());
        return fail(fmt::format(
            "ComfyUI 里一个模型都没有。把一个**整合版** `.safetensors` 放进这个目录，再刷新一次：{}\n（要用整合版 "
            "checkpoint：分离式的 Flux 那套 diffusion model + VAE + text encoder 三个文件不能放这里。）",
            folder));
    }

    auto product = file_name_slug(request.product);
    auto shot = file_name_slug(request.shot);
    // With both parts empty and a size of 1024 by 768 the name is "产品-图-1024x768.png".
    auto const file_name = fmt::format("{}-{}-{}x{}.png", product.empty() ? "产品" : product,
        shot.empty() ? "图" : shot, request.width, request.height);

    std::optional<std::string> uploaded;
    if (request.reference)
        uploaded = TRY(upload_reference(address, *request.reference));
    auto graph = build_comfy_graph(request.prompt, request.negative, checkpoint, "zvk", request.cfg, request.seed,
        request.width, request.height, request.steps);
    if (uploaded)
        add_comfy_reference(graph, *uploaded, request.reference->denoise);

    auto const prompt_id = TRY(submit(address, graph));
    auto const picture = TRY(wait_for_picture(address, prompt_id, options));
    // The whole picture is in memory before the write below, so a failure up to this point leaves
    // the target folder untouched.
    auto const bytes = TRY(comfy_fetch_image(address, picture));

    auto const dir = trimmed_dir(request.dir);
    auto const relative = dir.empty() ? file_name : fmt::format("{}/{}", dir, file_name);
    auto written = confined_write(base_folder, relative, bytes,
        options.name_taken == ComfyNameTaken::KeepBoth ? ExistingFile::Keep : ExistingFile::Replace);
    if (!written)
        return fail(written.error().to_string());
    auto const elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Path and name are taken from what confined_write answers, not from the name asked for, since
    // with KeepBoth an existing file is kept and the two may differ. The seconds run from just
    // after the prompt check to after the write: 12,340 ms gives 12.34.
    return ComfyResult { .path = utf8_lossy(written->native()),
        .file_name = utf8_lossy(written->filename().native()),
        .width = request.width,
        .height = request.height,
        .mode = uploaded ? "img2img" : "txt2img",
        .seconds = static_cast<double>(elapsed) / 1000.0 };
}

} // namespace Quill
