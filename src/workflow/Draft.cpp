#include "workflow/Draft.h"

#include "common/JsonMember.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "workflow/Paths.h"
#include "workflow/SortedJson.h"
#include "workflow/Steps.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>

namespace Quill {

namespace {

constexpr std::size_t NAME_LIMIT = 80;
constexpr std::size_t DESCRIPTION_LIMIT = 200;
constexpr std::size_t LABEL_LIMIT = 40;
constexpr std::size_t REPLY_EXCERPT_LIMIT = 120;

// The parameters each implemented kind reads: those it cannot run without, and the optional ones.
struct DraftParameters {
    std::string_view kind;
    std::vector<std::string_view> required;
    std::vector<std::string_view> allowed;
};

std::array<DraftParameters, 23> const PARAMETERS { {
    { "template.render", { "template" }, {} },
    { "text.replace", { "find" }, { "replace" } },
    { "text.cut", { "max" }, {} },
    { "text.firstLine", {}, {} },
    { "text.trim", {}, {} },
    { "text.case", {}, { "mode" } },
    { "text.split", { "sep", "index" }, {} },
    { "json.pick", { "key" }, {} },
    { "json.set", { "key" }, { "value" } },
    { "json.format", {}, { "mode" } },
    { "llm.complete", { "prompt" }, {} },
    { "llm.summarize", {}, { "focus" } },
    { "llm.translate", { "to" }, {} },
    { "llm.extract", { "fields" }, {} },
    { "copy.title", { "about" }, {} },
    { "copy.sellingPoints", {}, { "audience" } },
    { "copy.platform", { "platform" }, {} },
    { "copy.polish", {}, { "tone" } },
    { "image.generate", {}, { "prompt", "product", "shot", "size" } },
    { "note.write", { "content" }, { "title", "slot" } },
    { "file.write", { "path", "content" }, {} },
    { "file.append", { "path", "content" }, {} },
    { "file.read", { "path" }, {} },
} };

DraftParameters const* find_parameters(std::string_view kind)
{
    for (auto const& entry : PARAMETERS) {
        if (entry.kind == kind)
            return &entry;
    }
    return nullptr;
}

bool contains(std::vector<std::string_view> const& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A string member, trimmed; anything else is the empty text.
std::string_view trimmed_string(Json const& object, std::string_view key)
{
    auto const* value = json_member(object, key);
    if (!value || !value->is_string())
        return {};
    return trim_white_space(value->get_ref<std::string const&>());
}

// Whether an integer JSON number lies within [lowest, highest]; fractions and other values are not integers.
bool integer_within(Json const& value, std::int64_t lowest, std::int64_t highest)
{
    if (value.is_number_unsigned())
        return highest >= 0 && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(highest);
    auto const number = value.get<std::int64_t>();
    return number >= lowest && number <= highest;
}

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string joined;
    for (auto const& part : parts) {
        if (!joined.empty())
            joined += separator;
        joined += part;
    }
    return joined;
}

Result<std::string_view> find_json_object(std::string_view reply)
{
    auto text = trim_white_space(reply);
    if (text.starts_with("```")) {
        auto const line_feed = text.find('\n');
        text.remove_prefix(line_feed == std::string_view::npos ? 3 : line_feed + 1);
        if (text.size() > 2 && text.ends_with("```"))
            text.remove_suffix(3);
        text = trim_white_space(text);
    }
    auto const first_open = text.find('{');
    if (first_open == std::string_view::npos)
        return fail("AI 没有返回 JSON。可以补一句「只输出 JSON」再试一次。");
    auto const last_close = text.rfind('}');
    if (last_close == std::string_view::npos)
        return fail("AI 返回的 JSON 不完整（缺少右花括号）。再试一次吧。");
    if (last_close < first_open)
        return fail("AI 返回的内容里没有完整的 JSON 对象。再试一次吧。");
    return text.substr(first_open, last_close - first_open + 1);
}

// The step's kind, known and implemented; its parameter table.
Result<DraftParameters const*> read_step_kind(Json const& value, std::size_t number)
{
    auto const kind = trimmed_string(value, "kind");
    if (kind.empty())
        return fail(fmt::format("第 {} 步没写类型（kind）。", number));
    auto const* known = find_flow_step_kind(kind);
    if (known && !known->implemented)
        return fail(fmt::format(
            "第 {} 步用了「{}」，这一版还跑不了它。目前只能跑：{}。", number, kind, implemented_flow_step_list()));
    auto const* parameters = find_parameters(kind);
    if (!parameters)
        return fail(
            fmt::format("第 {} 步的类型 `{}` 不认识。目前只能跑：{}。", number, kind, implemented_flow_step_list()));
    return parameters;
}

// The given config object, or a failure naming the required parameters when there is none.
Result<Json> take_step_config(Json& value, DraftParameters const& parameters, std::size_t number)
{
    auto* given_config = json_member(value, "config");
    if (given_config && given_config->is_object()) {
        // Moved, not copied: the parsed reply is ours, and copying a JSON value recurses through all of it.
        Json config = std::move(*given_config);
        sort_flow_json(config);
        return config;
    }
    if (!parameters.required.empty()) {
        std::vector<std::string> names(parameters.required.begin(), parameters.required.end());
        return fail(fmt::format("第 {} 步缺少参数「{}」。", number, join(names, "」「")));
    }
    return Json::object();
}

void trim_string_parameter(Json& parameter)
{
    parameter = std::string(trim_white_space(parameter.get_ref<std::string const&>()));
}

// Every required parameter is a number or a string that is not blank (then trimmed); a note's slot and title
// are trimmed too.
Result<void> check_step_parameters(Json& config, DraftParameters const& parameters, std::size_t number)
{
    for (auto name : parameters.required) {
        auto* parameter = json_member(config, name);
        if (parameter && parameter->is_string() && !is_blank(parameter->get_ref<std::string const&>())) {
            trim_string_parameter(*parameter);
            continue;
        }
        if (parameter && parameter->is_number())
            continue;
        return fail(fmt::format("第 {} 步的「{}」是空的。可以让 AI 补上再试。", number, name));
    }
    if (parameters.kind == "note.write") {
        for (auto name : { "slot", "title" }) {
            auto* parameter = json_member(config, name);
            if (parameter && parameter->is_string() && !is_blank(parameter->get_ref<std::string const&>()))
                trim_string_parameter(*parameter);
        }
    }
    return {};
}

void drop_unknown_parameters(
    Json& config, DraftParameters const& parameters, std::size_t number, std::vector<std::string>& warnings)
{
    std::vector<std::string> dropped;
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!contains(parameters.required, it.key()) && !contains(parameters.allowed, it.key()))
            dropped.push_back(it.key());
    }
    if (dropped.empty())
        return;
    for (auto const& key : dropped)
        config.erase(key);
    warnings.push_back(fmt::format("第 {} 步多余的参数已丢弃：{}。", number, join(dropped, "、")));
}

Result<void> check_file_write_path(Json const& config, std::size_t number)
{
    // A path that is not a string cannot name a file; it is checked as the empty text.
    auto const* path = json_member(config, "path");
    std::string_view const path_text
        = path && path->is_string() ? std::string_view(path->get_ref<std::string const&>()) : std::string_view();
    if (auto checked = check_relative_path(path_text); !checked)
        return fail(fmt::format("第 {} 步的文件路径不能用：{}", number, checked.error()));
    return {};
}

// Only the first string parameter is looked at.
void warn_of_prev_in_first_step(Json const& config, std::vector<std::string>& warnings)
{
    for (auto const& [key, parameter] : config.items()) {
        if (!parameter.is_string())
            continue;
        if (parameter.get_ref<std::string const&>().find("{{prev}}") != std::string::npos)
            warnings.emplace_back("第 1 步用了 {{prev}}，但它上面没有步骤，那一段会是空的。");
        break;
    }
}

// Always the kind's minimum; a different integer from the AI is named in a warning.
std::int64_t read_risk_level(
    Json const& value, std::string_view kind, std::size_t number, std::vector<std::string>& warnings)
{
    std::int64_t const risk_level = flow_step_min_risk(kind);
    if (auto const* given = json_member(value, "riskLevel"); given && given->is_number_integer()) {
        bool const differs = given->is_number_unsigned()
            ? given->get<std::uint64_t>() != static_cast<std::uint64_t>(risk_level)
            : given->get<std::int64_t>() != risk_level;
        if (differs)
            warnings.push_back(fmt::format(
                "第 {} 步的风险等级已按节点下限改为 L{}（AI 给的是 L{}）。", number, risk_level, given->dump()));
    }
    return risk_level;
}

std::int64_t read_max_retries(Json const& value, std::size_t number, std::vector<std::string>& warnings)
{
    std::int64_t retries = 0;
    if (auto const* given = json_member(value, "maxRetries"); given && given->is_number_integer()) {
        // A positive value beyond the signed 64-bit range counts as none at all.
        if (!given->is_number_unsigned() || given->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
            retries = given->get<std::int64_t>();
    }
    auto const clamped = std::clamp<std::int64_t>(retries, 0, MAX_DRAFT_RETRIES);
    if (clamped != retries)
        warnings.push_back(fmt::format("第 {} 步的重试次数已从 {} 夹到 {}。", number, retries, clamped));
    return clamped;
}

Result<FlowDraftStep> read_step(Json& value, std::size_t number, std::vector<std::string>& warnings)
{
    if (!value.is_object())
        return fail(fmt::format("第 {} 步不是一个对象，无法识别。", number));
    auto const& parameters = *TRY(read_step_kind(value, number));

    FlowDraftStep step;
    step.kind = std::string(parameters.kind);
    step.config = TRY(take_step_config(value, parameters, number));
    TRY(check_step_parameters(step.config, parameters, number));
    drop_unknown_parameters(step.config, parameters, number, warnings);
    if (step.kind == "file.write")
        TRY(check_file_write_path(step.config, number));
    if (number == 1)
        warn_of_prev_in_first_step(step.config, warnings);
    step.risk_level = read_risk_level(value, step.kind, number, warnings);
    step.max_retries = read_max_retries(value, number, warnings);

    auto const label = trimmed_string(value, "label");
    step.label = label.empty() ? std::string(flow_step_default_label(step.kind))
                               : std::string(first_scalars(label, LABEL_LIMIT));
    return step;
}

// A schedule that cannot be used is a warning problem, not a failure of the draft.
Result<std::optional<FlowDraftSchedule>> read_schedule(Json const& object)
{
    auto const* value = json_member(object, "schedule");
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_object())
        return fail("AI 给的时间设置不是对象，");
    auto const* type = json_member(*value, "type");
    if (!type || !type->is_string())
        return fail("AI 给的时间设置认不出来，");
    auto const& type_text = type->get_ref<std::string const&>();
    if (type_text == "manual")
        return std::nullopt;
    if (type_text != "daily" && type_text != "weekly")
        return fail("AI 给的时间设置认不出来，");

    auto const* hour = json_member(*value, "hour");
    if (!hour || !hour->is_number_integer())
        return fail("AI 给的时间缺少小时，");
    auto const* minute = json_member(*value, "minute");
    if (!minute || !minute->is_number_integer())
        return fail("AI 给的时间缺少分钟，");
    if (!integer_within(*hour, 0, 23) || !integer_within(*minute, 0, 59))
        return fail("AI 给的时间超出了范围，");

    FlowDraftSchedule schedule;
    schedule.type = type_text;
    schedule.hour = static_cast<std::uint8_t>(hour->get<std::int64_t>());
    schedule.minute = static_cast<std::uint8_t>(minute->get<std::int64_t>());
    if (type_text == "weekly") {
        auto const* weekday = json_member(*value, "weekday");
        if (!weekday || !weekday->is_number_integer())
            return fail("AI 给的「每周」缺少星期几，");
        if (!integer_within(*weekday, 0, 6))
            return fail("AI 给的星期几超出了范围，");
        schedule.weekday = static_cast<std::uint8_t>(weekday->get<std::int64_t>());
    }
    return schedule;
}

Result<std::optional<FlowDraftTrigger>> read_trigger(Json const& object)
{
    auto const* value = json_member(object, "trigger");
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_object())
        return fail("AI 给的触发方式不是对象，");
    auto const* type = json_member(*value, "type");
    if (!type || !type->is_string())
        return std::nullopt;
    auto const& type_text = type->get_ref<std::string const&>();
    // A timed workflow is described by the schedule, not by the trigger.
    if (type_text.empty() || type_text == "manual" || type_text == "schedule")
        return std::nullopt;
    if (type_text == "date_change")
        return FlowDraftTrigger { "date_change", "once_per_day" };
    if (type_text != "launch")
        return fail("AI 给的触发方式认不出来，");
    auto const* mode = json_member(*value, "mode");
    if (!mode || !mode->is_string() || mode->get_ref<std::string const&>().empty())
        return FlowDraftTrigger { "launch", "once_per_day" };
    auto const& mode_text = mode->get_ref<std::string const&>();
    if (mode_text != "once_per_day" && mode_text != "every_launch")
        return fail("AI 给的启动频率认不出来，");
    return FlowDraftTrigger { "launch", mode_text };
}

} // namespace

Result<FlowDraft> read_flow_draft(std::string_view reply)
{
    auto const object_text = TRY(find_json_object(reply));
    auto parsed = parse_json_strict(object_text);
    if (!parsed)
        return fail(fmt::format("AI 返回的不是合法 JSON（{}）。可以补充一句要求再试。它的输出开头是：{}",
            parsed.error(), first_scalars(object_text, REPLY_EXCERPT_LIMIT)));
    // The text runs from "{" to "}", so a value that parsed is an object.
    Json& object = *parsed;

    FlowDraft draft;
    draft.name = std::string(first_scalars(trimmed_string(object, "name"), NAME_LIMIT));
    if (draft.name.empty())
        return fail("AI 没给这条工作流起名字。可以在需求里写一句「叫它 XX」再试。");
    draft.description = std::string(first_scalars(trimmed_string(object, "description"), DESCRIPTION_LIMIT));

    for (auto key : { "preauthUntil", "preauth_until", "enabled" }) {
        if (json_member(object, key))
            draft.warnings.push_back(fmt::format("已忽略 AI 给出的「{}」——预授权与是否启用只能由你决定。", key));
    }

    auto* steps = json_member(object, "steps");
    if (!steps || !steps->is_array())
        return fail("AI 返回的草稿里没有步骤列表（steps）。再试一次吧。");
    if (steps->empty())
        return fail("AI 返回的草稿里一步都没有。再试一次吧。");
    if (steps->size() > MAX_DRAFT_STEPS)
        return fail(fmt::format("AI 给了 {} 步，超过一次能审阅的 {} 步。可以让它「只给最重要的几步」再试。",
            steps->size(), MAX_DRAFT_STEPS));
    for (std::size_t index = 0; index < steps->size(); ++index)
        draft.steps.push_back(TRY(read_step((*steps)[index], index + 1, draft.warnings)));

    if (auto schedule = read_schedule(object))
        draft.schedule = std::move(*schedule);
    else
        draft.warnings.push_back(schedule.error() + "已改成「仅手动」，需要的话在界面上自己选一个时间。");

    if (auto trigger = read_trigger(object))
        draft.trigger = std::move(*trigger);
    else
        draft.warnings.push_back(trigger.error() + "已改成「仅手动」，需要的话在界面上自己选。");

    if (!draft.schedule && !draft.trigger)
        draft.warnings.emplace_back("没有识别出触发方式，这条流程建好后需要你手动运行或自己选一个触发方式。");
    return draft;
}

void to_json(Json& json, FlowDraftStep const& step)
{
    json = Json::object();
    json["kind"] = step.kind;
    json["label"] = step.label;
    json["config"] = step.config;
    json["riskLevel"] = step.risk_level;
    json["maxRetries"] = step.max_retries;
}

void to_json(Json& json, FlowDraftSchedule const& schedule)
{
    json = Json::object();
    json["type"] = schedule.type;
    json["hour"] = static_cast<unsigned>(schedule.hour);
    json["minute"] = static_cast<unsigned>(schedule.minute);
    json["weekday"] = static_cast<unsigned>(schedule.weekday);
}

void to_json(Json& json, FlowDraftTrigger const& trigger)
{
    json = Json::object();
    json["type"] = trigger.type;
    json["launchMode"] = trigger.launch_mode;
}

void to_json(Json& json, FlowDraft const& draft)
{
    json = Json::object();
    json["name"] = draft.name;
    json["description"] = draft.description;
    json["steps"] = draft.steps;
    json["schedule"] = draft.schedule ? Json(*draft.schedule) : Json(nullptr);
    json["trigger"] = draft.trigger ? Json(*draft.trigger) : Json(nullptr);
    json["warnings"] = draft.warnings;
    json["model"] = draft.model;
}

} // namespace Quill
