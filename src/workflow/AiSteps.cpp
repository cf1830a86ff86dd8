#include "workflow/AiSteps.h"

#include "ai/Chat.h"
#include "ai/Provider.h"
#include "common/Files.h"
#include "common/JsonMember.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "workflow/ConfinedFile.h"
#include "workflow/Executor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

std::string material_of(std::string_view input)
{
    return std::string(input.substr(0, byte_offset_of_scalar(input, FLOW_MATERIAL_LIMIT)));
}

// A parameter that counts as absent when blank.
std::optional<std::string> optional_not_blank(Json const& config, std::string_view key)
{
    auto text = config_optional_string(config, key);
    if (!text || is_blank(*text))
        return std::nullopt;
    return text;
}

constexpr std::array<std::string_view, 8> AI_KINDS = { "llm.complete", "llm.summarize", "llm.translate", "llm.extract",
    "copy.title", "copy.sellingPoints", "copy.platform", "copy.polish" };

} // namespace

ErrorOr<std::string> flow_ai_chat(Connection const& connection, std::string_view system_prompt, std::string_view user)
{
    auto provider = TRY(ai_provider_active_row(connection));
    if (!provider)
        return std::unexpected(Error::invalid("还没有配置 AI 提供方，请先在设置里填一个模型再跑这一步。"));
    auto key = TRY(ai_key_load(connection, provider->id));
    // A model server on this machine needs no key, so a workflow drafted with a local model can also run.
    if ((!key || is_blank(*key)) && !is_local_base_url(provider->base_url))
        return std::unexpected(
            Error::invalid(fmt::format("提供方「{}」还没有保存 API 密钥，请先在设置里填写。", provider->name)));
    auto clients = TRY(ai_http_clients());
    return ai_chat_blocking(clients, *provider, key.value_or(std::string()), system_prompt, user);
}

bool is_flow_ai_kind(std::string_view kind)
{
    return std::find(AI_KINDS.begin(), AI_KINDS.end(), kind) != AI_KINDS.end();
}

ErrorOr<std::string> run_flow_ai_step(
    std::string_view kind, Json const& config, TemplateVariables const& variables, FlowChat const& chat)
{
    std::string_view const input = step_input(variables);
    bool const blank_input = is_blank(input);
    auto blank = [](char const* text) { return std::unexpected(Error::message(text)); };

    if (kind == "llm.complete") {
        auto prompt = TRY(render_template(TRY(config_required_string(config, "prompt")), variables));
        std::string system_prompt;
        if (auto system_text = config_optional_string(config, "system"))
            system_prompt = TRY(render_template(*system_text, variables));
        return chat(system_prompt, prompt);
    }
    if (kind == "llm.summarize") {
        if (blank_input)
            return blank("上一步没有内容可以摘要。检查一下前面几步的输出。");
        auto focus = optional_not_blank(config, "focus");
        auto system_prompt = focus
            ? fmt::format("把用户给你的文字缩成几句话，重点保留：{}。只输出摘要本身，不要解释你做了什么。", *focus)
            : std::string("把用户给你的文字缩成几句话，只输出摘要本身，不要解释你做了什么。");
        return chat(system_prompt, material_of(input));
    }
    if (kind == "llm.translate") {
        auto to = TRY(config_required_string(config, "to"));
        if (blank_input)
            return blank("上一步没有内容可以翻译。");
        return chat(fmt::format("把用户给你的文字译成{}，只输出译文，不要解释。", to), material_of(input));
    }
    if (kind == "llm.extract") {
        auto fields = TRY(config_required_string(config, "fields"));
        if (blank_input)
            return blank("上一步没有内容可以抽取。检查一下前面几步的输出。");
        return chat(
            fmt::format("从用户给你的文字里抽取这些字段：{}。只输出一个 JSON 对象，键用字段名；没提到的给空字符串。"
                        "不要解释，不要 Markdown 围栏。",
                fields),
            material_of(input));
    }
    if (kind == "copy.title") {
        auto about = TRY(render_template(TRY(config_required_string(config, "about")), variables));
        std::string user = blank_input ? about : fmt::format("{}\n\n可参考的素材：\n{}", about, material_of(input));
        return chat("你在写电商与内容营销的标题。为下面这个东西写 8 个标题：前 4 个直白说清卖点，后 4 "
                    "个用提问或数字抓住注意。每行一个标题，不要编号，不要解释，不要加引号。",
            user);
    }
    if (kind == "copy.sellingPoints") {
        if (blank_input)
            return blank("上一步没有内容可以提炼卖点。检查一下前面几步的输出。");
        auto audience = optional_not_blank(config, "audience");
        auto system_prompt = audience
            ? fmt::format("从用户给你的素材里提炼 5 条卖点，面向「{}」这群人。每条一行，写成「特点 + "
                          "对买家的好处」，用素材里已有的事实，不要编造参数、价格或功效。",
                *audience)
            : std::string("从用户给你的素材里提炼 5 条卖点。每条一行，写成「特点 + "
                          "对买家的好处」，用素材里已有的事实，不要编造参数、价格或功效。");
        return chat(system_prompt, material_of(input));
    }
    if (kind == "copy.platform") {
        auto platform = TRY(config_required_string(config, "platform"));
        if (blank_input)
            return blank("上一步没有内容可以改写。");
        return chat(
            fmt::format("把用户给你的文字改写成适合「{}」发布的版本：保留全部事实，换掉不适合这个平台的腔调与结构，"
                        "不要加标签墙，不要解释你做了什么。",
                platform),
            material_of(input));
    }
    if (kind == "copy.polish") {
        if (blank_input)
            return blank("上一步没有内容可以润色。");
        auto tone = optional_not_blank(config, "tone");
        auto system_prompt = tone
            ? fmt::format("把用户给你的文字改成一个人自然写出来的样子，语气偏「{}」：去掉套话与排比，事实一个都不改。"
                          "只输出改写后的文字。",
                *tone)
            : std::string("把用户给你的文字改成一个人自然写出来的样子：去掉套话、排比和「首先 / 其次 / "
                          "总之」这类连接词，句子长短交错，事实一个都不改。只输出改写后的文字。");
        return chat(system_prompt, material_of(input));
    }
    return std::unexpected(Error::message(fmt::format("未知的节点类型 `{}`。", error_excerpt(kind))));
}

Result<ImageSize> parse_image_size(std::optional<std::string_view> text)
{
    if (!text || is_blank(*text))
        return ImageSize {};
    auto const trimmed = trim_white_space(*text);
    std::string spaced;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        auto const code_point = next_scalar(trimmed, offset);
        if (code_point == 'x' || code_point == 'X' || code_point == U'×' || code_point == '*' || code_point == ','
            || code_point == '/')
            spaced += ' ';
        else
            append_utf8(spaced, code_point);
    }
    auto const pieces = split_white_space(spaced);
    if (pieces.empty() || pieces.size() > 2)
        return fail(fmt::format(
            "尺寸 `{}` 看不懂。写成 `1024x1024`（宽x高），或者只写一个数字表示正方形。", error_excerpt(trimmed)));
    auto side = [&](std::string_view piece) -> Result<std::uint32_t> {
        auto value = parse_decimal_u32(piece);
        if (!value)
            return fail(fmt::format(
                "尺寸 `{}` 里的 `{}` 不是整数。写成 `1024x1024` 这样。", error_excerpt(trimmed), error_excerpt(piece)));
        if (*value < 256 || *value > 2048)
            return fail(fmt::format("边长 {} 超出范围：{}–{}。", *value, 256, 2048));
        if (*value % 8 != 0)
            return fail(
                fmt::format("边长 {} 不是 8 的倍数。ComfyUI 按 8 像素下采样，不是 8 的倍数会被悄悄改写。", *value));
        return *value;
    };
    auto const width = TRY(side(pieces[0]));
    auto const height = pieces.size() == 2 ? TRY(side(pieces[1])) : width;
    return ImageSize { width, height };
}

Result<std::uint32_t> image_steps_param(std::optional<std::int64_t> steps)
{
    if (!steps)
        return 20u;
    if (*steps < 1 || *steps > 60)
        return fail(fmt::format("「采样步数」必须在 1 到 {} 之间，现在是 {}。", 60, *steps));
    return static_cast<std::uint32_t>(*steps);
}

Result<double> image_cfg_param(std::optional<double> cfg)
{
    if (!cfg)
        return 7.0;
    if (!std::isfinite(*cfg) || *cfg < 1.0 || *cfg > 30.0)
        return fail(fmt::format("「CFG」必须在 1 到 30 之间，现在是 {}。", *cfg));
    return *cfg;
}

std::uint64_t clock_seed()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 1;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

ErrorOr<ImageRequest> build_image_request(
    std::filesystem::path const& workflows_folder, Json const& config, TemplateVariables const& variables)
{
    auto member = [&](std::string_view key) { return json_member(config, key); };
    auto rendered_or = [&](std::string_view key, std::string fallback) -> ErrorOr<std::string> {
        auto text = config_optional_string(config, key);
        return render_template(text ? *text : fallback, variables);
    };

    ImageRequest request;
    request.prompt = step_input(variables);
    if (auto prompt = config_optional_string(config, "prompt")) {
        auto rendered = TRY(render_template(*prompt, variables));
        if (!is_blank(rendered))
            request.prompt = std::move(rendered);
    }
    auto size = parse_image_size(config_optional_string(config, "size"));
    if (!size)
        return std::unexpected(Error::invalid(std::move(size).error()));
    request.width = size->width;
    request.height = size->height;
    request.product = TRY(rendered_or("product", ""));
    request.shot = TRY(rendered_or("shot", ""));
    request.sub_folder = TRY(rendered_or("dir", "商品"));
    request.negative_prompt = config_optional_string(config, "negative").value_or(DEFAULT_NEGATIVE_PROMPT);

    if (auto reference = config_optional_string(config, "ref"); reference && !is_blank(*reference)) {
        auto const path = TRY(render_template(*reference, variables));
        auto const unreadable = [&](std::string_view reason) {
            return Error::invalid(fmt::format("读不到参考图 `{}`：{}", error_excerpt(path), reason));
        };
        auto read = confined_read(workflows_folder, path, REFERENCE_IMAGE_LIMIT,
            { .missing = unreadable("文件不存在").text(), .not_regular = unreadable("不是普通文件").text() });
        if (!read) {
            if (read.error().kind() == Error::Kind::Io)
                return std::unexpected(unreadable(read.error().text()));
            return std::unexpected(std::move(read).error());
        }
        if (read->size > REFERENCE_IMAGE_LIMIT || read->bytes.size() > REFERENCE_IMAGE_LIMIT)
            return std::unexpected(unreadable(fmt::format("文件超过 {}", size_limit_phrase(REFERENCE_IMAGE_LIMIT))));
        ReferenceImage image;
        image.bytes = std::move(read->bytes);
        auto const name = read->path.filename();
        image.file_name = name.empty() ? std::string("ref.png") : utf8_lossy(name.native());
        if (auto const* denoise = member("denoise"); denoise && denoise->is_number())
            image.denoise = denoise->get<double>();
        request.reference = std::move(image);
    }

    std::optional<std::int64_t> steps;
    if (auto const* value = member("steps"); value && value->is_number_integer()) {
        if (!value->is_number_unsigned()
            || value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            steps = value->is_number_unsigned() ? static_cast<std::int64_t>(value->get<std::uint64_t>())
                                                : value->get<std::int64_t>();
    }
    auto const sampling_steps = image_steps_param(steps);
    if (!sampling_steps)
        return std::unexpected(Error::invalid(sampling_steps.error()));
    request.steps = *sampling_steps;

    std::optional<double> cfg;
    if (auto const* value = member("cfg"); value && value->is_number())
        cfg = value->get<double>();
    auto const checked_cfg = image_cfg_param(cfg);
    if (!checked_cfg)
        return std::unexpected(Error::invalid(checked_cfg.error()));
    request.cfg = *checked_cfg;

    request.seed = clock_seed();
    if (auto const* value = member("seed"); value && value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                request.seed = value->get<std::uint64_t>();
        } else if (value->get<std::int64_t>() >= 0) {
            request.seed = static_cast<std::uint64_t>(value->get<std::int64_t>());
        }
    }
    request.checkpoint = config_optional_string(config, "ckpt");
    return request;
}

} // namespace Quill
