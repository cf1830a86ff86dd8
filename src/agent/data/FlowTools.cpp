/*
 * Lets the model list, build, retrigger and run stored workflows, answering each call in text.
 * Creation turns a sentence into a draft, the draft into a save input with edges and a trigger,
 * and saves it after the steps, their count and the graph have been accepted. Retriggering and
 * running share one path that reads the id, loads the workflow and hands it to the actual work on
 * the same connection. Refusals the model can act on come back as failed outcomes, while errors
 * caught by TRY travel up as DbResult to with_tool_connection.
 */
#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "agent/data/ToolText.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "workflow/Commands.h"
#include "workflow/Steps.h"
#include "workflow/Store.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

constexpr std::size_t FLOWS_LISTED = 20;
constexpr std::size_t OUTPUT_SHOWN_CHARS = 1200;
// Upper end of the retries a drafted step may ask for: 9 becomes 5, and -1 becomes 0.
constexpr std::int64_t MAX_TOOL_RETRIES = 5;

// A schedule with a blank cron falls through to the manual label, as does any kind not tested
// here; saved_trigger passes the same fields on without that test.
std::string listed_trigger(WorkflowRecord const& flow)
{
    if (flow.trigger_kind == "schedule" && !is_blank(flow.cron))
        return fmt::format("定时 {}", trim_white_space(flow.cron));
    if (flow.trigger_kind == "launch" || flow.trigger_kind == "date_change")
        return flow_trigger_summary(flow.trigger_kind, flow.launch_mode, flow.cron);
    return "仅手动";
}

std::string saved_trigger(WorkflowRecord const& flow)
{
    return flow_trigger_summary(flow.trigger_kind, flow.launch_mode, flow.cron);
}

DbResult<ToolOutcome> list_flows(Connection const& connection)
{
    auto flows = TRY(list_workflows(connection));
    if (flows.empty())
        return ToolOutcome { "还没有任何工作流。", true };
    auto text = fmt::format("共 {} 条工作流：", flows.size());
    auto shown = std::min(flows.size(), FLOWS_LISTED);
    for (std::size_t index = 0; index < shown; ++index) {
        auto const& flow = flows[index];
        text += fmt::format("\n- #{}《{}》｜{} 步｜{}｜{}", flow.id, flow.name, flow.steps.size(), listed_trigger(flow),
            flow.enabled ? "已启用" : "已停用");
    }
    if (flows.size() > shown)
        text += fmt::format("\n…… 还有 {} 条未列出", flows.size() - shown);
    return ToolOutcome { std::move(text), true };
}

// What create_flow answers for the saved workflow.
std::string created_text(WorkflowRecord const& saved, std::vector<std::string> const& warnings)
{
    auto text = fmt::format("已新建工作流 #{}《{}》，共 {} 步：", saved.id, saved.name, saved.steps.size());
    std::size_t number = 0;
    for (auto const& step : saved.steps) {
        text += fmt::format("\n{}. {} —— {}{}", ++number, step.kind,
            is_blank(step.label) ? std::string("（无备注）") : std::string(trim_white_space(step.label)),
            step.risk_level >= 3 ? "｜这一步要人点允许" : "");
    }
    text += fmt::format("\n触发方式：{}", saved_trigger(saved));
    // A warning alone does not bring up this line; the trigger must also have ended up manual. A
    // draft with a usable schedule and some other warning therefore shows just the warning.
    if (saved.trigger_kind == "manual" && !warnings.empty())
        text += "\n（刚才那句话里的触发条件没能落成自动触发，需要你可以手动运行。）";
    for (auto const& warning : warnings)
        text += fmt::format("\n注意：{}", warning);
    text += fmt::format(
        "\n要现在跑一次，用 run_flow，id = {}。不要只用文字描述这条流程——它已经真的在列表里了。", saved.id);
    return text;
}

// Goes through the draft, the conversion and three checks before it opens its writer, so a slow
// model call holds no connection of this function and a rejected draft leaves no workflow behind.
ToolOutcome create_flow(DbHandle const& handle, std::string_view arguments, DataToolOptions const& options)
{
    auto goal_argument = arg_str(arguments, "goal", BlankArgument::Allowed);
    if (!goal_argument)
        return ToolOutcome::failed(goal_argument.error());
    std::string goal(trim_white_space(*goal_argument));
    if (goal.empty())
        return ToolOutcome::failed("要建一条工作流，得先有一句需求。比如「每天把待办整理成一份文件」。");
    auto draft = draft_workflow_outcome(handle, goal, options.draft);
    if (!draft)
        return ToolOutcome::failed(draft.error());
    auto input = flow_input_from_draft(*draft, goal);
    if (auto steps = validate_flow_steps(input.steps); !steps)
        return ToolOutcome::failed(steps.error());
    if (auto count = check_flow_step_count(input.steps.size()); !count)
        return ToolOutcome::failed(count.error().to_string());
    if (auto graph = check_flow_graph(input); !graph)
        return ToolOutcome::failed(graph.error());
    return with_tool_connection(open_tool_writer(handle), [&](Connection const& connection) -> DbResult<ToolOutcome> {
        auto saved = TRY(save_workflow(connection, input, options.clock ? options.clock() : now_ms()));
        return ToolOutcome { created_text(saved, draft->warnings), true };
    });
}

// The `id` argument and the live workflow it names, loaded on a read-write connection, then `work` on both.
template<typename Work>
ToolOutcome with_flow(DbHandle const& handle, std::string_view arguments, Work&& work)
{
    auto id = arg_int(arguments, "id");
    if (!id)
        return ToolOutcome::failed(id.error());
    return with_tool_connection(open_tool_writer(handle), [&](Connection const& connection) -> DbResult<ToolOutcome> {
        // Not a TRY: a load failure becomes an answer that points the model to list_flows. Final
        // full stops are removed because the message is set inside a sentence that has its own.
        auto loaded = load_workflow(connection, *id);
        if (!loaded)
            return ToolOutcome::failed(fmt::format("找不到 id 为 {} 的工作流：{}。先用 list_flows 看有哪些。", *id,
                without_final_full_stops(loaded.error().to_string())));
        return work(connection, std::move(*loaded));
    });
}

DbResult<ToolOutcome> set_flow_trigger(
    Connection const& connection, WorkflowRecord loaded, std::string_view arguments, DataToolOptions const& options)
{
    // Missing arguments become empty strings, and retrigger_input judges the combination. The
    // loaded record is moved into it, so the answer below must take its id and name from the saved
    // one.
    auto input = retrigger_input(std::move(loaded), arg_str(arguments, "kind").value_or(std::string()),
        arg_str(arguments, "launchMode").value_or(std::string()), arg_str(arguments, "cron").value_or(std::string()),
        "改成定时触发要同时给出 cron，例如 `30 8 * * *`（每天 8:30）。");
    if (!input)
        return ToolOutcome::failed(input.error().to_string());
    auto saved = TRY(save_workflow(connection, *input, options.clock ? options.clock() : now_ms()));
    return ToolOutcome {
        fmt::format("已把工作流 #{}《{}》的触发方式改成：{}。", saved.id, saved.name, saved_trigger(saved)), true
    };
}

// Counts and cuts in characters, not bytes, so a Chinese character is never split. An output of
// 1500 gives the first 1200 and a note saying 1500 in total and 300 left out.
std::string step_output_text(std::string const& output)
{
    auto count = scalar_count(output);
    if (count <= OUTPUT_SHOWN_CHARS)
        return output;
    return fmt::format("{}\n…（这一共 {} 字符，后面还有 {} 字符没有带上）", first_scalars(output, OUTPUT_SHOWN_CHARS),
        count, count - OUTPUT_SHOWN_CHARS);
}

// Drives the run inside the tool call and reports how it ended. Failed and Awaiting are answered
// with true as well: the tool did its job, and the text tells the model what became of the
// workflow.
DbResult<ToolOutcome> run_flow(Connection const& connection, WorkflowRecord const& flow, DataToolOptions const& options)
{
    auto context = TRY(workflow_run_context(options.flow_folder,
        options.pause ? options.pause : PauseFunction(sleep_ms), options.clock, options.generate_image));
    auto const [run_id, outcome] = TRY(start_workflow_run(connection, flow.id, "manual", context));

    std::string text;
    switch (outcome.kind) {
    case DriveOutcome::Kind::Succeeded:
        text = fmt::format("《{}》跑完了（运行记录 #{}）。", flow.name, run_id);
        break;
    case DriveOutcome::Kind::Awaiting:
        text = fmt::format("《{}》跑到第 {} 步停下来等用户点「允许」（在工作流页的运行记录里），这一步之后才会继续。"
                           "现在还没有最终结果，先别告诉用户便签里有什么。",
            flow.name, outcome.position + 1);
        break;
    case DriveOutcome::Kind::Failed:
        text = fmt::format(
            "《{}》在第 {} 步失败了：{}（运行记录 #{}）。", flow.name, outcome.position + 1, outcome.error, run_id);
        break;
    }
    // Outputs are added whatever the outcome, so a run that failed at step 3 still shows what
    // steps 1 and 2 produced. If the run cannot be loaded, the answer keeps just the outcome.
    if (auto run = load_workflow_run(connection, run_id)) {
        for (auto const& step : run->steps) {
            if (step.output && !is_blank(*step.output))
                text += fmt::format(
                    "\n\n第 {} 步（{}）的输出：\n{}", step.position + 1, step.label, step_output_text(*step.output));
        }
    }
    return ToolOutcome { std::move(text), true };
}

} // namespace

SaveInput flow_input_from_draft(FlowDraft const& draft, std::string_view goal)
{
    SaveInput input;
    input.name = draft.name;
    input.description = draft.description;
    input.prompt = std::string(goal);
    input.enabled = true;
    // Of three steps whose second takes no input, index 1 adds no edge and index 2 adds the edge
    // from 1 to 2, so the first step stands alone.
    for (std::size_t index = 0; index < draft.steps.size(); ++index) {
        auto const& step = draft.steps[index];
        std::string kind(trim_white_space(step.kind));
        // The draft can raise the risk above this minimum but not go below it: a blank kind
        // drafted at 2 ends up at 4.
        auto minimum = kind.empty() ? 4 : flow_step_min_risk(kind);
        input.steps.push_back({ .kind = kind,
            .label = step.label,
            .config = step.config,
            .risk_level = std::max<std::int64_t>(step.risk_level, minimum),
            .max_retries = std::clamp<std::int64_t>(step.max_retries, 0, MAX_TOOL_RETRIES),
            .x = static_cast<std::int64_t>(index),
            .y = 0 });
        // A step that takes input continues the chain; one that takes none starts a new one.
        if (index > 0 && flow_step_ports(kind).input)
            input.edges.push_back({ static_cast<std::int64_t>(index) - 1, static_cast<std::int64_t>(index) });
    }
    // A drafted launch or date_change trigger wins over a schedule. Any other trigger type is
    // ignored here, and the presence of a schedule alone decides between schedule and manual.
    auto const drafted = draft.trigger ? draft.trigger->type : std::string();
    if (drafted == "launch" || drafted == "date_change")
        input.trigger_kind = drafted;
    else
        input.trigger_kind = draft.schedule ? "schedule" : "manual";
    // The minute comes first in a cron expression: weekly at 8:30 with weekday 1 becomes "30 8 * *
    // 1". Other schedule types leave cron unset here.
    if (draft.schedule && draft.schedule->type == "daily")
        input.cron = fmt::format("{} {} * * *", draft.schedule->minute, draft.schedule->hour);
    else if (draft.schedule && draft.schedule->type == "weekly")
        input.cron = fmt::format("{} {} * * {}", draft.schedule->minute, draft.schedule->hour, draft.schedule->weekday);
    input.launch_mode = input.trigger_kind == "launch" && draft.trigger && !draft.trigger->launch_mode.empty()
        ? draft.trigger->launch_mode
        : "once_per_day";
    return input;
}

void register_flow_agent_tools(DataToolOptions const& options)
{
    register_agent_tool("list_flows", [](DbHandle const& handle, std::string_view) {
        return with_tool_connection(open_tool_writer(handle), list_flows);
    });
    register_agent_tool("create_flow", [options](DbHandle const& handle, std::string_view arguments) {
        return create_flow(handle, arguments, options);
    });
    // The inner lambda may capture by reference because with_flow uses it before returning; the
    // outer one copies the options because the registered tool outlives this call.
    register_agent_tool("set_flow_trigger", [options](DbHandle const& handle, std::string_view arguments) {
        return with_flow(handle, arguments, [&](Connection const& connection, WorkflowRecord loaded) {
            return set_flow_trigger(connection, std::move(loaded), arguments, options);
        });
    });
    register_agent_tool("run_flow", [options](DbHandle const& handle, std::string_view arguments) {
        return with_flow(handle, arguments,
            [&](Connection const& connection, WorkflowRecord loaded) { return run_flow(connection, loaded, options); });
    });
}

} // namespace Quill
