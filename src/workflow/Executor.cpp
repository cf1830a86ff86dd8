#include "workflow/Executor.h"

#include "common/JsonMember.h"
#include "common/SyncDirty.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "storage/Pref.h"
#include "workbench/NoteStore.h"
#include "workflow/AiSteps.h"
#include "workflow/ConfinedFile.h"
#include "workflow/SortedJson.h"
#include "workflow/Steps.h"

#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <sqlite3.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

Error failed(std::string text)
{
    return Error::message(std::move(text));
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    auto const limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > limit + 1)
            return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

ErrorOr<std::string> render(std::string_view text, TemplateVariables const& variables)
{
    return render_template(text, variables);
}

ErrorOr<std::string> rendered_required(Json const& config, std::string_view key, TemplateVariables const& variables)
{
    auto text = TRY(config_required_string(config, key));
    return render(text, variables);
}

ErrorOr<std::string> rendered_optional(Json const& config, std::string_view key, TemplateVariables const& variables)
{
    auto text = config_optional_string(config, key);
    if (!text)
        return std::string();
    return render(*text, variables);
}

Result<Json> read_upstream_json(std::string_view input)
{
    // A model's reply may repeat a member; the last one wins, as most readers take it.
    return parse_json_strict(trim_white_space(input), { .refuse_duplicate_keys = false });
}

ErrorOr<std::string> text_replace(Json const& config, TemplateVariables const& variables)
{
    auto find = TRY(config_required_string(config, "find"));
    auto replace = TRY(rendered_optional(config, "replace", variables));
    if (find.empty())
        return std::unexpected(Error::invalid("「查找」不能是空字符串——空的查找会匹配每一个位置，替换出来是乱的。"));
    std::string_view input = step_input(variables);
    std::string out;
    std::size_t from = 0;
    while (true) {
        auto const at = input.find(find, from);
        auto const piece = input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (out.size() + piece.size() > FLOW_REPLACE_LIMIT)
            break;
        out += piece;
        if (at == std::string_view::npos)
            return out;
        if (out.size() + replace.size() > FLOW_REPLACE_LIMIT)
            break;
        out += replace;
        from = at + find.size();
    }
    return std::unexpected(Error::invalid(
        fmt::format("替换后的文字超过了 {} MiB，这一步停下了。检查「替换成」是不是太长。", FLOW_REPLACE_LIMIT >> 20)));
}

ErrorOr<std::string> text_cut(Json const& config, TemplateVariables const& variables)
{
    auto const max = TRY(config_required_int(config, "max"));
    if (max <= 0)
        return std::unexpected(Error::invalid("「最多保留多少字」必须大于 0。"));
    std::string_view input = step_input(variables);
    return std::string(input.substr(0, byte_offset_of_scalar(input, static_cast<std::size_t>(max))));
}

std::string text_first_line(TemplateVariables const& variables)
{
    std::string_view rest = step_input(variables);
    while (true) {
        auto const end = rest.find('\n');
        auto const line = trim_white_space(rest.substr(0, end));
        if (!line.empty())
            return std::string(line);
        if (end == std::string_view::npos)
            return {};
        rest.remove_prefix(end + 1);
    }
}

ErrorOr<std::string> text_case(Json const& config, TemplateVariables const& variables)
{
    auto mode_text = config_optional_string(config, "mode").value_or(std::string());
    auto mode = to_lower_full(trim_white_space(mode_text));
    if (mode.empty())
        mode = "upper";
    if (mode == "大写" || mode == "upper")
        return to_upper_full(step_input(variables));
    if (mode == "小写" || mode == "lower")
        return to_lower_full(step_input(variables));
    return std::unexpected(
        Error::invalid(fmt::format("大小写只能填「大写」或「小写」，现在填的是 `{}`。", error_excerpt(mode))));
}

ErrorOr<std::string> text_split(Json const& config, TemplateVariables const& variables)
{
    auto separator = TRY(config_required_string(config, "sep"));
    auto const index = TRY(config_required_int(config, "index"));
    if (separator.empty())
        return std::unexpected(Error::invalid("分隔符不能是空的——空的分隔符切不出段。"));
    if (index < 1)
        return std::unexpected(Error::invalid("取第几段要从 1 开始数。"));
    std::string_view rest = step_input(variables);
    std::int64_t count = 0;
    while (true) {
        auto const at = rest.find(separator);
        ++count;
        if (count == index)
            return std::string(trim_white_space(rest.substr(0, at)));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + separator.size());
    }
    return std::unexpected(
        failed(fmt::format("按 `{}` 只切出 {} 段，取不到第 {} 段。", error_excerpt(separator), count, index)));
}

ErrorOr<std::string> json_pick(Json const& config, TemplateVariables const& variables)
{
    auto key = TRY(config_required_string(config, "key"));
    auto value = read_upstream_json(step_input(variables));
    if (!value)
        return std::unexpected(failed("上一步的结果不是 JSON，取不了字段。前面可以接「让 AI 抽取字段」。"));
    Json const* member = json_member(*value, key);
    if (!member)
        return std::unexpected(failed(fmt::format("上一步的 JSON 里没有字段 `{}`。", error_excerpt(key))));
    if (member->is_string())
        return member->get<std::string>();
    return sorted_json_text(*member);
}

ErrorOr<std::string> json_set(Json const& config, TemplateVariables const& variables)
{
    auto key = TRY(config_required_string(config, "key"));
    auto text = TRY(rendered_optional(config, "value", variables));
    auto value = read_upstream_json(step_input(variables));
    if (!value)
        return std::unexpected(failed("上一步的结果不是 JSON，写不了字段。"));
    if (!value->is_object())
        return std::unexpected(failed("上一步的 JSON 不是对象（`{…}`），写不了字段。"));
    (*value)[key] = std::move(text);
    sort_flow_json(*value);
    return json_pretty(*value);
}

ErrorOr<std::string> json_format(Json const& config, TemplateVariables const& variables)
{
    auto mode = to_lower_full(trim_white_space(config_optional_string(config, "mode").value_or(std::string())));
    auto value = read_upstream_json(step_input(variables));
    if (!value)
        return std::unexpected(failed("上一步的结果不是 JSON，没法整理格式。"));
    sort_flow_json(*value);
    if (mode == "压紧" || mode == "compact")
        return json_compact(*value);
    return json_pretty(*value);
}

std::string path_output(fs::path const& path)
{
    return utf8_lossy(path.native());
}

ErrorOr<std::string> file_write(fs::path const& folder, Json const& config, TemplateVariables const& variables)
{
    auto path = TRY(rendered_required(config, "path", variables));
    auto content = TRY(rendered_required(config, "content", variables));
    return path_output(TRY(confined_write(folder, path, content)));
}

ErrorOr<std::string> file_append(fs::path const& folder, Json const& config, TemplateVariables const& variables)
{
    auto path = TRY(rendered_required(config, "path", variables));
    auto content = TRY(rendered_required(config, "content", variables));
    return path_output(TRY(confined_append(folder, path, content)));
}

ErrorOr<std::string> file_read(fs::path const& folder, Json const& config, TemplateVariables const& variables)
{
    auto path = TRY(rendered_required(config, "path", variables));
    auto read = TRY(confined_read(folder, path, FLOW_READ_LIMIT,
        { .missing = fmt::format(
              "读不到文件 `{}`——工作流目录里没有它。要读的文件得先由前面的步骤写出来。", error_excerpt(path)),
            .not_regular = fmt::format("`{}` 不是普通文件（目录、管道或设备），读不了。", error_excerpt(path)) }));
    if (read.size > FLOW_READ_LIMIT || read.bytes.size() > FLOW_READ_LIMIT) {
        auto const size = std::max<std::uint64_t>(read.size, read.bytes.size());
        return std::unexpected(
            failed(fmt::format("文件 `{}` 有 {} KB，超过一次能读的 {} KB。换个更小的文件，或者先截断。",
                error_excerpt(path), size / 1024, FLOW_READ_LIMIT / 1024)));
    }
    if (!is_valid_utf8(read.bytes))
        return std::unexpected(Error::invalid(
            fmt::format("文件 `{}` 不是 UTF-8 文本，读不了。二进制文件不能当正文用。", error_excerpt(path))));
    return std::move(read.bytes);
}

ErrorOr<std::string> note_write(Connection const& connection, Json const& config, TemplateVariables const& variables)
{
    auto slot = std::string(trim_white_space(config_optional_string(config, "slot").value_or(std::string())));
    if (slot.empty())
        slot = "今日语录";
    auto content = std::string(trim_white_space(TRY(rendered_required(config, "content", variables))));
    if (content.empty())
        return std::unexpected(
            failed("要写进便签的内容是空的——上一步没有产出文字，或者「写进去什么」留空且上游为空。"));
    std::optional<std::string> title;
    if (auto title_text = config_optional_string(config, "title")) {
        auto rendered = std::string(trim_white_space(TRY(render(*title_text, variables))));
        if (!rendered.empty())
            title = std::move(rendered);
    }

    // The note travels to the person's other devices like one they wrote: the pending-push marker is on disk before
    // the note's row commits, and the flag goes up after it, so a run that ends in a crash or a quit still pushes it.
    char const* database = sqlite3_db_filename(connection.raw(), "main");
    SyncWriteScope sync_write(database ? database : "");
    auto const setting = fmt::format("flow.note_slot.{}", slot);
    if (auto stored = TRY(pref_get_value(connection, setting))) {
        if (auto id = parse_signed_decimal(trim_white_space(*stored))) {
            for (auto const& note : TRY(load_notes(connection))) {
                if (note.id != *id)
                    continue;
                TRY(save_note(connection, note.id, note.rev, title, content));
                mark_sync_dirty();
                return content;
            }
        }
    }
    auto saved = TRY(save_note(connection, std::nullopt, std::nullopt, title, content));
    mark_sync_dirty();
    TRY(pref_set_value(connection, setting, std::to_string(saved.id)));
    return content;
}

ErrorOr<std::string> image_generate(fs::path const& folder, Json const& config, TemplateVariables const& variables,
    ImageGenerator const& generate_image)
{
    auto const request = TRY(build_image_request(folder, config, variables));
    // Without a generator (a run driven where none was given) refused, so the engine does not spend the step's
    // retries on a call that cannot succeed.
    if (!generate_image)
        return std::unexpected(Error::invalid("这一版还不能生成图片：ComfyUI 出图还没有接上。"));
    return generate_image(request, folder);
}

} // namespace

std::string const& step_input(TemplateVariables const& variables)
{
    static std::string const empty;
    auto found = variables.find("prev");
    return found == variables.end() ? empty : found->second;
}

ErrorOr<std::string> config_required_string(Json const& config, std::string_view key)
{
    Json const* value = json_member(config, key);
    if (!value || !value->is_string())
        return std::unexpected(Error::invalid(fmt::format("这一步缺少参数 `{}`（需要字符串）。", key)));
    return value->get<std::string>();
}

std::optional<std::string> config_optional_string(Json const& config, std::string_view key)
{
    Json const* value = json_member(config, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

ErrorOr<std::int64_t> config_required_int(Json const& config, std::string_view key)
{
    Json const* value = json_member(config, key);
    if (!value)
        return std::unexpected(Error::invalid(fmt::format("这一步缺少参数 `{}`（需要整数）。", key)));
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto const number = value->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    }
    if (value->is_string()) {
        if (auto number = parse_signed_decimal(trim_white_space(value->get_ref<std::string const&>())))
            return *number;
    }
    return std::unexpected(
        Error::invalid(fmt::format("参数 `{}` 需要整数，现在拿到的是 `{}`。", key, json_excerpt(*value))));
}

ErrorOr<std::string> execute_workflow_step(Connection const& connection, fs::path const& workflows_folder,
    std::string_view kind, Json const& config, TemplateVariables const& variables, ImageGenerator const& generate_image)
{
    auto const* entry = find_flow_step_kind(kind);
    if (!entry || !entry->implemented) {
        if (entry)
            return std::unexpected(failed(fmt::format(
                "节点 `{}` 还没有实现。它在 v1 的名单里，但这一轮只接了 {}。这条工作流保存时就应该被拒绝——如果你是从旧"
                "数据或手改的库里跑出来的，请改掉这一步。",
                kind, implemented_flow_step_list())));
        return std::unexpected(failed(
            fmt::format("未知的节点类型 `{}`。可用的是：{}。", error_excerpt(kind), implemented_flow_step_list())));
    }
    if (kind == "template.render")
        return rendered_required(config, "template", variables);
    if (kind == "text.replace")
        return text_replace(config, variables);
    if (kind == "text.cut")
        return text_cut(config, variables);
    if (kind == "text.firstLine")
        return text_first_line(variables);
    if (kind == "text.trim")
        return std::string(trim_white_space(step_input(variables)));
    if (kind == "text.case")
        return text_case(config, variables);
    if (kind == "text.split")
        return text_split(config, variables);
    if (kind == "json.pick")
        return json_pick(config, variables);
    if (kind == "json.set")
        return json_set(config, variables);
    if (kind == "json.format")
        return json_format(config, variables);
    if (kind == "note.write")
        return note_write(connection, config, variables);
    if (kind == "file.write")
        return file_write(workflows_folder, config, variables);
    if (kind == "file.append")
        return file_append(workflows_folder, config, variables);
    if (kind == "file.read")
        return file_read(workflows_folder, config, variables);
    if (kind == "image.generate")
        return image_generate(workflows_folder, config, variables, generate_image);
    return run_flow_ai_step(kind, config, variables, [&](std::string_view system_prompt, std::string_view user) {
        return flow_ai_chat(connection, system_prompt, user);
    });
}

} // namespace Quill
