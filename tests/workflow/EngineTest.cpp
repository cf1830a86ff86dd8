#include "workflow/Engine.h"
#include "support/CommandFixture.h"
#include "workflow/Commands.h"
#include "workflow/Executor.h"
#include "workflow/Scheduler.h"

#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t NOW = 1'800'000'000'000;
std::atomic<std::int64_t> g_now { NOW };
std::mutex g_pause_lock;
std::vector<std::uint64_t> g_pauses;

void record_pause(std::uint64_t ms)
{
    std::lock_guard guard(g_pause_lock);
    g_pauses.push_back(ms);
}

fs::path g_folder;

void register_for_runs(CommandRegistry& registry)
{
    register_workflow_commands(registry,
        { .clock = [] { return g_now.load(); },
            .pause = record_pause,
            .folder = []() -> std::optional<fs::path> { return g_folder; } });
}

Json step(std::string kind, Json config = Json::object(), std::int64_t risk = 0, std::int64_t retries = 0)
{
    return { { "kind", std::move(kind) }, { "label", " 标签 " }, { "config", std::move(config) }, { "riskLevel", risk },
        { "maxRetries", retries } };
}

Json edges(std::vector<std::pair<int, int>> const& pairs)
{
    Json list = Json::array();
    for (auto const& [from, to] : pairs)
        list.push_back({ { "from", from }, { "to", to } });
    return list;
}

class RunEngine : public CommandFixture {
protected:
    RunEngine()
        : CommandFixture({ register_for_runs })
    {
        g_now = NOW;
        g_pauses.clear();
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        g_folder = dir / "workflows";
    }

    std::int64_t save(Json steps, Json edge_list = Json::array(), Json extra = Json::object())
    {
        Json input { { "name", "流程" }, { "steps", std::move(steps) }, { "edges", std::move(edge_list) } };
        for (auto it = extra.begin(); it != extra.end(); ++it)
            input[it.key()] = it.value();
        return call("flow_save", { { "input", input } })["id"].get<std::int64_t>();
    }

    RunContext context(StepExecutor executor = {})
    {
        return { .workflows_folder = g_folder,
            .policy = {},
            .pause = record_pause,
            .clock = [] { return g_now.load(); },
            .executor = std::move(executor) };
    }

    Json run(std::int64_t workflow_id) { return call("flow_run", { { "id", workflow_id } }); }
    Json get(std::int64_t run_id) { return call("flow_run_get", { { "runId", run_id } }); }
    Json approve(std::int64_t run_id, std::int64_t position)
    {
        return call("flow_approve", { { "runId", run_id }, { "position", position } });
    }
};

Json reply(std::int64_t run_id, char const* status, std::optional<std::int64_t> position = std::nullopt,
    std::optional<std::string> error = std::nullopt)
{
    return { { "runId", run_id }, { "status", status }, { "awaitingPosition", position }, { "error", error } };
}

std::vector<std::string> keys_of(Json const& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

TEST_F(RunEngine, ApprovalsAndThePreauthorisationWindow)
{
    auto const risky = save(
        Json::array({ step("text.trim", Json::object(), 4) }), Json::array(), { { "preauthUntil", NOW + 1000 } });
    auto first = run(risky);
    auto const run_id = first["runId"].get<std::int64_t>();
    EXPECT_EQ(first, reply(run_id, "awaiting_approval", 0));
    EXPECT_EQ(call("flow_recent")["awaiting"], 1);
    EXPECT_EQ(approve(run_id, 0), reply(run_id, "succeeded"));
    auto shown = get(run_id);
    EXPECT_EQ(shown["steps"][0]["approvedBy"], "user");
    EXPECT_EQ(shown["steps"][0]["input"], "text.trim · 标签");
    EXPECT_EQ(shown["finishedAt"], NOW);

    auto const gated = save(
        Json::array({ step("text.trim", Json::object(), 3) }), Json::array(), { { "preauthUntil", NOW + 1000 } });
    auto second = run(gated);
    EXPECT_EQ(second["status"], "succeeded");
    EXPECT_EQ(get(second["runId"].get<std::int64_t>())["steps"][0]["approvedBy"], "preauth");
    // The window closes at its own millisecond.
    g_now = NOW + 1000;
    EXPECT_EQ(run(gated)["status"], "awaiting_approval");

    EXPECT_EQ(refusal("flow_approve", { { "runId", run_id }, { "position", 7 } }), "这一步不在这次运行里。");
    EXPECT_EQ(refusal("flow_run_get", { { "runId", 999 } }), "这次运行不存在。");
    auto connection = raw();
    EXPECT_EQ(approve_run_step(connection, run_id, 0, "admin").error().to_string(), "未知的批准来源：admin");
}

TEST_F(RunEngine, RetriesWaitAndStopOnRefusedInput)
{
    auto connection = raw();
    auto const id = save(Json::array({ step("text.trim", Json::object(), 0, 2) }));
    int calls = 0;
    auto network = [&](Connection const&, fs::path const&, std::string_view, Json const&,
                       TemplateVariables const&) -> ErrorOr<std::string> {
        ++calls;
        return std::unexpected(Error::remote(fmt::format("网络断了 {}", calls)));
    };
    auto started = start_workflow_run(connection, id, "manual", context(network));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->second.kind, DriveOutcome::Kind::Failed);
    EXPECT_EQ(started->second.error, "网络断了 3");
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(g_pauses.size(), 2u);
    EXPECT_LE(g_pauses[0], 500u);
    EXPECT_LE(g_pauses[1], 1000u);
    auto shown = get(started->first);
    EXPECT_EQ(shown["status"], "failed");
    EXPECT_EQ(shown["error"], "网络断了 3");
    EXPECT_EQ(shown["steps"][0]["attempts"], 3);
    EXPECT_EQ(shown["steps"][0]["output"], nullptr);

    // Refused input: one try, whatever the budget.
    auto const refused_id = save(Json::array({ step("llm.translate", Json::object(), 1, 5) }));
    auto refused = run(refused_id);
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_EQ(refused["error"], "这一步缺少参数 `to`（需要字符串）。");
    EXPECT_EQ(get(refused["runId"].get<std::int64_t>())["steps"][0]["attempts"], 1);

    // A frozen budget outside 0..5 (no check in the run table) is clamped.
    for (auto [budget, tries] : { std::pair { 9, 6 }, std::pair { -1, 1 } }) {
        auto const gated = save(Json::array({ step("text.trim", Json::object(), 4) }));
        auto const run_id = run(gated)["runId"].get<std::int64_t>();
        ASSERT_TRUE(
            connection.execute("UPDATE workflow_run_step SET max_retries = ?2 WHERE run_id = ?1", run_id, budget));
        ASSERT_TRUE(approve_run_step(connection, run_id, 0, "user"));
        calls = 0;
        auto outcome = engine::drive(connection, run_id, context(network));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(calls, tries);
    }

    RetryPolicy const policy { 500, 8000, true };
    EXPECT_EQ(retry_wait_ms(policy, 1, 0.999), 500u);
    EXPECT_EQ(retry_wait_ms(policy, 5, 1.0), 8000u);
    EXPECT_EQ(retry_wait_ms(policy, 70, 0.5), 4000u);
    EXPECT_EQ(retry_wait_ms({ 3, 8000, false }, 1, 0.5), 2u); // halves round away from zero
    for (int i = 0; i < 100; ++i) {
        auto const u = jitter_fraction();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

TEST_F(RunEngine, OutputsFlowToChildrenAndAreCutWhereShown)
{
    std::string const long_text(4001, 'x');
    auto const id
        = save(Json::array({ step("template.render", { { "template", long_text } }),
                   step("text.cut", { { "max", 5000 } }), step("text.split", { { "sep", "x" }, { "index", 4002 } }),
                   step("template.render", { { "template", "根{{prev}}" } }), step("text.cut") }),
            edges({ { 0, 1 }, { 0, 2 } }));
    // The last step fails, so the run may be driven again and keeps its outputs whole.
    auto answered = run(id);
    ASSERT_EQ(answered["status"], "failed");
    EXPECT_EQ(answered["awaitingPosition"], 4);
    auto shown = get(answered["runId"].get<std::int64_t>());
    EXPECT_EQ(shown["steps"][0]["output"], std::string(4000, 'x') + "…");
    EXPECT_EQ(shown["steps"][1]["output"], std::string(4000, 'x') + "…");
    EXPECT_EQ(shown["steps"][3]["output"], "根");
    EXPECT_EQ(shown["steps"][3]["parent"], nullptr);
    EXPECT_EQ(shown["steps"][2]["parent"], 0);
    // The next step of the same drive received all 4001 characters: the 4002nd piece between the "x" exists.
    EXPECT_EQ(shown["steps"][2]["status"], "succeeded");
    EXPECT_EQ(shown["steps"][2]["output"], "");
}

TEST_F(RunEngine, AnApprovedWriteGetsTheWholeText)
{
    std::string const text(10'000, 'y');
    auto const id = save(Json::array({ step("template.render", { { "template", text } }),
                             step("file.write", { { "path", "out/whole.txt" }, { "content", "{{prev}}" } }, 4) }),
        edges({ { 0, 1 } }));
    auto const run_id = run(id)["runId"].get<std::int64_t>();
    EXPECT_EQ(get(run_id)["steps"][0]["output"], std::string(4000, 'y') + "…");
    EXPECT_EQ(approve(run_id, 1), reply(run_id, "succeeded"));
    EXPECT_EQ(read_text(g_folder / "out" / "whole.txt"), text);
    EXPECT_EQ(get(run_id)["steps"][1]["output"], (g_folder / "out" / "whole.txt").string());
    // A run that succeeded is never driven again: its stored outputs are cut to what the answers show.
    EXPECT_EQ(scalar("SELECT length(output) FROM workflow_run_step WHERE position = 0"), 4001);
}

// A drive lets go of an output once its last reader has run; a reader that waits keeps it whole for the next drive.
TEST_F(RunEngine, AnOutputReadAgainAfterAWaitStaysWhole)
{
    std::string const text(10'000, 'z');
    auto const id = save(Json::array({ step("template.render", { { "template", text } }),
                             step("template.render", { { "template", "{{prev}}" } }),
                             step("template.render", { { "template", "{{prev}}" } }),
                             step("file.write", { { "path", "out/first.txt" }, { "content", "{{prev}}" } }, 4),
                             step("file.write", { { "path", "out/second.txt" }, { "content", "{{prev}}" } }, 4) }),
        edges({ { 0, 1 }, { 1, 2 }, { 0, 3 }, { 2, 4 } }));
    auto const run_id = run(id)["runId"].get<std::int64_t>();
    EXPECT_EQ(approve(run_id, 3), reply(run_id, "awaiting_approval", 4));
    EXPECT_EQ(approve(run_id, 4), reply(run_id, "succeeded"));
    EXPECT_EQ(read_text(g_folder / "out" / "first.txt"), text);
    EXPECT_EQ(read_text(g_folder / "out" / "second.txt"), text);
}

// A chain of large outputs: while a step runs, only its own input is stored whole; each output is cut once its
// reader succeeded, so a live run's storage stays at about one output whatever the chain's length.
TEST_F(RunEngine, ALiveRunKeepsWholeOnlyTheOutputsStillToBeRead)
{
    std::string const text(100'000, 'q');
    Json steps = Json::array({ step("template.render", { { "template", text } }) });
    std::vector<std::pair<int, int>> links;
    for (int index = 1; index < 12; ++index) {
        steps.push_back(step("text.replace", { { "find", "q" }, { "replace", index % 2 ? "r" : "q" } }));
        links.push_back({ index - 1, index });
    }
    auto const id = save(steps, edges(links));
    std::int64_t most_whole = 0;
    auto counting = [&](Connection const& c, fs::path const& f, std::string_view kind, Json const& config,
                        TemplateVariables const& variables) -> ErrorOr<std::string> {
        auto whole = TRY(c.query_row("SELECT COUNT(*) FROM workflow_run_step WHERE length(output) > 4001",
            [](Statement& row) { return row.column_int64(0); }));
        most_whole = std::max(most_whole, whole);
        return execute_workflow_step(c, f, kind, config, variables);
    };
    auto connection = raw();
    auto started = start_workflow_run(connection, id, "manual", context(counting));
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->second.kind, DriveOutcome::Kind::Succeeded) << started->second.error;
    EXPECT_EQ(most_whole, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workflow_run_step WHERE length(output) > 4001"), 0);
    EXPECT_EQ(scalar("SELECT length(output) FROM workflow_run_step WHERE position = 11"), 4001);
}

// A process killed inside a step leaves its run "running" with the earlier outputs stored; the next start reports
// the run as failed at that step, and driving it again hands the next step the whole text.
TEST_F(RunEngine, ARunWhoseProcessWasKilledIsReportedAndContinuesWhole)
{
    std::string const text(10'000, 'w');
    auto const id = save(Json::array({ step("template.render", { { "template", text } }),
                             step("file.write", { { "path", "out/whole.txt" }, { "content", "{{prev}}" } }, 2) }),
        edges({ { 0, 1 } }));
    auto const database = handle->path();
    pid_t const child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto connection = open_db_path(database, OPEN_READ_WRITE, false);
        if (!connection)
            _exit(2);
        auto killed_in_write = [](Connection const& c, fs::path const& f, std::string_view kind, Json const& config,
                                   TemplateVariables const& variables) -> ErrorOr<std::string> {
            if (kind == "file.write")
                ::kill(::getpid(), SIGKILL);
            return execute_workflow_step(c, f, kind, config, variables);
        };
        (void)start_workflow_run(*connection, id, "manual", context(killed_in_write));
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    auto const run_id = scalar("SELECT MAX(id) FROM workflow_run");
    EXPECT_EQ(get(run_id)["status"], "running");

    // The start of the next process: its scheduler's first pass.
    auto connection = raw();
    g_now = NOW + 60'000;
    workflow_scheduler_pass(connection, g_now, true, context());
    auto recent = call("flow_recent");
    EXPECT_EQ(recent["last"]["id"], run_id);
    EXPECT_EQ(recent["last"]["status"], "failed");
    EXPECT_EQ(recent["last"]["error"], ABANDONED_STEP_ERROR);
    EXPECT_EQ(recent["last"]["finishedAt"], NOW + 60'000);
    auto shown = get(run_id);
    EXPECT_EQ(shown["steps"][0]["status"], "succeeded");
    EXPECT_EQ(shown["steps"][1]["status"], "failed");
    EXPECT_EQ(shown["steps"][1]["error"], ABANDONED_STEP_ERROR);
    EXPECT_EQ(shown["steps"][1]["input"], "file.write · 标签");
    // Reported once: the next pass finds nothing left running.
    auto again = fail_abandoned_runs(connection, g_now);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    EXPECT_EQ(approve(run_id, 1), reply(run_id, "succeeded"));
    EXPECT_EQ(read_text(g_folder / "out" / "whole.txt"), text);
    EXPECT_EQ(get(run_id)["steps"][1]["attempts"], 2);
}

// A run this process is driving is never taken for an abandoned one; a drive a database failure cut short is.
TEST_F(RunEngine, OnlyRunsNoDriveCarriesAreAbandoned)
{
    auto const id = save(
        Json::array({ step("template.render", { { "template", "A" } }), step("text.trim") }), edges({ { 0, 1 } }));
    std::vector<AbandonedRun> seen_during_drive { { -1, -1, -1 } };
    auto looking = [&](Connection const& c, fs::path const& f, std::string_view kind, Json const& config,
                       TemplateVariables const& variables) -> ErrorOr<std::string> {
        if (kind == "text.trim") {
            auto other = open_db(*handle, OPEN_READ_WRITE, true);
            if (!other)
                return std::unexpected(other.error());
            seen_during_drive = TRY(fail_abandoned_runs(*other, g_now));
        }
        return execute_workflow_step(c, f, kind, config, variables);
    };
    auto connection = raw();
    auto started = start_workflow_run(connection, id, "manual", context(looking));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->second.kind, DriveOutcome::Kind::Succeeded) << started->second.error;
    EXPECT_TRUE(seen_during_drive.empty());

    // The finishing write of the second step fails: the drive ends with the error and the run says "running".
    ASSERT_TRUE(connection.execute_batch("CREATE TRIGGER refuse_finish BEFORE UPDATE OF output ON workflow_run_step "
                                         "WHEN NEW.position = 1 BEGIN SELECT RAISE(ABORT, 'disk gone'); END;"));
    auto const cut_short = start_workflow_run(connection, id, "manual", context());
    ASSERT_FALSE(cut_short);
    auto const run_id = scalar("SELECT MAX(id) FROM workflow_run");
    EXPECT_EQ(get(run_id)["status"], "running");
    ASSERT_TRUE(connection.execute_batch("DROP TRIGGER refuse_finish;"));
    auto abandoned = fail_abandoned_runs(connection, g_now);
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(*abandoned, (std::vector<AbandonedRun> { { run_id, id, 1 } }));
    EXPECT_EQ(get(run_id)["status"], "failed");
}

TEST_F(RunEngine, ARunDrivenInOneGoStoresEachOutputCutExactlyOnce)
{
    std::string const long_text = [] {
        std::string text;
        for (int i = 0; i < 10'000; ++i)
            text += "字";
        return text;
    }();
    std::string const own_cut = std::string(4000, 'a') + "…";
    auto const id = save(
        Json::array({ step("template.render", { { "template", long_text } }),
            step("template.render", { { "template", "{{prev}}" } }),
            step("template.render", { { "template", own_cut } }), step("template.render", { { "template", "短" } }),
            step("text.split", { { "sep", "字" }, { "index", 10'000 } }) }),
        edges({ { 0, 1 }, { 1, 4 } }));
    auto answered = run(id);
    ASSERT_EQ(answered["status"], "succeeded");
    auto connection = raw();
    auto stored = [&](int position) {
        return *connection.query_row(
            "SELECT output FROM workflow_run_step WHERE run_id = ?1 AND position = ?2",
            [](Statement& row) { return row.column_text(0); }, answered["runId"].get<std::int64_t>(), position);
    };
    std::string cut_long;
    for (int i = 0; i < 4000; ++i)
        cut_long += "字";
    cut_long += "…";
    EXPECT_EQ(stored(0), cut_long);
    EXPECT_EQ(stored(1), cut_long);
    EXPECT_EQ(stored(2), own_cut);
    EXPECT_EQ(stored(3), "短");
    // The chain carried the whole text: its 10,001st piece exists.
    EXPECT_EQ(stored(4), "");
    EXPECT_EQ(get(answered["runId"].get<std::int64_t>())["status"], "succeeded");
}

TEST_F(RunEngine, AFailingBranchStopsTheRun)
{
    auto connection = raw();
    auto const id
        = save(Json::array({ step("template.render", { { "template", "A" } }), step("text.trim"), step("text.trim") }),
            edges({ { 0, 1 }, { 0, 2 } }));
    auto executor = [](Connection const& c, fs::path const& f, std::string_view kind, Json const& config,
                        TemplateVariables const& variables) -> ErrorOr<std::string> {
        if (kind == "text.trim")
            return std::unexpected(Error::invalid("B 不行：" + variables.at("prev")));
        return execute_workflow_step(c, f, kind, config, variables);
    };
    auto started = start_workflow_run(connection, id, "manual", context(executor));
    ASSERT_TRUE(started);
    RunStatusReply const expected { started->first, "failed", 1, "B 不行：A" };
    EXPECT_EQ(run_status_of(started->first, started->second), expected);
    auto shown = get(started->first);
    EXPECT_EQ(shown["steps"][2]["status"], "pending");
    EXPECT_EQ(shown["steps"][1]["error"], "B 不行：A");

    // A failed run is driven again from its failed step, attempts counting on.
    auto again = engine::drive(connection, started->first, context());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, DriveOutcome::Kind::Succeeded);
    EXPECT_EQ(get(started->first)["steps"][1]["attempts"], 2);
}

TEST_F(RunEngine, ARunLeftRunningAndApprovalsAhead)
{
    auto connection = raw();
    auto const id = save(Json::array({ step("text.trim") }));
    auto const run_id = run(id)["runId"].get<std::int64_t>();
    ASSERT_TRUE(
        connection.execute("UPDATE workflow_run SET status = 'running', finished_at = NULL WHERE id = ?1", run_id));
    g_now = NOW + 5;
    EXPECT_EQ(approve(run_id, 0), reply(run_id, "succeeded"));
    EXPECT_EQ(get(run_id)["finishedAt"], NOW + 5);
    EXPECT_EQ(get(run_id)["steps"][0]["attempts"], 1);

    auto const gated
        = save(Json::array({ step("text.trim", Json::object(), 4), step("text.trim", Json::object(), 4) }));
    auto const second = run(gated)["runId"].get<std::int64_t>();
    EXPECT_EQ(approve(second, 1), reply(second, "awaiting_approval", 0));
    EXPECT_EQ(approve(second, 0), reply(second, "succeeded"));
}

TEST_F(RunEngine, HalfWrittenRunsAreNeverLeft)
{
    auto const id = save(Json::array({ step("text.trim"), step("text.trim") }));
    ASSERT_TRUE(raw().execute_batch("CREATE TRIGGER refuse_second BEFORE INSERT ON workflow_run_step "
                                    "WHEN NEW.position = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    EXPECT_NE(refusal("flow_run", { { "id", id } }).find("refused"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow_run"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM workflow_run_step"), 0);
}

TEST_F(RunEngine, TwoApprovalsAtOnceAppendOnce)
{
    auto const id = save(Json::array({ step("file.append", { { "path", "log.txt" }, { "content", "行\n" } }, 4) }));
    auto const run_id = run(id)["runId"].get<std::int64_t>();
    auto slow = [](Connection const& c, fs::path const& f, std::string_view kind, Json const& config,
                    TemplateVariables const& variables) -> ErrorOr<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return execute_workflow_step(c, f, kind, config, variables);
    };
    std::vector<std::thread> threads;
    std::atomic<int> succeeded { 0 };
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            auto connection = open_db(*handle, OPEN_READ_WRITE, true);
            ASSERT_TRUE(connection);
            ASSERT_TRUE(approve_run_step(*connection, run_id, 0, "user"));
            auto outcome = engine::drive(*connection, run_id, context(slow));
            if (outcome && outcome->kind == DriveOutcome::Kind::Succeeded)
                ++succeeded;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, 2);
    EXPECT_EQ(read_text(g_folder / "log.txt"), "行\n");
}

TEST_F(RunEngine, ListingRunsThroughTheBridge)
{
    EXPECT_EQ(call("flow_runs"), Json::array());
    EXPECT_EQ(call("flow_recent"), Json({ { "awaiting", 0 }, { "last", nullptr } }));

    auto const id = save(Json::array({ step("text.trim") }));
    auto connection = raw();
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(connection.execute("INSERT INTO workflow_run (workflow_id, trigger, status, started_at) VALUES "
                                       "(?1, 'cron', 'succeeded', ?2)",
            id, NOW - 1000 + (i / 2)));
    struct Case {
        Json arguments;
        std::size_t rows;
    };
    Case const cases[] = {
        { Json::object(), 20 },
        { { { "limit", nullptr } }, 20 },
        { { { "limit", 0 } }, 1 },
        { { { "limit", -5 } }, 1 },
        { { { "limit", 1000 } }, 100 },
        { { { "limit", 7 } }, 7 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call("flow_runs", c.arguments).size(), c.rows) << c.arguments.dump();
    EXPECT_FALSE(refusal("flow_runs", { { "limit", 2.5 } }).empty());
    EXPECT_FALSE(refusal("flow_runs", { { "limit", "10" } }).empty());

    auto rows = call("flow_runs", { { "limit", 2 } });
    // Equal start times: the higher id first.
    EXPECT_EQ(rows[0]["startedAt"], rows[1]["startedAt"]);
    EXPECT_GT(rows[0]["id"].get<std::int64_t>(), rows[1]["id"].get<std::int64_t>());
    EXPECT_EQ(keys_of(rows[0]),
        (std::vector<std::string> {
            "id", "workflowId", "workflowName", "trigger", "status", "startedAt", "finishedAt", "error" }));

    auto const gated = save(Json::array({ step("text.trim", Json::object(), 4) }));
    auto const waiting = run(gated)["runId"].get<std::int64_t>();
    EXPECT_EQ(keys_of(get(waiting)).back(), "steps");
    call("flow_delete", { { "id", gated } });
    auto recent = call("flow_recent");
    EXPECT_EQ(recent["awaiting"], 1);
    EXPECT_EQ(recent["last"]["id"], waiting);
    EXPECT_EQ(recent["last"]["workflowName"], "流程");
    EXPECT_EQ(refusal("flow_approve", { { "runId", waiting }, { "position", 0 } }), "这个工作流不存在或已被删除。");
    EXPECT_EQ(get(waiting)["status"], "awaiting_approval");
    EXPECT_EQ(get(waiting)["steps"][0]["status"], "pending");

    EXPECT_EQ(refusal("flow_run", { { "id", gated } }), "这个工作流不存在或已被删除。");
    EXPECT_EQ(refusal("flow_run", { { "id", 4242 } }), "这个工作流不存在或已被删除。");
}

TEST(RunRecords, DisplayNamesAndVariables)
{
    EXPECT_EQ(run_step_display_name("text.trim", " \t"), "text.trim");
    EXPECT_EQ(run_step_display_name("text.trim", "  去空白 "), "text.trim · 去空白");
    std::tm local {};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 3;
    EXPECT_EQ(step_template_vars("流程", "上游", local),
        (TemplateVariables { { "date", "2026-01-05" }, { "input", "上游" }, { "prev", "上游" }, { "time", "07:03" },
            { "workflow", "流程" } }));
}
