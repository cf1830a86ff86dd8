#include "workflow/Steps.h"

#include "common/Unicode.h"

#include <array>
#include <fmt/format.h>

namespace Quill {

namespace {

constexpr std::string_view TEXT = "text";
constexpr std::string_view JSON = "json";
constexpr std::string_view UNKNOWN_LABEL = "未知步骤";

constexpr std::array<FlowStepKind, 25> KINDS { {
    { "template.render", true, 0, TEXT, TEXT, "准备内容" },
    { "text.replace", true, 0, TEXT, TEXT, "查找替换" },
    { "text.cut", true, 0, TEXT, TEXT, "只保留前一段" },
    { "text.firstLine", true, 0, TEXT, TEXT, "取第一行" },
    { "text.trim", true, 0, TEXT, TEXT, "去掉首尾空白" },
    { "text.case", true, 0, TEXT, TEXT, "转大小写" },
    { "text.split", true, 0, TEXT, JSON, "按分隔符切一段" },
    { "json.pick", true, 0, TEXT, JSON, "取出一个字段" },
    { "json.set", true, 0, TEXT, JSON, "写一个字段" },
    { "json.format", true, 0, TEXT, JSON, "整理 JSON" },
    { "llm.complete", true, 1, TEXT, TEXT, "让 AI 写一段" },
    { "llm.summarize", true, 1, TEXT, TEXT, "让 AI 缩成几句" },
    { "llm.translate", true, 1, TEXT, TEXT, "让 AI 翻译" },
    { "llm.extract", true, 1, TEXT, JSON, "让 AI 抽取字段" },
    { "copy.title", true, 1, TEXT, TEXT, "起标题" },
    { "copy.sellingPoints", true, 1, TEXT, TEXT, "提炼卖点" },
    { "copy.platform", true, 1, TEXT, TEXT, "按平台改写" },
    { "copy.polish", true, 1, TEXT, TEXT, "润色去 AI 味" },
    { "image.generate", true, 2, TEXT, TEXT, "生成图片" },
    { "note.write", true, 2, TEXT, TEXT, "写到今日便签" },
    { "file.write", true, 2, TEXT, TEXT, "存成文件" },
    { "file.append", true, 2, TEXT, TEXT, "追加到文件" },
    { "file.read", true, 1, std::nullopt, TEXT, "读出文件内容" },
    { "connector.call", false, 3, TEXT, TEXT, UNKNOWN_LABEL },
    { "notify", false, 3, TEXT, TEXT, UNKNOWN_LABEL },
} };

} // namespace

std::span<FlowStepKind const> flow_step_kinds()
{
    return KINDS;
}

FlowStepKind const* find_flow_step_kind(std::string_view kind)
{
    for (auto const& entry : KINDS) {
        if (entry.name == kind)
            return &entry;
    }
    return nullptr;
}

int flow_step_min_risk(std::string_view kind)
{
    auto const* entry = find_flow_step_kind(kind);
    return entry ? entry->min_risk : 4;
}

FlowStepPorts flow_step_ports(std::string_view kind)
{
    auto const* entry = find_flow_step_kind(kind);
    if (!entry)
        return { TEXT, TEXT };
    return { entry->input, entry->output };
}

std::string_view flow_step_default_label(std::string_view kind)
{
    auto const* entry = find_flow_step_kind(kind);
    return entry ? entry->default_label : UNKNOWN_LABEL;
}

std::string const& implemented_flow_step_list()
{
    static std::string const list = [] {
        std::string joined;
        for (auto const& entry : KINDS) {
            if (!entry.implemented)
                continue;
            if (!joined.empty())
                joined += " / ";
            joined += entry.name;
        }
        return joined;
    }();
    return list;
}

Result<void> validate_flow_steps(std::vector<StepInput> const& steps)
{
    for (std::size_t index = 0; index < steps.size(); ++index) {
        auto const number = index + 1;
        auto const& step = steps[index];
        auto const kind = trim_white_space(step.kind);
        auto const* entry = find_flow_step_kind(kind);
        if (!entry)
            return fail(fmt::format(
                "第 {} 步的节点类型 `{}` 不认识。可用的是：{}。", number, kind, implemented_flow_step_list()));
        if (!entry->implemented)
            return fail(fmt::format(
                "第 {} 步用了 `{}`，但它还没有实现。这一轮只接了 {}。", number, kind, implemented_flow_step_list()));
        if (step.risk_level < entry->min_risk)
            return fail(fmt::format("第 {} 步是 `{}`，风险等级至少是 L{}，不能设成 L{}。"
                                    "风险等级不只决定要不要问，它还要在界面上显示这一步有多重，"
                                    "调低就是让这一步看起来比实际更轻。",
                number, kind, entry->min_risk, step.risk_level));
    }
    return {};
}

Result<void> check_flow_graph(SaveInput& input)
{
    auto const count = static_cast<std::int64_t>(input.steps.size());
    std::vector<std::optional<std::size_t>> upstream(input.steps.size());

    for (auto const& edge : input.edges) {
        if (edge.from < 0 || edge.from >= count || edge.to < 0 || edge.to >= count)
            return fail(fmt::format("有一条连线指向不存在的节点（{} → {}）。刷新后重试。", edge.from, edge.to));
        if (edge.from == edge.to)
            return fail(fmt::format("第 {} 步连到了自己。", edge.from + 1));
        auto const to = static_cast<std::size_t>(edge.to);
        auto const kind = trim_white_space(input.steps[to].kind);
        if (!flow_step_ports(kind).input)
            return fail(fmt::format(
                "第 {} 步是 `{}`，它不接收上游数据（只认自己参数里的路径），不能连给它。", edge.to + 1, kind));
        if (upstream[to])
            return fail(
                fmt::format("第 {} 步有两个上游。每个节点只能有一个入口——多出来的那条不会被执行。", edge.to + 1));
        upstream[to] = static_cast<std::size_t>(edge.from);
    }

    // Passes in input order: a step is placed once its upstream is placed, possibly earlier in the same pass, so
    // a forward chain goes in one pass and ready steps keep their relative order.
    std::vector<bool> placed(input.steps.size(), false);
    std::vector<std::size_t> order;
    order.reserve(input.steps.size());
    while (order.size() < input.steps.size()) {
        bool placed_any = false;
        for (std::size_t index = 0; index < input.steps.size(); ++index) {
            if (placed[index])
                continue;
            if (upstream[index] && !placed[*upstream[index]])
                continue;
            placed[index] = true;
            order.push_back(index);
            placed_any = true;
        }
        if (!placed_any)
            return fail("连线绕成了一个圈。工作流按「谁接在谁后面」执行，圈里没有第一个能跑的节点。");
    }

    std::vector<std::int64_t> new_index(input.steps.size());
    std::vector<StepInput> ordered;
    ordered.reserve(input.steps.size());
    for (std::size_t position = 0; position < order.size(); ++position) {
        new_index[order[position]] = static_cast<std::int64_t>(position);
        ordered.push_back(std::move(input.steps[order[position]]));
    }
    input.steps = std::move(ordered);
    for (auto& edge : input.edges) {
        edge.from = new_index[static_cast<std::size_t>(edge.from)];
        edge.to = new_index[static_cast<std::size_t>(edge.to)];
    }
    return {};
}

} // namespace Quill
