// list_flows, create_flow (drafted by the fake AI service), set_flow_trigger and run_flow through the real engine.

#include "DataFixture.h"
#include "ai/AiFixture.h"
#include "workflow/Store.h"

#include <fmt/format.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

StepInput step(std::string kind, Json config, std::int64_t risk = 0, std::string label = "")
{
    return { .kind = std::move(kind),
        .label = std::move(label),
        .config = std::move(config),
        .risk_level = risk,
        .max_retries = 0,
        .x = -1,
        .y = -1 };
}

class FlowTools : public DataFixture {
protected:
    void SetUp() override
    {
        DataFixture::SetUp();
        DataToolOptions options;
        options.flow_folder = [this] { return std::optional(m_folder.path()); };
        options.pause = [this](std::uint64_t milliseconds) { m_paused.push_back(milliseconds); };
        options.clock = [this] { return ++m_now; };
        register_tools(options);
    }
    std::int64_t save(std::string name, std::vector<StepInput> steps, std::string trigger = "manual",
        std::string cron = "", std::string launch_mode = "once_per_day")
    {
        SaveInput input;
        input.name = std::move(name);
        input.trigger_kind = std::move(trigger);
        input.cron = std::move(cron);
        input.launch_mode = std::move(launch_mode);
        for (std::size_t index = 0; index < steps.size(); ++index) {
            input.steps.push_back(steps[index]);
            if (index > 0)
                input.edges.push_back({ static_cast<std::int64_t>(index) - 1, static_cast<std::int64_t>(index) });
        }
        auto saved = save_workflow(raw(), input, ++m_now);
        EXPECT_TRUE(saved) << saved.error().to_string();
        return saved ? saved->id : 0;
    }

    TempDir m_folder;
    std::vector<std::uint64_t> m_paused;
    std::int64_t m_now { 1'796'112'000'000 };
};

TEST_F(FlowTools, ListsTheTwentyMostRecentWithTheirTriggers)
{
    EXPECT_EQ(text("list_flows"), "还没有任何工作流。");
    auto const render = step("template.render", { { "template", "x" } });
    for (int index = 0; index < 21; ++index)
        save(fmt::format("旧{}", index), { render });
    auto launch = save("开机", { render, render }, "launch", "", "every_launch");
    auto daily = save("每天", { render }, "schedule", " 30 8 * * * ");
    auto manual = save("手动", { render }, "manual");
    auto stale = save("旧 cron", { render }, "manual", "0 9 * * *");
    auto answer = text("list_flows");
    EXPECT_TRUE(
        answer.starts_with(fmt::format("共 25 条工作流：\n- #{}《旧 cron》｜1 步｜仅手动｜已启用\n- #{}《手动》｜1 "
                                       "步｜仅手动｜已启用\n- #{}《每天》｜1 步｜定时 30 8 * * *｜已启用\n- "
                                       "#{}《开机》｜2 步｜每次打开软件都跑｜已启用",
            stale, manual, daily, launch)))
        << answer;
    EXPECT_TRUE(answer.ends_with("\n…… 还有 5 条未列出")) << answer;
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 21);
}

TEST(FlowDraftInput, StepsEdgesAndTriggersFromTheDraft)
{
    FlowDraft draft;
    draft.name = "整理";
    draft.description = "d";
    draft.steps = { { .kind = " llm.summarize ", .label = "缩写", .config = {}, .risk_level = 0, .max_retries = 9 },
        { .kind = "file.read", .label = "读", .config = {}, .risk_level = 3, .max_retries = -2 },
        { .kind = "note.write", .label = "写", .config = {}, .risk_level = 0, .max_retries = 2 } };
    auto input = flow_input_from_draft(draft, "每天整理");
    ASSERT_EQ(input.steps.size(), 3u);
    struct Expected {
        std::string kind;
        std::int64_t risk;
        std::int64_t retries;
    };
    Expected const steps[] = { { "llm.summarize", 1, 5 }, { "file.read", 3, 0 }, { "note.write", 2, 2 } };
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(input.steps[index].kind, steps[index].kind);
        EXPECT_EQ(input.steps[index].risk_level, steps[index].risk);
        EXPECT_EQ(input.steps[index].max_retries, steps[index].retries);
        EXPECT_EQ(input.steps[index].x, static_cast<std::int64_t>(index));
        EXPECT_EQ(input.steps[index].y, 0);
    }
    // Nothing leads into the step that reads a file.
    ASSERT_EQ(input.edges.size(), 1u);
    EXPECT_EQ(input.edges[0].from, 1);
    EXPECT_EQ(input.edges[0].to, 2);
    EXPECT_EQ(input.prompt, std::optional<std::string>("每天整理"));

    struct Trigger {
        std::optional<FlowDraftSchedule> schedule;
        std::optional<FlowDraftTrigger> trigger;
        std::string kind;
        std::string cron;
        std::string launch_mode;
    };
    Trigger const triggers[] = {
        { FlowDraftSchedule { "daily", 8, 30, 0 }, std::nullopt, "schedule", "30 8 * * *", "once_per_day" },
        { FlowDraftSchedule { "weekly", 8, 30, 1 }, std::nullopt, "schedule", "30 8 * * 1", "once_per_day" },
        { std::nullopt, FlowDraftTrigger { "launch", "every_launch" }, "launch", "", "every_launch" },
        { std::nullopt, FlowDraftTrigger { "launch", "" }, "launch", "", "once_per_day" },
        { std::nullopt, FlowDraftTrigger { "date_change", "every_launch" }, "date_change", "", "once_per_day" },
        { std::nullopt, FlowDraftTrigger { "schedule", "" }, "manual", "", "once_per_day" },
        { std::nullopt, std::nullopt, "manual", "", "once_per_day" },
    };
    for (auto const& each : triggers) {
        draft.schedule = each.schedule;
        draft.trigger = each.trigger;
        auto built = flow_input_from_draft(draft, "g");
        EXPECT_EQ(built.trigger_kind, each.kind);
        EXPECT_EQ(built.cron, each.cron);
        EXPECT_EQ(built.launch_mode, each.launch_mode);
    }
}

TEST_F(FlowTools, SetTriggerChecksIdThenKindThenCron)
{
    auto id = save("每天", { step("template.render", { { "template", "x" } }) }, "schedule", "0 9 * * *");
    struct Case {
        Json arguments;
        bool ok;
        std::string answer;
    };
    Case const cases[] = {
        { { { "id", 999 }, { "kind", "Schedule" } }, false,
            "找不到 id 为 999 的工作流：这个工作流不存在或已被删除。先用 list_flows 看有哪些。" },
        { { { "id", id }, { "kind", "Schedule" } }, false,
            "触发方式只能是 manual / schedule / launch / date_change，收到的是 `Schedule`。" },
        { { { "id", id }, { "kind", "schedule" }, { "cron", " " } }, false,
            "改成定时触发要同时给出 cron，例如 `30 8 * * *`（每天 8:30）。" },
        { { { "id", id }, { "kind", "schedule" }, { "cron", "61 8 * * *" } }, false, "" },
        { { { "id", id }, { "kind", "schedule" }, { "cron", " 30 8 * * 1 " } }, true,
            fmt::format("已把工作流 #{}《每天》的触发方式改成：定时 30 8 * * 1。", id) },
        { { { "id", std::to_string(id) }, { "kind", "launch" }, { "launchMode", "every_launch" },
              { "cron", "1 1 * * *" } },
            true, fmt::format("已把工作流 #{}《每天》的触发方式改成：每次打开软件都跑。", id) },
    };
    for (auto const& each : cases) {
        auto outcome = run("set_flow_trigger", each.arguments);
        EXPECT_EQ(outcome.ok, each.ok) << each.arguments.dump() << outcome.text;
        if (each.answer.empty())
            EXPECT_TRUE(outcome.text.starts_with("cron 表达式不合法：")) << outcome.text;
        else
            EXPECT_EQ(outcome.text, each.answer);
    }
    auto stored = load_workflow(raw(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->trigger_kind, "launch");
    EXPECT_EQ(stored->cron, "") << "launch clears the cron";
    EXPECT_EQ(stored->rev, 3) << "two saves at the loaded revision";
    EXPECT_EQ(stored->steps.size(), 1u);
}

TEST_F(FlowTools, RunStopsAtAStepThatWaitsAndShowsTheOutputsSoFar)
{
    std::string const long_text(5000, 'z');
    auto id = save("三步",
        { step("template.render", { { "template", "第一步" } }, 0, "开头"),
            step("template.render", { { "template", long_text } }, 0, "长的"),
            step("text.trim", Json::object(), 4, "要批准") });
    auto answer = text("run_flow", { { "id", id } });
    EXPECT_EQ(answer,
        fmt::format(
            "《三步》跑到第 3 "
            "步停下来等用户点「允许」（在工作流页的运行记录里），这一步之后才会继续。现在还没有最终结果，"
            "先别告诉用户便签里有什么。\n\n第 1 步（开头）的输出：\n第一步\n\n第 2 步（长的）的输出：\n{}\n…（这一共 "
            "5000 字符，后面还有 3800 字符没有带上）",
            std::string(1200, 'z')));
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow_run WHERE trigger = 'manual'"), 1);
}

TEST_F(FlowTools, RunReportsSuccessAndFailureAsSuccesses)
{
    auto done = save("一步", { step("template.render", { { "template", "好了" } }) });
    auto answer = text("run_flow", { { "id", done } });
    EXPECT_TRUE(answer.starts_with("《一步》跑完了（运行记录 #")) << answer;
    EXPECT_TRUE(answer.ends_with("）。\n\n第 1 步（）的输出：\n好了")) << answer;

    SaveInput input;
    input.name = "读文件";
    input.steps = { { .kind = "file.read",
        .label = "",
        .config = { { "path", "没有这个.txt" } },
        .risk_level = 1,
        .max_retries = 2,
        .x = -1,
        .y = -1 } };
    auto saved = save_workflow(raw(), input, ++m_now);
    ASSERT_TRUE(saved) << saved.error().to_string();
    auto failed = text("run_flow", { { "id", saved->id } });
    EXPECT_TRUE(failed.starts_with("《读文件》在第 1 步失败了：")) << failed;
    EXPECT_EQ(failure("run_flow", { { "id", 999 } }),
        "找不到 id 为 999 的工作流：这个工作流不存在或已被删除。先用 list_flows 看有哪些。");
}

// create_flow drafts with the fake AI service of the AI tests.
void register_ai_and_tools(CommandRegistry& registry)
{
    register_ai_commands(registry);
}

class CreateFlow : public AiFixture {
protected:
    CreateFlow()
        : AiFixture({ register_ai_and_tools })
    {
    }
    void SetUp() override
    {
        AiFixture::SetUp();
        register_flow_agent_tools({});
        auto const id = save_provider("openai", fake.url("/v1"), "m-1", std::string("sk-test"), "本地");
        call("ai_provider_activate", { { "id", id } });
        fake.reset();
    }
    static Json model_says(std::string const& content)
    {
        Json reply { { "choices",
            Json::array({ { { "index", 0 }, { "message", { { "role", "assistant" }, { "content", content } } } } }) } };
        return { { "status", 200 }, { "body", reply.dump() },
            { "headers", { { "Content-Type", "application/json" } } } };
    }
    ToolOutcome run(std::string_view name, Json const& arguments)
    {
        return dispatch_agent_tool(*handle, name, arguments.dump());
    }

    FakeAi fake;
};

TEST_F(CreateFlow, SavesTheDraftWithItsScheduleAndTellsHowToRunIt)
{
    Json draft { { "name", "整理待办" }, { "description", "每天 8:30 整理待办写进便签" },
        { "schedule", { { "type", "weekly" }, { "hour", 8 }, { "minute", 30 }, { "weekday", 1 } } },
        { "steps",
            Json::array({ { { "kind", "template.render" }, { "label", "准备" },
                              { "config", { { "template", "# {{date}}" } } } },
                { { "kind", "note.write" }, { "label", "  " }, { "config", { { "content", "{{prev}}" } } } } }) } };
    fake.set_routes({ { "/v1/chat/completions", Json::array({ model_says(draft.dump()) }) } });
    auto outcome = run("create_flow", { { "goal", "  每周一 8:30 把待办整理成便签 " } });
    ASSERT_TRUE(outcome.ok) << outcome.text;
    auto id = scalar("SELECT max(id) FROM workflow");
    EXPECT_EQ(outcome.text,
        fmt::format("已新建工作流 #{}《整理待办》，共 2 步：\n1. template.render —— 准备\n2. note.write —— "
                    "写到今日便签\n触发方式：定时 30 8 * * 1\n要现在跑一次，用 run_flow，id = "
                    "{}。不要只用文字描述这条流程——它已经真的在列表里了。",
            id, id));
    auto stored = load_workflow(raw(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->trigger_kind, "schedule");
    EXPECT_EQ(stored->cron, "30 8 * * 1");
    EXPECT_EQ(stored->prompt, "每周一 8:30 把待办整理成便签");
    ASSERT_EQ(stored->edges.size(), 1u);
    EXPECT_EQ(stored->steps[1].risk_level, 2);
}

TEST_F(CreateFlow, ABlankGoalIsRefusedBeforeTheModelIsAsked)
{
    auto outcome = run("create_flow", { { "goal", " \u3000 " } });
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "要建一条工作流，得先有一句需求。比如「每天把待办整理成一份文件」。");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow"), 0);
}

} // namespace
