#include "workflow/Steps.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

std::string const IMPLEMENTED = "template.render / text.replace / text.cut / text.firstLine / text.trim / text.case / "
                                "text.split / json.pick / json.set / json.format / llm.complete / llm.summarize / "
                                "llm.translate / llm.extract / copy.title / copy.sellingPoints / copy.platform / "
                                "copy.polish / image.generate / note.write / file.write / file.append / file.read";

StepInput step(std::string kind, std::int64_t risk = 0)
{
    StepInput input;
    input.kind = std::move(kind);
    input.label = input.kind;
    input.config = Json::object();
    input.risk_level = risk;
    return input;
}

SaveInput workflow(std::vector<std::string> const& labels, std::vector<EdgeInput> edges)
{
    SaveInput input;
    input.name = "test";
    for (auto const& label : labels) {
        auto s = step("text.trim");
        s.label = label;
        input.steps.push_back(std::move(s));
    }
    input.edges = std::move(edges);
    return input;
}

std::vector<std::string> labels_of(SaveInput const& input)
{
    std::vector<std::string> labels;
    for (auto const& s : input.steps)
        labels.push_back(s.label);
    return labels;
}

std::vector<std::pair<std::int64_t, std::int64_t>> edges_of(SaveInput const& input)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    for (auto const& e : input.edges)
        edges.emplace_back(e.from, e.to);
    return edges;
}

} // namespace

TEST(StepKinds, TableLookups)
{
    EXPECT_EQ(flow_step_kinds().size(), 25u);
    EXPECT_EQ(implemented_flow_step_list(), IMPLEMENTED);
    struct Case {
        char const* kind;
        int min_risk;
        std::optional<std::string_view> input;
        std::string_view output;
        std::string_view label;
    };
    Case const cases[] = {
        { "template.render", 0, "text", "text", "准备内容" },
        { "text.split", 0, "text", "json", "按分隔符切一段" },
        { "json.format", 0, "text", "json", "整理 JSON" },
        { "llm.extract", 1, "text", "json", "让 AI 抽取字段" },
        { "copy.polish", 1, "text", "text", "润色去 AI 味" },
        { "image.generate", 2, "text", "text", "生成图片" },
        { "file.append", 2, "text", "text", "追加到文件" },
        { "file.read", 1, std::nullopt, "text", "读出文件内容" },
        { "connector.call", 3, "text", "text", "未知步骤" },
        { "notify", 3, "text", "text", "未知步骤" },
        { "shell.exec", 4, "text", "text", "未知步骤" },
        { "File.read", 4, "text", "text", "未知步骤" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(flow_step_min_risk(c.kind), c.min_risk) << c.kind;
        auto ports = flow_step_ports(c.kind);
        EXPECT_EQ(ports.input, c.input) << c.kind;
        EXPECT_EQ(ports.output, c.output) << c.kind;
        EXPECT_EQ(flow_step_default_label(c.kind), c.label) << c.kind;
    }
}

TEST(ValidateFlowSteps, KindsAndMinimumRisk)
{
    struct Case {
        std::vector<StepInput> steps;
        std::optional<std::string> message;
    };
    Case const cases[] = {
        { {}, std::nullopt },
        { { step("  llm.complete\t", 1) }, std::nullopt },
        { { step("image.generate", 2), step("image.generate", 3), step("image.generate", 4) }, std::nullopt },
        { { step("file.read", 1) }, std::nullopt },
        { { step("LLM.COMPLETE", 1) }, "第 1 步的节点类型 `LLM.COMPLETE` 不认识。可用的是：" + IMPLEMENTED + "。" },
        { { step("text.trim"), step(" notify ", 3) },
            "第 2 步用了 `notify`，但它还没有实现。这一轮只接了 " + IMPLEMENTED + "。" },
        { { step("image.generate", 1) },
            "第 1 步是 `image.generate`，风险等级至少是 L2，不能设成 L1。风险等级不只决定要不要问，它还要在界面上显示"
            "这一步有多重，调低就是让这一步看起来比实际更轻。" },
        { { step("text.trim", -1) },
            "第 1 步是 `text.trim`，风险等级至少是 L0，不能设成 L-1。风险等级不只决定要不要问，它还要在界面上显示"
            "这一步有多重，调低就是让这一步看起来比实际更轻。" },
        // The first failing step ends the check.
        { { step("nope"), step("notify", 3) }, "第 1 步的节点类型 `nope` 不认识。可用的是：" + IMPLEMENTED + "。" },
        { { step(""), step("text.trim") }, "第 1 步的节点类型 `` 不认识。可用的是：" + IMPLEMENTED + "。" },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto result = validate_flow_steps(cases[i].steps);
        if (cases[i].message) {
            ASSERT_FALSE(result) << "case " << i;
            EXPECT_EQ(result.error(), *cases[i].message) << "case " << i;
        } else {
            EXPECT_TRUE(result) << "case " << i << ": " << result.error();
        }
    }
}

TEST(CheckFlowGraph, RefusalsLeaveTheInputUnchanged)
{
    struct Case {
        std::vector<EdgeInput> edges;
        std::string message;
    };
    Case const cases[] = {
        { { { 0, 5 } }, "有一条连线指向不存在的节点（0 → 5）。刷新后重试。" },
        { { { -1, 0 } }, "有一条连线指向不存在的节点（-1 → 0）。刷新后重试。" },
        { { { 0, 3 } }, "有一条连线指向不存在的节点（0 → 3）。刷新后重试。" },
        { { { 1, 1 } }, "第 2 步连到了自己。" },
        { { { 0, 2 }, { 1, 2 } }, "第 3 步有两个上游。每个节点只能有一个入口——多出来的那条不会被执行。" },
        { { { 0, 1 }, { 1, 0 } }, "连线绕成了一个圈。工作流按「谁接在谁后面」执行，圈里没有第一个能跑的节点。" },
        { { { 0, 1 }, { 1, 2 }, { 2, 0 } },
            "连线绕成了一个圈。工作流按「谁接在谁后面」执行，圈里没有第一个能跑的节点。" },
        // A cycle among some steps is found even when the others can be placed.
        { { { 2, 1 }, { 1, 2 } }, "连线绕成了一个圈。工作流按「谁接在谁后面」执行，圈里没有第一个能跑的节点。" },
    };
    for (auto const& c : cases) {
        auto input = workflow({ "A", "B", "C" }, c.edges);
        auto const edges_before = edges_of(input);
        auto result = check_flow_graph(input);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
        EXPECT_EQ(labels_of(input), (std::vector<std::string> { "A", "B", "C" }));
        EXPECT_EQ(edges_of(input), edges_before);
    }

    auto into_read = workflow({ "A", "B" }, { { 0, 1 } });
    into_read.steps[1].kind = " file.read ";
    auto result = check_flow_graph(into_read);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "第 2 步是 `file.read`，它不接收上游数据（只认自己参数里的路径），不能连给它。");
}

TEST(CheckFlowGraph, OrdersUpstreamFirstAndRenumbersEdges)
{
    struct Case {
        std::vector<std::string> labels;
        std::vector<EdgeInput> edges;
        std::vector<std::string> order;
        std::vector<std::pair<std::int64_t, std::int64_t>> renumbered;
    };
    Case const cases[] = {
        { { "A", "B", "C" }, {}, { "A", "B", "C" }, {} },
        { { "A", "B", "C" }, { { 0, 1 }, { 1, 2 } }, { "A", "B", "C" }, { { 0, 1 }, { 1, 2 } } },
        // Pass one skips A (its upstream C is not placed yet) and places B and C; pass two places A.
        { { "A", "B", "C" }, { { 2, 0 } }, { "B", "C", "A" }, { { 1, 2 } } },
        { { "A", "B", "C", "D" }, { { 3, 2 }, { 2, 1 }, { 1, 0 } }, { "D", "C", "B", "A" },
            { { 0, 1 }, { 1, 2 }, { 2, 3 } } },
        // Edge order is kept; only the numbers change.
        { { "A", "B", "C", "D" }, { { 3, 0 }, { 0, 2 } }, { "B", "D", "A", "C" }, { { 1, 2 }, { 2, 3 } } },
        { {}, {}, {}, {} },
    };
    for (auto const& c : cases) {
        auto input = workflow(c.labels, c.edges);
        auto result = check_flow_graph(input);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(labels_of(input), c.order);
        EXPECT_EQ(edges_of(input), c.renumbered);
    }
}

TEST(CheckFlowGraph, StepContentsMoveWithTheirPlace)
{
    auto input = workflow({ "A", "B" }, { { 1, 0 } });
    input.steps[1].kind = "file.read";
    input.steps[1].config = Json { { "path", "a.txt" } };
    input.steps[1].risk_level = 2;
    input.steps[1].max_retries = 3;
    input.steps[1].x = 10;
    ASSERT_TRUE(check_flow_graph(input));
    EXPECT_EQ(input.steps[0].kind, "file.read");
    EXPECT_EQ(input.steps[0].label, "B");
    EXPECT_EQ(input.steps[0].config, (Json { { "path", "a.txt" } }));
    EXPECT_EQ(input.steps[0].risk_level, 2);
    EXPECT_EQ(input.steps[0].max_retries, 3);
    EXPECT_EQ(input.steps[0].x, 10);
    EXPECT_EQ(input.steps[1].label, "A");
}
