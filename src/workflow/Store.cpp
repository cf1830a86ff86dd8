#include "workflow/Store.h"

#include "common/Unicode.h"
#include "common/Uuid.h"
#include "workflow/Cron.h"
#include "workflow/SortedJson.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace Quill {

void to_json(Json& json, FlowStepRecord const& step)
{
    json = Json { { "position", step.position }, { "kind", step.kind }, { "label", step.label },
        { "config", step.config }, { "riskLevel", step.risk_level }, { "maxRetries", step.max_retries },
        { "x", step.x }, { "y", step.y } };
}

void to_json(Json& json, FlowEdgeRecord const& edge)
{
    json = Json { { "from", edge.from }, { "to", edge.to } };
}

void to_json(Json& json, WorkflowRecord const& workflow)
{
    json = Json { { "id", workflow.id }, { "uid", workflow.uid }, { "name", workflow.name },
        { "description", workflow.description }, { "cron", workflow.cron }, { "triggerKind", workflow.trigger_kind },
        { "launchMode", workflow.launch_mode }, { "preauthUntil", workflow.preauth_until },
        { "enabled", workflow.enabled }, { "rev", workflow.rev }, { "createdAt", workflow.created_at },
        { "updatedAt", workflow.updated_at }, { "prompt", workflow.prompt }, { "projectId", workflow.project_id },
        { "steps", workflow.steps }, { "edges", workflow.edges } };
}

namespace {

Error workflow_gone()
{
    return Error::message(WORKFLOW_GONE_TEXT);
}

constexpr char const* HEADER_COLUMNS = "id, uid, name, description, cron, preauth_until, enabled, rev, created_at, "
                                       "updated_at, prompt, project_id, trigger_kind, launch_mode";

DbResult<WorkflowRecord> read_header(Statement const& row)
{
    WorkflowRecord workflow;
    workflow.id = TRY(row.column_int64(0));
    workflow.uid = TRY(row.column_text(1));
    workflow.name = TRY(row.column_text(2));
    workflow.description = TRY(row.column_text(3));
    workflow.cron = TRY(row.column_text(4));
    workflow.preauth_until = TRY(row.column_optional_int64(5));
    workflow.enabled = TRY(row.column_int64(6)) != 0;
    workflow.rev = TRY(row.column_int64(7));
    workflow.created_at = TRY(row.column_int64(8));
    workflow.updated_at = TRY(row.column_int64(9));
    workflow.prompt = TRY(row.column_text(10));
    workflow.project_id = TRY(row.column_optional_int64(11));
    workflow.trigger_kind = TRY(row.column_text(12));
    workflow.launch_mode = TRY(row.column_text(13));
    return workflow;
}

// The two child queries, prepared once and run for each workflow of a list.
struct ChildQueries {
    static DbResult<ChildQueries> prepare(Connection const& connection)
    {
        auto step_query = TRY(connection.prepare("SELECT position, kind, label, config, risk_level, max_retries, x, y "
                                                 "FROM workflow_step WHERE workflow_id = ?1 ORDER BY position ASC"));
        auto edge_query = TRY(connection.prepare(
            "SELECT from_position, to_position FROM workflow_edge WHERE workflow_id = ?1 ORDER BY to_position ASC"));
        return ChildQueries { std::move(step_query), std::move(edge_query) };
    }

    DbResult<std::vector<FlowStepRecord>> steps_of(std::int64_t id)
    {
        TRY(steps.reset());
        TRY(steps.bind(1, id));
        std::vector<FlowStepRecord> records;
        while (TRY(steps.step())) {
            FlowStepRecord step;
            step.position = TRY(steps.column_int64(0));
            step.kind = TRY(steps.column_text(1));
            step.label = TRY(steps.column_text(2));
            // A hand-edited database may hold anything here: the whole read fails with the step's number rather
            // than answering a workflow that silently lost a step.
            auto config = parse_json_strict(TRY(steps.column_text(3)), { .refuse_duplicate_keys = false });
            if (!config)
                return std::unexpected(
                    Error::message(fmt::format("第 {} 步的参数不是合法 JSON：{}", step.position + 1, config.error())));
            step.config = std::move(*config);
            sort_flow_json(step.config);
            step.risk_level = TRY(steps.column_int64(4));
            step.max_retries = TRY(steps.column_int64(5));
            step.x = TRY(steps.column_int64(6));
            step.y = TRY(steps.column_int64(7));
            records.push_back(std::move(step));
        }
        return records;
    }

    DbResult<std::vector<FlowEdgeRecord>> edges_of(std::int64_t id)
    {
        TRY(edges.reset());
        TRY(edges.bind(1, id));
        std::vector<FlowEdgeRecord> records;
        while (TRY(edges.step()))
            records.push_back({ TRY(edges.column_int64(0)), TRY(edges.column_int64(1)) });
        return records;
    }

    // Reads the current row of a header query together with its steps and edges. The header statement is still
    // active, so the connection's read snapshot spans all three reads: a save committed by another connection in
    // between cannot pair one revision's header with another's steps.
    DbResult<WorkflowRecord> whole(Statement const& header)
    {
        auto workflow = TRY(read_header(header));
        workflow.steps = TRY(steps_of(workflow.id));
        workflow.edges = TRY(edges_of(workflow.id));
        return workflow;
    }

    Statement steps;
    Statement edges;
};

// One save's writes as a unit: its own IMMEDIATE transaction, or a savepoint when the caller already holds one.
class SaveScope {
public:
    static DbResult<SaveScope> begin(Connection const& connection)
    {
        bool const nested = sqlite3_get_autocommit(connection.raw()) == 0;
        TRY(connection.execute_batch(nested ? "SAVEPOINT save_workflow" : "BEGIN IMMEDIATE"));
        return SaveScope(connection, nested);
    }
    SaveScope(SaveScope&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
        , m_nested(other.m_nested)
    {
    }
    SaveScope& operator=(SaveScope&&) = delete;
    ~SaveScope()
    {
        if (!m_connection)
            return;
        (void)m_connection->execute_batch(m_nested ? "ROLLBACK TO save_workflow; RELEASE save_workflow" : "ROLLBACK");
    }

    DbResult<void> commit()
    {
        auto const* connection = std::exchange(m_connection, nullptr);
        if (!m_nested)
            return db_commit(*connection);
        auto released = connection->execute_batch("RELEASE save_workflow");
        if (!released)
            (void)connection->execute_batch("ROLLBACK TO save_workflow; RELEASE save_workflow");
        return released;
    }

private:
    SaveScope(Connection const& connection, bool nested)
        : m_connection(&connection)
        , m_nested(nested)
    {
    }

    Connection const* m_connection;
    bool m_nested;
};

DbResult<void> check_steps(std::vector<StepInput> const& steps)
{
    for (std::size_t index = 0; index < steps.size(); ++index) {
        auto const number = index + 1;
        auto const& step = steps[index];
        if (trim_white_space(step.kind).empty())
            return std::unexpected(Error::invalid(fmt::format("第 {} 步没有选类型。", number)));
        if (step.risk_level < 0 || step.risk_level > 4)
            return std::unexpected(
                Error::invalid(fmt::format("第 {} 步的风险等级必须在 0–4 之间，收到 {}。", number, step.risk_level)));
        if (step.max_retries < 0 || step.max_retries > 5)
            return std::unexpected(
                Error::invalid(fmt::format("第 {} 步的重试次数必须在 0–5 之间，收到 {}。", number, step.max_retries)));
        if (!step.config.is_object())
            return std::unexpected(Error::invalid(fmt::format("第 {} 步的参数必须是一个 JSON 对象。", number)));
    }
    return {};
}

// The stored window: none when absent or not in the future. Compared by difference, so a value near the 64-bit
// limit cannot overflow `now + 30 days` into the past.
DbResult<std::optional<std::int64_t>> check_preauth(std::optional<std::int64_t> until, std::int64_t now)
{
    if (!until || *until <= now)
        return std::optional<std::int64_t>();
    std::int64_t ahead = 0;
    if (__builtin_sub_overflow(*until, now, &ahead) || ahead > MAX_PREAUTH_MS)
        return std::unexpected(
            Error::invalid("预授权最多 30 天。想做「永远不问」，请改用不设风险等级的方式，而不是把到期时间推远。"));
    return until;
}

DbResult<std::int64_t> write_header(Connection const& connection, SaveInput const& input, std::string_view name,
    std::string_view description, std::string_view cron, FlowTrigger const& trigger,
    std::optional<std::int64_t> preauth_until, std::optional<std::string> const& prompt, std::int64_t now)
{
    if (!input.id) {
        TRY(connection.execute(
            "INSERT INTO workflow (uid, name, description, cron, preauth_until, enabled, last_fired_key, created_at, "
            "updated_at, rev, deleted_at, prompt, trigger_kind, launch_mode) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?7, 1, NULL, ?8, ?9, ?10)",
            "flow:" + uuid_v4(), name, description, cron, preauth_until, input.enabled ? 1 : 0, now,
            prompt.value_or(std::string()), trigger.kind, trigger.launch_mode));
        return connection.last_insert_rowid();
    }
    if (!input.rev)
        return std::unexpected(Error::invalid("更新工作流时必须带上版本号（rev）。"));
    auto const changed = TRY(connection.execute(
        "UPDATE workflow SET name = ?1, description = ?2, cron = ?3, preauth_until = ?4, enabled = ?5, "
        "updated_at = ?6, prompt = COALESCE(?7, prompt), trigger_kind = ?10, launch_mode = ?11, rev = rev + 1 "
        "WHERE id = ?8 AND rev = ?9 AND deleted_at IS NULL",
        name, description, cron, preauth_until, input.enabled ? 1 : 0, now, prompt, *input.id, *input.rev, trigger.kind,
        trigger.launch_mode));
    if (changed == 0) {
        auto const stored = TRY(workflow_current_rev(connection, *input.id));
        if (!stored)
            return std::unexpected(workflow_gone());
        return std::unexpected(
            Error::conflict(fmt::format("这个工作流已经被改过（现在是第 {} 版），刷新后再保存。", *stored)));
    }
    return *input.id;
}

DbResult<void> write_children(Connection const& connection, std::int64_t id, SaveInput const& input)
{
    TRY(connection.execute("DELETE FROM workflow_step WHERE workflow_id = ?1", id));
    TRY(connection.execute("DELETE FROM workflow_edge WHERE workflow_id = ?1", id));
    auto insert_step
        = TRY(connection.prepare("INSERT INTO workflow_step (workflow_id, position, kind, label, config, "
                                 "risk_level, max_retries, x, y) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (std::size_t index = 0; index < input.steps.size(); ++index) {
        auto const& step = input.steps[index];
        TRY(insert_step.reset());
        TRY(insert_step.bind_all(id, static_cast<std::int64_t>(index), trim_white_space(step.kind),
            trim_white_space(step.label), sorted_json_text(step.config), step.risk_level, step.max_retries, step.x,
            step.y));
        while (TRY(insert_step.step())) { }
    }
    auto insert_edge = TRY(
        connection.prepare("INSERT INTO workflow_edge (workflow_id, from_position, to_position) VALUES (?1, ?2, ?3)"));
    for (auto const& edge : input.edges) {
        TRY(insert_edge.reset());
        TRY(insert_edge.bind_all(id, edge.from, edge.to));
        while (TRY(insert_edge.step())) { }
    }
    return {};
}

} // namespace

FlowTrigger parse_trigger_kind(std::string_view trigger_kind, std::string_view launch_mode, std::string_view cron)
{
    FlowTrigger trigger;
    auto const kind = trim_white_space(trigger_kind);
    if (kind.empty())
        trigger.kind = trim_white_space(cron).empty() ? "manual" : "schedule";
    else if (std::find(FLOW_TRIGGER_KINDS.begin(), FLOW_TRIGGER_KINDS.end(), kind) != FLOW_TRIGGER_KINDS.end())
        trigger.kind = kind;
    else
        trigger.kind = "manual";
    auto const mode = trim_white_space(launch_mode);
    trigger.launch_mode = trigger.kind == "launch" && mode == "every_launch" ? "every_launch" : "once_per_day";
    return trigger;
}

std::string flow_trigger_summary(std::string_view trigger_kind, std::string_view launch_mode, std::string_view cron)
{
    auto const trimmed_cron = trim_white_space(cron);
    if (trigger_kind == "schedule" && !trimmed_cron.empty())
        return fmt::format("定时 {}", trimmed_cron);
    if (trigger_kind == "launch")
        return launch_mode == "every_launch" ? "每次打开软件都跑" : "每天第一次打开软件时跑一次";
    if (trigger_kind == "date_change")
        return "日期变了就跑一次（跨过午夜或睡醒后）";
    return "仅手动（不会自己跑）";
}

DbResult<void> check_flow_step_count(std::size_t count)
{
    if (count > MAX_FLOW_STEPS)
        return std::unexpected(Error::invalid(fmt::format("一次运行最多 50 步，现在是 {} 步。", count)));
    return {};
}

DbResult<WorkflowRecord> save_workflow(Connection const& connection, SaveInput const& input, std::int64_t now)
{
    auto const name = trim_white_space(input.name);
    if (name.empty())
        return std::unexpected(Error::invalid("工作流名不能为空。"));
    if (auto const characters = scalar_count(name); characters > MAX_FLOW_NAME_CHARACTERS)
        return std::unexpected(Error::invalid(fmt::format("工作流名最多 80 个字，现在有 {} 个。", characters)));
    TRY(check_flow_step_count(input.steps.size()));
    auto const cron = trim_white_space(input.cron);
    if (!cron.empty()) {
        if (auto parsed = parse_cron(cron); !parsed)
            return std::unexpected(Error::invalid(std::move(parsed).error()));
    }
    TRY(check_steps(input.steps));
    auto const preauth_until = TRY(check_preauth(input.preauth_until, now));

    auto const description = trim_white_space(input.description);
    auto const trigger = parse_trigger_kind(input.trigger_kind, input.launch_mode, cron);
    std::optional<std::string> prompt;
    if (input.prompt)
        prompt = std::string(trim_white_space(*input.prompt));

    // Header, steps and edges change together or not at all: a failure halfway (busy time-out, full disk, a
    // constraint) must not leave the new revision with the steps deleted.
    auto scope = TRY(SaveScope::begin(connection));
    auto const id = TRY(write_header(connection, input, name, description, cron, trigger, preauth_until, prompt, now));
    TRY(write_children(connection, id, input));
    auto saved = TRY(load_workflow(connection, id));
    TRY(scope.commit());
    return saved;
}

DbResult<std::optional<std::int64_t>> workflow_current_rev(Connection const& connection, std::int64_t id)
{
    return connection.query_optional(
        "SELECT rev FROM workflow WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, id);
}

DbResult<WorkflowRecord> load_workflow(Connection const& connection, std::int64_t id)
{
    auto workflow = TRY(load_workflow_header(connection, id));
    auto children = TRY(ChildQueries::prepare(connection));
    workflow.steps = TRY(children.steps_of(id));
    workflow.edges = TRY(children.edges_of(id));
    return workflow;
}

DbResult<WorkflowRecord> load_workflow_header(Connection const& connection, std::int64_t id)
{
    auto header = TRY(connection.prepare(
        fmt::format("SELECT {} FROM workflow WHERE id = ?1 AND deleted_at IS NULL", HEADER_COLUMNS)));
    TRY(header.bind(1, id));
    if (!TRY(header.step()))
        return std::unexpected(workflow_gone());
    return read_header(header);
}

DbResult<std::vector<FlowStepRecord>> load_workflow_steps(Connection const& connection, std::int64_t id)
{
    auto children = TRY(ChildQueries::prepare(connection));
    return children.steps_of(id);
}

DbResult<std::vector<FlowEdgeRecord>> load_workflow_edges(Connection const& connection, std::int64_t id)
{
    auto children = TRY(ChildQueries::prepare(connection));
    return children.edges_of(id);
}

DbResult<std::vector<WorkflowRecord>> list_workflows(Connection const& connection)
{
    auto header = TRY(connection.prepare(fmt::format(
        "SELECT {} FROM workflow WHERE deleted_at IS NULL ORDER BY updated_at DESC, id DESC", HEADER_COLUMNS)));
    auto children = TRY(ChildQueries::prepare(connection));
    std::vector<WorkflowRecord> workflows;
    while (TRY(header.step()))
        workflows.push_back(TRY(children.whole(header)));
    return workflows;
}

DbResult<bool> project_is_live(Connection const& connection, std::int64_t project_id)
{
    auto const found = TRY(connection.query_optional(
        "SELECT 1 FROM project WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, project_id));
    return found.has_value();
}

DbResult<void> set_workflow_project(
    Connection const& connection, std::int64_t workflow_id, std::optional<std::int64_t> project_id, std::int64_t now)
{
    if (project_id && !TRY(project_is_live(connection, *project_id)))
        return std::unexpected(Error::invalid(fmt::format("要挂到的项目已不存在（id={}），刷新后再试。", *project_id)));
    auto const changed = TRY(connection.execute(
        "UPDATE workflow SET project_id = ?2, updated_at = ?3, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL",
        workflow_id, project_id, now));
    if (changed == 0)
        return std::unexpected(workflow_gone());
    return {};
}

DbResult<void> delete_workflow(Connection const& connection, std::int64_t id, std::int64_t now)
{
    auto const changed = TRY(connection.execute(
        "UPDATE workflow SET deleted_at = ?2, updated_at = ?2, rev = rev + 1 WHERE id = ?1 AND deleted_at IS NULL", id,
        now));
    if (changed == 0)
        return std::unexpected(workflow_gone());
    return {};
}

} // namespace Quill
