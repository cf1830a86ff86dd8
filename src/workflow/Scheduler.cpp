#include "workflow/Scheduler.h"

#include "common/StderrLine.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "lib/Panic.h"
#include "storage/Shared.h"
#include "workflow/Cron.h"

#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <span>
#include <system_error>

namespace Quill {

namespace {

std::int64_t floor_seconds(std::int64_t ms)
{
    std::int64_t seconds = ms / 1000;
    if (ms % 1000 < 0)
        --seconds;
    return seconds;
}

// One local minute as the cron sees it; a minute that cannot be represented has minute_of_day -1.
struct CronMinute {
    std::chrono::year_month_day date {};
    int minute_of_day { -1 };
};

// One local minute with its key.
struct LocalMinute {
    std::string key;
    CronMinute cron;
};

std::optional<LocalMinute> local_minute(std::int64_t seconds)
{
    auto local = local_date_from_ms(seconds * 1000);
    if (!local)
        return std::nullopt;
    return LocalMinute { flow_minute_key(*local),
        { std::chrono::year_month_day { std::chrono::year { local->tm_year + 1900 },
              std::chrono::month { static_cast<unsigned>(local->tm_mon + 1) },
              std::chrono::day { static_cast<unsigned>(local->tm_mday) } },
            local->tm_hour * 60 + local->tm_min } };
}

// The minutes before now, stepping back 60 s of absolute time each, formatted in local time once per pass and
// shared by every workflow's walk: a skipped hour never appears and a repeated hour repeats its keys.
class MinutesBefore {
public:
    explicit MinutesBefore(std::int64_t now_seconds)
        : m_now_seconds(now_seconds)
    {
    }

    // The minutes a walk down to `floor` examines, latest first: those before now whose keys are greater than
    // the floor, up to the first that is not (or cannot be represented), at most CATCH_UP_WALK_LIMIT. Most
    // workflows share their floor (the window key), so the scan is made once per floor.
    std::span<CronMinute const> walk(std::string_view floor)
    {
        auto length = m_lengths.find(floor);
        if (length == m_lengths.end()) {
            int count = 0;
            while (count < CATCH_UP_WALK_LIMIT) {
                extend_to(count + 1);
                if (m_cron[count].minute_of_day < 0 || std::string_view(m_keys[count]) <= floor)
                    break;
                ++count;
            }
            length = m_lengths.emplace(std::string(floor), count).first;
        }
        return { m_cron.data(), static_cast<std::size_t>(length->second) };
    }

    std::string const& key(std::size_t index) const { return m_keys[index]; }

private:
    void extend_to(int count)
    {
        while (static_cast<int>(m_cron.size()) < count) {
            auto minute = local_minute(m_now_seconds - 60 * static_cast<std::int64_t>(m_cron.size() + 1))
                              .value_or(LocalMinute {});
            m_keys.push_back(std::move(minute.key));
            m_cron.push_back(minute.cron);
        }
    }

    std::int64_t m_now_seconds;
    // Kept apart, so the matching loop runs over a small, dense array.
    std::vector<CronMinute> m_cron;
    std::vector<std::string> m_keys;
    std::map<std::string, int, std::less<>> m_lengths;
};

struct WorkflowTriggerRow {
    std::int64_t id { 0 };
    std::string cron;
    std::string last_fired_key;
    std::int64_t created_at { 0 };
    std::string trigger_kind;
    std::string launch_mode;
    std::string last_fired_day;
};

DbResult<WorkflowTriggerRow> read_trigger_row(Statement const& row)
{
    WorkflowTriggerRow read;
    read.id = TRY(row.column_int64(0));
    read.cron = TRY(row.column_text(1));
    read.last_fired_key = TRY(row.column_text(2));
    read.created_at = TRY(row.column_int64(3));
    read.trigger_kind = TRY(row.column_text(4));
    read.launch_mode = TRY(row.column_text(5));
    read.last_fired_day = TRY(row.column_text(6));
    return read;
}

std::optional<DueTrigger> due_on_schedule(
    WorkflowTriggerRow const& row, LocalMinute const& now, std::string_view window_key, MinutesBefore& before)
{
    auto const cron_text = trim_white_space(row.cron);
    if (cron_text.empty() || row.last_fired_key == now.key)
        return std::nullopt;
    auto const parsed = parse_cron(cron_text);
    if (!parsed)
        return std::nullopt;
    if (cron_matches(*parsed, now.cron.date, now.cron.minute_of_day))
        return DueTrigger { now.key, "cron", row.id };

    std::string created_key;
    if (auto created = local_date_from_ms(row.created_at))
        created_key = flow_minute_key(*created);
    std::string_view floor = row.last_fired_key;
    if (std::string_view(created_key) > floor)
        floor = created_key;
    if (window_key > floor)
        floor = window_key;
    auto const minutes = before.walk(floor);
    for (std::size_t index = 0; index < minutes.size(); ++index) {
        if (cron_matches(*parsed, minutes[index].date, minutes[index].minute_of_day))
            return DueTrigger { before.key(index), "catchup", row.id };
    }
    return std::nullopt;
}

std::string failure_line(std::int64_t workflow_id, std::int64_t run_id, std::int64_t step, std::string_view error)
{
    return fmt::format("[workflow] 定时触发失败（工作流 {}，run {}，第 {} 步）：{}", workflow_id, run_id, step, error);
}

} // namespace

std::string flow_minute_key(std::tm const& local)
{
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", static_cast<long>(local.tm_year) + 1900, local.tm_mon + 1,
        local.tm_mday, local.tm_hour, local.tm_min);
}

std::string flow_day_key(std::tm const& local)
{
    return fmt::format("{:04}-{:02}-{:02}", static_cast<long>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday);
}

DbResult<bool> claim_fired_key(Connection const& connection, std::int64_t workflow_id, std::string_view minute_key)
{
    // Only forward: a pass claims what it listed before its earlier runs, and another process may have fired a
    // later slot meanwhile. The keys sort as text in time order.
    auto const changed = TRY(connection.execute(
        "UPDATE workflow SET last_fired_key = ?2 WHERE id = ?1 AND last_fired_key < ?2", workflow_id, minute_key));
    return changed == 1;
}

DbResult<bool> claim_fired_day(Connection const& connection, std::int64_t workflow_id, std::string_view day_key)
{
    auto const changed = TRY(connection.execute(
        "UPDATE workflow SET last_fired_day = ?2 WHERE id = ?1 AND last_fired_day <> ?2", workflow_id, day_key));
    return changed == 1;
}

DbResult<std::vector<DueTrigger>> due_workflow_triggers(
    Connection const& connection, std::int64_t now_ms, bool first_pass)
{
    // glibc reads TZ once and keeps the zone it found; a zone changed while the application runs is seen here.
    tzset();
    auto const now_seconds = floor_seconds(now_ms);
    auto const now = local_minute(now_seconds);
    auto const window = local_minute(now_seconds - CATCH_UP_WINDOW_SECONDS);
    if (!now)
        return std::unexpected(Error::message("本机时间换算不成本地时间。"));
    auto const today = flow_day_key(*local_date_from_ms(now_seconds * 1000));
    std::string const window_key = window ? window->key : std::string();
    MinutesBefore before(now_seconds);

    std::vector<DueTrigger> due;
    auto statement = TRY(connection.prepare("SELECT id, cron, last_fired_key, created_at, trigger_kind, launch_mode, "
                                            "last_fired_day FROM workflow WHERE deleted_at IS NULL AND enabled = 1"));
    while (TRY(statement.step())) {
        auto const row = TRY(read_trigger_row(statement));
        if (row.trigger_kind == "date_change") {
            if (row.last_fired_day != today)
                due.push_back({ today, "date_change", row.id });
        } else if (row.trigger_kind == "launch") {
            if (!first_pass)
                continue;
            if (row.launch_mode == "every_launch")
                due.push_back({ now->key, "launch", row.id });
            else if (row.last_fired_day != today)
                due.push_back({ today, "launch", row.id });
        } else if (row.trigger_kind == "schedule") {
            // Only a schedule fires on its cron: a "manual" workflow that kept a cron text never runs by itself.
            if (auto found = due_on_schedule(row, *now, window_key, before))
                due.push_back(std::move(*found));
        }
    }
    return due;
}

void workflow_scheduler_pass(Connection const& connection, std::int64_t now_ms, bool first_pass,
    RunContext const& context, std::function<bool()> const& stop_requested)
{
    std::vector<std::string> failures;
    auto handled = [&]() -> DbResult<void> {
        for (auto const& abandoned : TRY(fail_abandoned_runs(connection, now_ms)))
            failures.push_back(fmt::format("[workflow] 工作流 {} 的 run {} 停在第 {} 步，已记为失败：{}",
                abandoned.workflow_id, abandoned.run_id, abandoned.position + 1, ABANDONED_STEP_ERROR));
        auto const due = TRY(due_workflow_triggers(connection, now_ms, first_pass));
        for (auto const& trigger : due) {
            // At exit the occurrences not yet claimed stay for the next start.
            if (stop_requested && stop_requested())
                break;
            bool const by_minute = trigger.trigger == "cron" || trigger.trigger == "catchup"
                || (trigger.trigger == "launch" && trigger.key.size() == 16);
            bool const claimed = by_minute ? TRY(claim_fired_key(connection, trigger.workflow_id, trigger.key))
                                           : TRY(claim_fired_day(connection, trigger.workflow_id, trigger.key));
            if (!claimed)
                continue;
            auto const started = start_workflow_run(connection, trigger.workflow_id, trigger.trigger, context);
            if (!started) {
                failures.push_back(failure_line(trigger.workflow_id, -1, 0, started.error().to_string()));
                continue;
            }
            auto const& [run_id, outcome] = *started;
            if (outcome.kind == DriveOutcome::Kind::Failed)
                failures.push_back(failure_line(trigger.workflow_id, run_id, outcome.position + 1, outcome.error));
        }
        return {};
    }();
    // Runs that failed before a later database failure still get their lines.
    for (auto const& line : failures)
        write_stderr_line(line);
    if (!handled)
        write_stderr_line(fmt::format("[workflow] 调度一轮失败：{}", handled.error().to_string()));
}

void workflow_scheduler_round(DbHandle const& handle, std::int64_t now_ms, bool first_pass, RunContext const& context,
    std::function<bool()> const& stop_requested)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection) {
        write_stderr_line(fmt::format("[workflow] 打不开数据库，跳过这一轮：{}", connection.error().to_string()));
        return;
    }
    workflow_scheduler_pass(*connection, now_ms, first_pass, context, stop_requested);
}

// What the thread and its owner share; the thread keeps it alive when the owner gives up waiting at exit.
struct WorkflowScheduler::Shared {
    DbHandleRef handle;
    std::filesystem::path workflows_folder;
    SchedulerOptions options;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping { false };
    bool finished { false };
    std::uint64_t passes { 0 };

    // Blocks up to `duration`; false when a stop was asked for.
    bool wait_for(std::chrono::milliseconds duration)
    {
        std::unique_lock guard(lock);
        return !wake.wait_for(guard, duration, [&] { return stopping; });
    }
    bool stop_requested()
    {
        std::lock_guard guard(lock);
        return stopping;
    }

    void loop()
    {
        auto clock = options.clock ? options.clock : std::function<std::int64_t()>(now_ms);
        RunContext const context { .workflows_folder = workflows_folder,
            .policy = { .base_ms = 500, .cap_ms = 8000, .jitter = true },
            // A stop cuts the wait short; the run then goes on to its end without further waits.
            .pause = [this](std::uint64_t ms) { wait_for(std::chrono::milliseconds(ms)); },
            .clock = clock,
            .executor = options.executor,
            .generate_image = options.generate_image };
        bool first_pass = true;
        for (;;) {
            // A pass that throws is reported as a panic and the next pass still comes.
            run_guarded(
                [&] {
                    workflow_scheduler_round(
                        *handle, clock(), first_pass, context, [this] { return stop_requested(); });
                },
                "workflow-scheduler");
            first_pass = false;
            {
                std::lock_guard guard(lock);
                ++passes;
            }
            wake.notify_all();
            if (!wait_for(options.period))
                break;
        }
        {
            std::lock_guard guard(lock);
            finished = true;
        }
        wake.notify_all();
    }
};

Result<std::unique_ptr<WorkflowScheduler>> WorkflowScheduler::start(
    DbHandleRef handle, std::filesystem::path workflows_folder, SchedulerOptions options)
{
    auto shared = std::make_shared<Shared>();
    shared->handle = std::move(handle);
    shared->workflows_folder = std::move(workflows_folder);
    shared->options = std::move(options);
    std::unique_ptr<WorkflowScheduler> scheduler(new WorkflowScheduler(shared));
    try {
        scheduler->m_thread = std::thread([shared] {
            pthread_setname_np(pthread_self(), "workflow-sched");
            shared->loop();
        });
    } catch (std::system_error const& error) {
        return fail(error.what());
    }
    return scheduler;
}

WorkflowScheduler::WorkflowScheduler(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
}

WorkflowScheduler::~WorkflowScheduler()
{
    stop();
}

void WorkflowScheduler::stop(std::chrono::milliseconds patience)
{
    if (!m_thread.joinable())
        return;
    bool finished = false;
    {
        std::unique_lock guard(m_shared->lock);
        m_shared->stopping = true;
        m_shared->wake.notify_all();
        finished = m_shared->wake.wait_for(guard, patience, [&] { return m_shared->finished; });
    }
    // A run still waiting for a model or a server does not hold up the exit: the thread keeps its own share of
    // the state and ends with the process.
    if (finished)
        m_thread.join();
    else
        m_thread.detach();
}

std::uint64_t WorkflowScheduler::passes() const
{
    std::lock_guard guard(m_shared->lock);
    return m_shared->passes;
}

} // namespace Quill
