#include "workflow/Store.h"
#include "common/SyncDirty.h"
#include "support/CommandFixture.h"
#include "workflow/Commands.h"
#include "workflow/Cron.h"

#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t NOW = 1'800'000'000'000;
std::atomic<std::int64_t> g_now { NOW };

std::string const GONE = "这个工作流不存在或已被删除。";

void register_with_fixed_clock(CommandRegistry& registry)
{
    register_workflow_commands(registry, { .clock = [] { return g_now.load(); } });
}

Json step(std::string label = "步骤", Json patch = Json::object())
{
    Json value { { "kind", "text.trim" }, { "label", std::move(label) }, { "config", Json::object() } };
    for (auto it = patch.begin(); it != patch.end(); ++it)
        value[it.key()] = it.value();
    return value;
}

Json steps(std::size_t count)
{
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(step(fmt::format("第{}步", i + 1)));
    return list;
}

// A one-step workflow named 流程 with `patch` applied to its members.
Json workflow(Json patch = Json::object())
{
    Json input { { "name", "流程" }, { "steps", Json::array({ step() }) } };
    for (auto it = patch.begin(); it != patch.end(); ++it)
        input[it.key()] = it.value();
    return input;
}

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

std::vector<std::string> keys_of(Json const& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

class WorkflowCommands : public CommandFixture {
protected:
    WorkflowCommands()
        : CommandFixture({ register_with_fixed_clock })
    {
        g_now = NOW;
    }

    Json save(Json input, std::optional<std::int64_t> project_id = std::nullopt)
    {
        Json arguments { { "input", std::move(input) } };
        if (project_id)
            arguments["projectId"] = *project_id;
        return call("flow_save", std::move(arguments));
    }

    std::string save_refusal(Json input, std::optional<std::int64_t> project_id = std::nullopt)
    {
        Json arguments { { "input", std::move(input) } };
        if (project_id)
            arguments["projectId"] = *project_id;
        return refusal("flow_save", std::move(arguments));
    }

    // A workflow of three chained steps.
    Json chain(std::string name = "整理")
    {
        return save({ { "name", std::move(name) }, { "steps", steps(3) },
            { "edges", Json::array({ Json::array({ 0, 1 }), Json { { "from", 1 }, { "to", 2 } } }) } });
    }

    std::int64_t add_project(bool deleted)
    {
        auto connection = raw();
        auto const serial = scalar("SELECT count(*) FROM project") + 1;
        auto inserted = connection.execute("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) "
                                           "VALUES (?1, ?2, ?3, 1, 1, ?4)",
            fmt::format("project:{}", serial), fmt::format("项目{}", serial), fmt::format("p{}", serial),
            deleted ? std::optional<std::int64_t>(5) : std::nullopt);
        EXPECT_TRUE(inserted);
        return connection.last_insert_rowid();
    }

    std::int64_t count(std::string_view table) { return scalar(fmt::format("SELECT count(*) FROM {}", table)); }

    Json get(std::int64_t id) { return call("flow_get", { { "id", id } }); }
};

} // namespace

TEST_F(WorkflowCommands, SaveChecksInOrderWithTheirTexts)
{
    auto const existing = chain();
    auto const id = existing["id"].get<std::int64_t>();
    std::string const bad_cron = parse_cron("61 * * * *").error();
    std::string const window = "预授权最多 30 天。想做「永远不问」，请改用不设风险等级的方式，而不是把到期时间推远。";
    Json no_config = step();
    no_config.erase("config");
    struct Case {
        char const* what;
        Json input;
        std::string error; // empty: accepted
    };
    Case const cases[] = {
        { "80 characters", workflow({ { "name", repeat("工", 80) } }), "" },
        { "81 characters", workflow({ { "name", repeat("工", 81) } }), "工作流名最多 80 个字，现在有 81 个。" },
        { "white space around does not count", workflow({ { "name", " \u3000" + repeat("工", 80) + "\t" } }), "" },
        { "blank name", workflow({ { "name", " \u3000\t" } }), "工作流名不能为空。" },
        { "50 steps", workflow({ { "steps", steps(50) } }), "" },
        { "51 steps", workflow({ { "steps", steps(51) } }), "一次运行最多 50 步，现在是 51 步。" },
        { "51 steps with a blank name", workflow({ { "name", "" }, { "steps", steps(51) } }),
            "一次运行最多 50 步，现在是 51 步。" },
        { "no steps", workflow({ { "steps", Json::array() } }), "" },
        { "bad cron, trimmed", workflow({ { "cron", " 61 * * * * " } }), bad_cron },
        { "cron parsed for any kind", workflow({ { "cron", "61 * * * *" }, { "triggerKind", "manual" } }), bad_cron },
        { "risk -1", workflow({ { "steps", Json::array({ step("a"), step("b", { { "riskLevel", -1 } }) }) } }),
            "第 2 步是 `text.trim`，风险等级至少是 L0，不能设成 "
            "L-1。风险等级不只决定要不要问，它还要在界面上显示这一步有多重，"
            "调低就是让这一步看起来比实际更轻。" },
        { "risk 5", workflow({ { "steps", Json::array({ step("a", { { "riskLevel", 5 } }) }) } }),
            "第 1 步的风险等级必须在 0–4 之间，收到 5。" },
        { "retries 6", workflow({ { "steps", Json::array({ step("a", { { "maxRetries", 6 } }) }) } }),
            "第 1 步的重试次数必须在 0–5 之间，收到 6。" },
        { "retries -1", workflow({ { "steps", Json::array({ step("a", { { "maxRetries", -1 } }) }) } }),
            "第 1 步的重试次数必须在 0–5 之间，收到 -1。" },
        { "config missing", workflow({ { "steps", Json::array({ step(), no_config }) } }),
            "第 2 步的参数必须是一个 JSON 对象。" },
        { "config an array", workflow({ { "steps", Json::array({ step("a", { { "config", Json::array() } }) }) } }),
            "第 1 步的参数必须是一个 JSON 对象。" },
        { "retries checked before the config",
            workflow({ { "steps", Json::array({ step("a", { { "maxRetries", 9 }, { "config", 1 } }) }) } }),
            "第 1 步的重试次数必须在 0–5 之间，收到 9。" },
        { "window exactly 30 days", workflow({ { "preauthUntil", NOW + MAX_PREAUTH_MS } }), "" },
        { "window one millisecond longer", workflow({ { "preauthUntil", NOW + MAX_PREAUTH_MS + 1 } }), window },
        { "window at the 64-bit limit", workflow({ { "preauthUntil", std::numeric_limits<std::int64_t>::max() } }),
            window },
        { "window in the past", workflow({ { "preauthUntil", NOW - 1 } }), "" },
        { "a rev without an id is ignored", workflow({ { "rev", 42 } }), "" },
        { "update without rev", workflow({ { "id", id } }), "更新工作流时必须带上版本号（rev）。" },
        { "update with a stale rev", workflow({ { "id", id }, { "rev", 7 } }),
            "这个工作流已经被改过（现在是第 1 版），刷新后再保存。" },
        { "update of a missing workflow", workflow({ { "id", id + 100 }, { "rev", 1 } }), GONE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const before = count("workflow");
        if (c.error.empty()) {
            auto saved = save(c.input);
            EXPECT_EQ(saved["rev"], 1);
            EXPECT_EQ(count("workflow"), before + 1);
            continue;
        }
        EXPECT_EQ(save_refusal(c.input), c.error);
        EXPECT_EQ(count("workflow"), before);
        EXPECT_EQ(get(id), existing); // nothing of the old workflow changed either
    }

    // What the accepted cases stored.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow WHERE preauth_until = {}", NOW + MAX_PREAUTH_MS)), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow WHERE preauth_until IS NOT NULL"), 1); // the past one is NULL
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow WHERE name = '{}'", repeat("工", 80))), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow w WHERE (SELECT count(*) FROM workflow_step s "
                     "WHERE s.workflow_id = w.id) = 50"),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow w WHERE NOT EXISTS (SELECT 1 FROM workflow_step s WHERE "
                     "s.workflow_id = w.id) AND NOT EXISTS (SELECT 1 FROM workflow_edge e WHERE e.workflow_id = w.id)"),
        1);
    EXPECT_FALSE(take_sync_dirty()); // workflows are not part of the synchronised data
}

TEST_F(WorkflowCommands, RecordsKeepTheirKeyOrderAndConfigsTheirByteOrder)
{
    Json config = Json::object();
    config["b"] = 1;
    config["a"] = Json::object();
    config["a"]["d"] = 0;
    config["a"]["c"] = 1;
    config["B"] = Json::array({ Json { { "z", 1 }, { "y", 2 } } });
    auto saved = save(workflow({ { "description", "  说明  " }, { "prompt", " 每天整理 " },
        { "steps",
            Json::array({ step("  第一步 ", { { "config", config }, { "x", 10 }, { "y", 20 } }), step("第二步") }) },
        { "edges", Json::array({ Json::array({ 0, 1 }) }) } }));

    EXPECT_EQ(keys_of(saved),
        (std::vector<std::string> { "id", "uid", "name", "description", "cron", "triggerKind", "launchMode",
            "preauthUntil", "enabled", "rev", "createdAt", "updatedAt", "prompt", "projectId", "steps", "edges" }));
    EXPECT_EQ(keys_of(saved["steps"][0]),
        (std::vector<std::string> { "position", "kind", "label", "config", "riskLevel", "maxRetries", "x", "y" }));
    EXPECT_EQ(keys_of(saved["edges"][0]), (std::vector<std::string> { "from", "to" }));

    auto const& uid = saved["uid"].get_ref<std::string const&>();
    EXPECT_TRUE(uid.starts_with("flow:")) << uid;
    EXPECT_EQ(uid.size(), 41u);
    EXPECT_EQ(uid[19], '4'); // a version-4 UUID
    Json expected_header { { "name", "流程" }, { "description", "说明" }, { "cron", "" }, { "triggerKind", "manual" },
        { "launchMode", "once_per_day" }, { "preauthUntil", nullptr }, { "enabled", true }, { "rev", 1 },
        { "createdAt", NOW }, { "updatedAt", NOW }, { "prompt", "每天整理" }, { "projectId", nullptr } };
    for (auto it = expected_header.begin(); it != expected_header.end(); ++it)
        EXPECT_EQ(saved[it.key()], it.value()) << it.key();
    EXPECT_EQ(saved["steps"][0]["label"], "第一步");
    EXPECT_EQ(saved["steps"][0]["x"], 10);
    EXPECT_EQ(saved["steps"][1]["x"], -1);
    EXPECT_EQ(saved["steps"][1]["y"], -1);

    // Stored and answered with the keys in byte order at every depth ("B" < "a" < "b").
    auto const id = saved["id"].get<std::int64_t>();
    auto stored = *raw().query_row(
        "SELECT config FROM workflow_step WHERE workflow_id = ?1 AND position = 0",
        [](Statement& row) { return row.column_text(0); }, id);
    EXPECT_EQ(stored, R"({"B":[{"y":2,"z":1}],"a":{"c":1,"d":0},"b":1})");
    for (auto const& answer : { saved, get(id), call("flow_list")[0] }) {
        auto const& answered = answer["steps"][0]["config"];
        EXPECT_EQ(keys_of(answered), (std::vector<std::string> { "B", "a", "b" }));
        EXPECT_EQ(keys_of(answered["a"]), (std::vector<std::string> { "c", "d" }));
        EXPECT_EQ(keys_of(answered["B"][0]), (std::vector<std::string> { "y", "z" }));
    }

    // A config written out of order by hand is answered in order too.
    ASSERT_TRUE(
        raw().execute("UPDATE workflow_step SET config = '{\"q\":{\"n\":1,\"m\":2},\"p\":0}' WHERE workflow_id = ?1 "
                      "AND position = 1",
            id));
    auto reread = get(id)["steps"][1]["config"];
    EXPECT_EQ(reread.dump(), R"({"p":0,"q":{"m":2,"n":1}})");
}

TEST_F(WorkflowCommands, UpdatesRewriteStepsAndKeepOrClearThePrompt)
{
    auto created = save(workflow({ { "prompt", "原来的一句话" }, { "cron", "0 8 * * *" } }));
    auto const id = created["id"].get<std::int64_t>();
    EXPECT_EQ(created["triggerKind"], "schedule");
    ASSERT_TRUE(raw().execute(
        "UPDATE workflow SET last_fired_key = '2027-01-01T08:00', last_fired_day = '2027-01-01' WHERE id = ?1", id));

    g_now = NOW + 1000;
    auto kept = save(workflow({ { "id", id }, { "rev", 1 }, { "name", "新名字" }, { "steps", steps(2) } }));
    EXPECT_EQ(kept["rev"], 2);
    EXPECT_EQ(kept["prompt"], "原来的一句话");
    EXPECT_EQ(kept["uid"], created["uid"]);
    EXPECT_EQ(kept["createdAt"], NOW);
    EXPECT_EQ(kept["updatedAt"], NOW + 1000);
    EXPECT_EQ(kept["cron"], ""); // the update carries the whole header
    EXPECT_EQ(kept["triggerKind"], "manual");
    EXPECT_EQ(kept["steps"].size(), 2u);
    EXPECT_EQ(count("workflow_step"), 2);

    auto cleared = save(workflow({ { "id", id }, { "rev", 2 }, { "prompt", "" }, { "enabled", false } }));
    EXPECT_EQ(cleared["rev"], 3);
    EXPECT_EQ(cleared["prompt"], "");
    EXPECT_EQ(cleared["enabled"], false);
    // The scheduler's bookkeeping is never touched by a save.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow WHERE id = {} AND last_fired_key = '2027-01-01T08:00' "
                                 "AND last_fired_day = '2027-01-01'",
                  id)),
        1);
}

TEST_F(WorkflowCommands, TriggerNormalisation)
{
    struct Case {
        Json fields;
        char const* kind;
        char const* mode;
    };
    Case const cases[] = {
        { { { "triggerKind", "weekly" } }, "manual", "once_per_day" },
        { { { "triggerKind", "Schedule" }, { "cron", "0 8 * * *" } }, "manual", "once_per_day" },
        { { { "triggerKind", "" }, { "cron", " 0 8 * * * " } }, "schedule", "once_per_day" },
        { { { "cron", "" } }, "manual", "once_per_day" },
        { { { "triggerKind", " launch " }, { "launchMode", " every_launch " } }, "launch", "every_launch" },
        { { { "triggerKind", "launch" }, { "launchMode", "sometimes" } }, "launch", "once_per_day" },
        { { { "triggerKind", "date_change" }, { "launchMode", "every_launch" } }, "date_change", "once_per_day" },
        { { { "triggerKind", "schedule" } }, "schedule", "once_per_day" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        auto saved = save(workflow(c.fields));
        EXPECT_EQ(saved["triggerKind"], c.kind);
        EXPECT_EQ(saved["launchMode"], c.mode);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow WHERE cron = '0 8 * * *'"), 2); // stored trimmed
}

TEST(WorkflowTrigger, Summary)
{
    struct Case {
        char const* kind;
        char const* mode;
        char const* cron;
        char const* text;
    };
    Case const cases[] = {
        { "schedule", "once_per_day", " 30 8 * * * ", "定时 30 8 * * *" },
        { "schedule", "once_per_day", "   ", "仅手动（不会自己跑）" },
        { "launch", "every_launch", "", "每次打开软件都跑" },
        { "launch", "once_per_day", "", "每天第一次打开软件时跑一次" },
        { "launch", " every_launch", "", "每天第一次打开软件时跑一次" },
        { "date_change", "every_launch", "0 8 * * *", "日期变了就跑一次（跨过午夜或睡醒后）" },
        { "manual", "", "0 8 * * *", "仅手动（不会自己跑）" },
        { " schedule", "", "0 8 * * *", "仅手动（不会自己跑）" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(flow_trigger_summary(c.kind, c.mode, c.cron), c.text) << c.kind << "/" << c.mode;
}

TEST_F(WorkflowCommands, UnreadableStoredConfigFailsTheReadNamingTheStep)
{
    auto first = chain("先建的");
    auto second = chain("后建的");
    auto const id = second["id"].get<std::int64_t>();
    ASSERT_TRUE(raw().execute("UPDATE workflow_step SET config = '{' WHERE workflow_id = ?1 AND position = 1", id));
    for (auto const& answer : { refusal("flow_get", { { "id", id } }), refusal("flow_list") })
        EXPECT_TRUE(answer.starts_with("第 2 步的参数不是合法 JSON：")) << answer;
    EXPECT_EQ(get(first["id"].get<std::int64_t>()), first);
    // Saving over it replaces the steps.
    EXPECT_EQ(save(workflow({ { "id", id }, { "rev", 1 } }))["rev"], 2);
    EXPECT_EQ(call("flow_list").size(), 2u);
}

TEST_F(WorkflowCommands, ArgumentsOfTheWrongShapeAreRefusedByTheDispatcher)
{
    auto const prefix = std::string("invalid args `input` for command `flow_save`: ");
    Json no_name = workflow();
    no_name.erase("name");
    Json no_kind = step();
    no_kind.erase("kind");
    struct Case {
        Json input;
        std::string reason;
    };
    Case const cases[] = {
        { no_name, "missing field `name`" },
        { workflow({ { "name", 5 } }), "`name`: invalid type: integer `5`, expected a string" },
        { workflow({ { "steps", Json::array({ step("a", { { "riskLevel", 1.5 } }) }) } }),
            "`steps[0].riskLevel`: invalid type: float `1.5`, expected i64" },
        { workflow({ { "steps", Json::array({ step("a", { { "maxRetries", "2" } }) }) } }),
            "`steps[0].maxRetries`: invalid type: string `\"2\"`, expected i64" },
        { workflow({ { "steps", Json::array({ step(), no_kind }) } }), "missing field `steps[1].kind`" },
        { workflow({ { "edges", Json::array({ Json::array({ 0 }) }) } }),
            "`edges[0]`: invalid length 1, expected [from, to]" },
        { workflow({ { "edges", Json::array({ Json { { "from", 0 } } }) } }), "missing field `edges[0].to`" },
        { workflow({ { "edges", Json::array({ Json::array({ 0, "1" }) }) } }),
            "`edges[0][1]`: invalid type: string `\"1\"`, expected i64" },
        { workflow({ { "enabled", 1 } }), "`enabled`: invalid type: integer `1`, expected a boolean" },
        { workflow({ { "steps", Json::object() } }), "`steps`: invalid type: object, expected an array" },
        { workflow({ { "rev", 1.0 } }), "`rev`: invalid type: float `1.0`, expected i64" },
        { workflow({ { "description", nullptr } }), "`description`: invalid type: null `null`, expected a string" },
        { Json::array(), "invalid type: array, expected a workflow object" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(save_refusal(c.input), prefix + c.reason) << c.input.dump();
    EXPECT_EQ(count("workflow"), 0);

    // Unknown keys are ignored; a config of any type decodes and is refused by the store.
    EXPECT_EQ(save(workflow({ { "colour", "red" }, { "id", nullptr }, { "prompt", nullptr } }))["rev"], 1);
    for (Json config : { Json(5), Json("{}"), Json(nullptr), Json::array() })
        EXPECT_EQ(save_refusal(workflow({ { "steps", Json::array({ step("a", { { "config", config } }) }) } })),
            "第 1 步的参数必须是一个 JSON 对象。");
    EXPECT_EQ(refusal("flow_save", Json::object()),
        "invalid args `input` for command `flow_save`: "
        "command flow_save missing required key input");
}

TEST_F(WorkflowCommands, FilingUnderAProject)
{
    auto const live = add_project(false);
    auto const other = add_project(false);
    auto const trashed = add_project(true);
    std::string const trashed_text = fmt::format("要挂到的项目已不存在（id={}），刷新后再试。", trashed);

    // A new workflow filed at once: the filing is a second write.
    auto filed = save(workflow(), live);
    EXPECT_EQ(filed["rev"], 2);
    EXPECT_EQ(filed["projectId"], live);
    auto const id = filed["id"].get<std::int64_t>();
    auto plain = save(workflow());
    EXPECT_EQ(plain["rev"], 1);
    EXPECT_EQ(plain["projectId"], nullptr);

    // The same project writes once; another one writes twice; none keeps the filing.
    EXPECT_EQ(save(workflow({ { "id", id }, { "rev", 2 } }), live)["rev"], 3);
    auto moved = save(workflow({ { "id", id }, { "rev", 3 } }), other);
    EXPECT_EQ(moved["rev"], 5);
    EXPECT_EQ(moved["projectId"], other);
    auto kept = save(workflow({ { "id", id }, { "rev", 5 } }));
    EXPECT_EQ(kept["rev"], 6);
    EXPECT_EQ(kept["projectId"], other);

    // A trashed project is refused before anything is written; broken steps are answered first.
    auto const workflows = count("workflow");
    EXPECT_EQ(save_refusal(workflow(), trashed), trashed_text);
    EXPECT_EQ(save_refusal(workflow({ { "id", id }, { "rev", 6 } }), trashed), trashed_text);
    EXPECT_TRUE(save_refusal(workflow({ { "steps", Json::array({ step("a", { { "kind", "notify" } }) }) } }), trashed)
                    .starts_with("第 1 步用了 `notify`，但它还没有实现。"));
    EXPECT_EQ(count("workflow"), workflows);
    EXPECT_EQ(get(id), kept);

    // flow_set_project: no revision compared, always a write.
    auto unfiled = call("flow_set_project", { { "id", plain["id"] } });
    EXPECT_EQ(unfiled["rev"], 2);
    EXPECT_EQ(unfiled["projectId"], nullptr);
    auto refiled = call("flow_set_project", { { "id", id }, { "projectId", live } });
    EXPECT_EQ(refiled["rev"], 7);
    EXPECT_EQ(refiled["projectId"], live);
    EXPECT_EQ(call("flow_set_project", { { "id", id }, { "projectId", nullptr } })["projectId"], nullptr);
    EXPECT_EQ(refusal("flow_set_project", { { "id", id }, { "projectId", trashed } }), trashed_text);
    EXPECT_EQ(refusal("flow_set_project", { { "id", id + 100 }, { "projectId", trashed } }), trashed_text);
    EXPECT_EQ(refusal("flow_set_project", { { "id", id + 100 }, { "projectId", live } }), GONE);

    // Trashing a project leaves its workflows filed under it and listed.
    call("flow_set_project", { { "id", id }, { "projectId", live } });
    ASSERT_TRUE(raw().execute("UPDATE project SET deleted_at = 9 WHERE id = ?1", live));
    auto listed = call("flow_list");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(get(id)["projectId"], live);
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(WorkflowCommands, ChangingTheTrigger)
{
    auto const created = chain();
    auto const id = created["id"].get<std::int64_t>();
    std::string const four_fields = "cron 表达式不合法：" + parse_cron("30 8 * *").error();
    std::string const no_cron = "改成定时触发要同时给出 cron，例如 `30 8 * * *`。";
    auto wrong_kind = [](std::string_view kind) {
        return fmt::format("触发方式只能是 manual / schedule / launch / date_change，收到的是 `{}`。", kind);
    };
    struct Case {
        Json arguments;
        std::string error; // empty: accepted with the kind, mode and cron below
        char const* kind { "" };
        char const* mode { "" };
        char const* cron { "" };
    };
    Case const cases[] = {
        { { { "triggerKind", "Schedule" }, { "cron", "0 8 * * *" } }, wrong_kind("Schedule") },
        { { { "triggerKind", " schedule" }, { "cron", "0 8 * * *" } }, wrong_kind(" schedule") },
        { { { "triggerKind", "schedule" } }, no_cron },
        { { { "triggerKind", "schedule" }, { "cron", nullptr } }, no_cron },
        { { { "triggerKind", "schedule" }, { "cron", " \t " } }, no_cron },
        { { { "triggerKind", "schedule" }, { "cron", "30 8 * *" } }, four_fields },
        { { { "triggerKind", "schedule" }, { "cron", "  30 8 * * *  " } }, "", "schedule", "once_per_day",
            "30 8 * * *" },
        { { { "triggerKind", "manual" }, { "cron", "30 8 * * *" } }, "", "manual", "once_per_day" },
        { { { "triggerKind", "date_change" }, { "cron", "bad" }, { "launchMode", "every_launch" } }, "", "date_change",
            "once_per_day" },
        { { { "triggerKind", "launch" }, { "cron", "30 8 * * *" }, { "launchMode", " every_launch " } }, "", "launch",
            "every_launch" },
        { { { "triggerKind", "launch" }, { "launchMode", "Every_launch" } }, "", "launch", "once_per_day" },
        { { { "triggerKind", "launch" }, { "launchMode", "" } }, "", "launch", "once_per_day" },
        { { { "triggerKind", "launch" } }, "", "launch", "once_per_day" },
    };
    ASSERT_TRUE(
        raw().execute("UPDATE workflow SET enabled = 0, prompt = '一句话', last_fired_key = '2027-01-01T08:00', "
                      "last_fired_day = '2027-01-01' WHERE id = ?1",
            id));
    auto before = get(id);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        Json arguments = c.arguments;
        arguments["id"] = id;
        g_now += 1000;
        if (!c.error.empty()) {
            EXPECT_EQ(refusal("flow_set_trigger", arguments), c.error);
            EXPECT_EQ(get(id), before);
            continue;
        }
        auto changed = call("flow_set_trigger", arguments);
        EXPECT_EQ(changed["triggerKind"], c.kind);
        EXPECT_EQ(changed["launchMode"], c.mode);
        EXPECT_EQ(changed["cron"], c.cron);
        EXPECT_EQ(changed["rev"], before["rev"].get<std::int64_t>() + 1);
        EXPECT_EQ(changed["updatedAt"], g_now.load());
        // Everything else as it was: still disabled, the prompt and the graph unchanged.
        for (auto key : { "uid", "name", "description", "preauthUntil", "enabled", "createdAt", "prompt", "projectId",
                 "steps", "edges" })
            EXPECT_EQ(changed[key], before[key]) << key;
        before = changed;
    }
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow WHERE id = {} AND last_fired_key = '2027-01-01T08:00' "
                                 "AND last_fired_day = '2027-01-01'",
                  id)),
        1);
    // The workflow is read before the kind is judged.
    EXPECT_EQ(refusal("flow_set_trigger", { { "id", id + 1 }, { "triggerKind", "weekly" } }), GONE);
    EXPECT_EQ(refusal("flow_set_trigger", { { "id", id } }),
        "invalid args `triggerKind` for command `flow_set_trigger`: command flow_set_trigger missing required key "
        "triggerKind");
}

TEST_F(WorkflowCommands, DeletingListingAndReading)
{
    EXPECT_EQ(call("flow_list"), Json::array());
    auto const first = chain("一")["id"].get<std::int64_t>();
    auto const second = chain("二")["id"].get<std::int64_t>();
    g_now = NOW + 5;
    auto const third = chain("三")["id"].get<std::int64_t>();
    g_now = NOW + 10;
    // Most recently updated first, equal times by the higher id first.
    auto ids = [&] {
        std::vector<std::int64_t> listed;
        for (auto const& workflow : call("flow_list"))
            listed.push_back(workflow["id"].get<std::int64_t>());
        return listed;
    };
    EXPECT_EQ(ids(), (std::vector<std::int64_t> { third, second, first }));
    auto listed = call("flow_list");
    EXPECT_EQ(listed[1]["steps"].size(), 3u);
    EXPECT_EQ(listed[1]["edges"], Json::parse(R"([{"from":0,"to":1},{"from":1,"to":2}])"));

    EXPECT_EQ(call("flow_delete", { { "id", second } }), nullptr);
    EXPECT_EQ(scalar(fmt::format("SELECT rev FROM workflow WHERE id = {}", second)), 2);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow WHERE id = {} AND deleted_at = {} AND updated_at = {}",
                  second, NOW + 10, NOW + 10)),
        1);
    EXPECT_EQ(refusal("flow_delete", { { "id", second } }), GONE);
    EXPECT_EQ(refusal("flow_get", { { "id", second } }), GONE);
    EXPECT_EQ(refusal("flow_set_project", { { "id", second } }), GONE);
    EXPECT_EQ(refusal("flow_set_trigger", { { "id", second }, { "triggerKind", "manual" } }), GONE);
    EXPECT_EQ(save_refusal(workflow({ { "id", second }, { "rev", 2 } })), GONE);
    EXPECT_EQ(ids(), (std::vector<std::int64_t> { third, first }));
    // The row, its steps and edges stay.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow_step WHERE workflow_id = {}", second)), 3);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow_edge WHERE workflow_id = {}", second)), 2);
    EXPECT_EQ(refusal("flow_delete", { { "id", 12345 } }), GONE);
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(WorkflowCommands, ASaveThatFailsHalfwayLeavesTheWorkflowAsItWas)
{
    auto const before = chain();
    auto const id = before["id"].get<std::int64_t>();
    // A trigger made over an unguarded connection aborts the insert of a step labelled "boom".
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER test_boom BEFORE INSERT ON workflow_step WHEN NEW.label = 'boom' "
                                    "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    Json doomed = workflow({ { "id", id }, { "rev", 1 }, { "name", "改名" },
        { "steps", Json::array({ step("a"), step("b"), step("boom"), step("d") }) },
        { "edges", Json::array({ Json::array({ 0, 1 }) }) } });
    EXPECT_EQ(save_refusal(doomed), "数据库错误：boom");
    EXPECT_EQ(get(id), before);
    EXPECT_EQ(count("workflow_step"), 3);
    EXPECT_EQ(count("workflow_edge"), 2);

    // The same for a new workflow and for a trigger change (whose save rewrites the same steps).
    EXPECT_EQ(save_refusal(workflow({ { "steps", Json::array({ step("a"), step("b"), step("boom") }) } })),
        "数据库错误：boom");
    EXPECT_EQ(count("workflow"), 1);
    ASSERT_TRUE(raw().execute("UPDATE workflow_step SET label = 'boom' WHERE workflow_id = ?1 AND position = 2", id));
    auto const relabelled = get(id);
    EXPECT_EQ(refusal("flow_set_trigger", { { "id", id }, { "triggerKind", "launch" } }), "数据库错误：boom");
    EXPECT_EQ(get(id), relabelled);
}

TEST_F(WorkflowCommands, FolderOfTheWorkflows)
{
    ScopedHome home;
    auto const expected = home.home() / "Documents" / "velmorune" / "workflows";
    EXPECT_EQ(call("flow_dir"), expected.string());
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_FALSE(fs::exists(home.home() / "Documents"));

    // A Documents folder named with bytes that are not UTF-8 is answered with replacement characters.
    fs::create_directories(home.home() / ".config");
    write_text(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Doc\xff\xfe\"\n");
    EXPECT_EQ(call("flow_dir"), (home.home() / "Doc\uFFFD\uFFFD" / "velmorune" / "workflows").string());
}

TEST_F(WorkflowCommands, StoreErrorKinds)
{
    auto connection = std::move(*open_db(*handle, OPEN_READ_WRITE, true));
    auto const id = chain()["id"].get<std::int64_t>();
    SaveInput input;
    input.name = "流程";
    struct Case {
        char const* what;
        std::function<void(SaveInput&)> change;
        Error::Kind kind;
        std::string text;
    };
    auto one_step = [](std::function<void(StepInput&)> change) {
        return [change](SaveInput& in) {
            StepInput s { .kind = "text.trim", .label = "", .config = Json::object() };
            change(s);
            in.steps.push_back(s);
        };
    };
    Case const cases[] = {
        { "blank kind", one_step([](StepInput& s) { s.kind = " \u3000"; }), Error::Kind::Invalid,
            "第 1 步没有选类型。" },
        { "risk -1", one_step([](StepInput& s) { s.risk_level = -1; }), Error::Kind::Invalid,
            "第 1 步的风险等级必须在 0–4 之间，收到 -1。" },
        { "blank name", [](SaveInput& in) { in.name = ""; }, Error::Kind::Invalid, "工作流名不能为空。" },
        { "stale", [&](SaveInput& in) { in.id = id, in.rev = 9; }, Error::Kind::Conflict,
            "这个工作流已经被改过（现在是第 1 版），刷新后再保存。" },
        { "gone", [&](SaveInput& in) { in.id = id + 1, in.rev = 1; }, Error::Kind::Message, GONE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = input;
        c.change(changed);
        auto saved = save_workflow(connection, changed, NOW);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), c.kind);
        EXPECT_EQ(saved.error().to_string(), c.text);
    }
    auto missing_project = set_workflow_project(connection, id, 999, NOW);
    ASSERT_FALSE(missing_project);
    EXPECT_EQ(missing_project.error().kind(), Error::Kind::Invalid);

    // Inside a caller's transaction the save is a savepoint: a failure halfway undoes only the save.
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER test_boom BEFORE INSERT ON workflow_step WHEN NEW.label = 'boom' "
                                    "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(connection.execute("UPDATE workflow SET description = 'outer' WHERE id = ?1", id));
    auto inner = input;
    inner.steps.push_back({ .kind = "text.trim", .label = "", .config = Json::object() });
    ASSERT_TRUE(save_workflow(connection, inner, NOW));
    auto doomed = input;
    doomed.id = id;
    doomed.rev = 1;
    doomed.steps.push_back({ .kind = "text.trim", .label = "", .config = Json::object() });
    doomed.steps.push_back({ .kind = "text.trim", .label = "boom", .config = Json::object() });
    auto failed = save_workflow(connection, doomed, NOW);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Sqlite);
    ASSERT_TRUE(connection.execute_batch("COMMIT"));
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow"), 2);
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM workflow WHERE id = {} AND description = 'outer' AND rev = 1", id)),
        1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM workflow_step WHERE workflow_id = {}", id)), 3);
}
