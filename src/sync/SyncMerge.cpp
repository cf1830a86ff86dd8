#include "sync/SyncMerge.h"

#include "common/Crypto.h"

#include "common/Unicode.h"

#include <fmt/format.h>
#include <map>
#include <memory>

namespace Quill {

namespace {

enum Control { Begin, Commit, Savepoint, Release, RollbackTo };

constexpr std::string_view CONTROL_SQL[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "SAVEPOINT sync_record",
    "RELEASE sync_record",
    "ROLLBACK TO sync_record",
};

// Long or broken ids are shown shortened and readable; the log is for people.
std::string shown_id(std::string_view id)
{
    return truncate_with_ellipsis(utf8_lossy(id), 64);
}

} // namespace

std::unique_lock<std::mutex> sync_merge_lock(Connection const& connection)
{
    // One mutex per file, kept for the process's life: a process knows a handful of scopes.
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    char const* file = sqlite3_db_filename(connection.raw(), "main");
    std::string key = file ? file : "";
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(registry_lock);
        auto& slot = locks[key];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    return std::unique_lock(*lock);
}

DbResult<SyncStatement> SyncStatement::prepare(Connection const& connection, std::string_view sql)
{
    return SyncStatement(TRY(connection.prepare(sql)));
}

DbResult<int> SyncStatement::run_bound(DbResult<void> bound)
{
    TRY(bound);
    while (TRY(m_statement.step())) { }
    return sqlite3_changes(sqlite3_db_handle(m_statement.raw()));
}

std::string sync_refused_record_line(std::string_view section, std::string_view id, Error const& error)
{
    return fmt::format("合并时跳过一条 {} 记录（{}）：{}", section, shown_id(id), error.to_string());
}

bool is_record_refusal(DbError const& error)
{
    return error.kind() == DbError::Kind::Sqlite && error.code() == SQLITE_CONSTRAINT;
}

SyncMerge::~SyncMerge()
{
    if (m_control.empty())
        return;
    if (m_in_savepoint) {
        (void)m_control[RollbackTo].run();
        (void)m_control[Release].run();
    }
    (void)commit();
}

DbResult<void> SyncMerge::start()
{
    m_owns_transactions = sqlite3_get_autocommit(m_connection->raw()) != 0;
    std::vector<SyncStatement> control;
    for (auto sql : CONTROL_SQL)
        control.push_back(TRY(SyncStatement::prepare(*m_connection, sql)));
    m_control = std::move(control);
    return {};
}

namespace {

std::function<std::chrono::steady_clock::time_point()> s_merge_clock;

std::chrono::steady_clock::time_point merge_now()
{
    return s_merge_clock ? s_merge_clock() : std::chrono::steady_clock::now();
}

} // namespace

void set_sync_merge_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock)
{
    s_merge_clock = std::move(clock);
}

DbResult<void> SyncMerge::before_record(std::size_t bytes)
{
    if (!m_owns_transactions)
        return {};
    // A large record does not join the batch before it: what came first is committed, so the lock is held for the
    // large record alone.
    if (m_in_transaction && m_batch_records > 0 && m_batch_bytes + bytes > SYNC_MERGE_BATCH_BYTES)
        TRY(commit());
    if (m_in_transaction)
        return {};
    TRY(m_control[Begin].run());
    m_in_transaction = true;
    m_batch_records = 0;
    m_batch_bytes = 0;
    m_batch_started = merge_now();
    return {};
}

DbResult<void> SyncMerge::several_writes()
{
    if (m_in_savepoint)
        return {};
    TRY(m_control[Savepoint].run());
    m_in_savepoint = true;
    return {};
}

DbResult<std::int64_t> SyncMerge::after_record(
    std::string_view section, std::string_view id, DbResult<std::int64_t>& result, std::size_t bytes)
{
    bool refused = !result && is_record_refusal(result.error());
    if (!result && !refused) {
        // What the earlier records wrote stays; this record's own writes go.
        if (m_in_savepoint) {
            (void)m_control[RollbackTo].run();
            (void)m_control[Release].run();
            m_in_savepoint = false;
        }
        (void)commit();
        return std::unexpected(result.error());
    }
    if (m_in_savepoint) {
        if (refused)
            TRY(m_control[RollbackTo].run());
        TRY(m_control[Release].run());
        m_in_savepoint = false;
    }
    if (refused) {
        if (++m_refused <= SYNC_MERGE_REPORTED_LIMIT)
            (*m_log)(sync_refused_record_line(section, id, result.error()));
    }
    ++m_batch_records;
    m_batch_bytes += bytes;
    if (m_in_transaction
        && (m_batch_records >= SYNC_MERGE_BATCH_ROWS || m_batch_bytes >= SYNC_MERGE_BATCH_BYTES
            || merge_now() - m_batch_started >= std::chrono::milliseconds(SYNC_MERGE_BATCH_MILLISECONDS)))
        TRY(commit());
    return refused ? 0 : *result;
}

DbResult<void> SyncMerge::commit()
{
    if (!m_owns_transactions || !m_in_transaction)
        return {};
    m_in_transaction = false;
    auto committed = m_control[Commit].run();
    if (!committed) {
        (void)db_rollback(*m_connection);
        return std::unexpected(committed.error());
    }
    return {};
}

DbResult<void> SyncMerge::finish()
{
    TRY(commit());
    if (m_refused > SYNC_MERGE_REPORTED_LIMIT)
        (*m_log)(fmt::format("另有 {} 条被拒的记录未逐条记下", m_refused - SYNC_MERGE_REPORTED_LIMIT));
    return {};
}

DbResult<SyncRecord> sync_read_row(Statement& row, SyncRecordShape const& shape, SyncProjectUids const* project_uids)
{
    SyncRecord record { &shape, {} };
    record.values.reserve(shape.fields.size());
    int column = 0;
    for (auto const& field : shape.fields) {
        if (project_uids && field.key == "project_uid") {
            auto id = TRY(row.column_optional_int64(column++));
            auto found = id ? project_uids->find(*id) : project_uids->end();
            record.values.emplace_back(found == project_uids->end() ? std::string() : found->second);
            continue;
        }
        switch (field.type) {
        case SyncFieldType::Text:
            record.values.emplace_back(TRY(row.column_text(column++)));
            break;
        case SyncFieldType::Integer:
        case SyncFieldType::LenientInteger:
            record.values.emplace_back(TRY(row.column_int64(column++)));
            break;
        case SyncFieldType::OptionalInteger:
        case SyncFieldType::DeletedAt: {
            auto value = TRY(row.column_optional_int64(column++));
            if (value)
                record.values.emplace_back(*value);
            else
                record.values.emplace_back(std::monostate());
            break;
        }
        case SyncFieldType::Number:
            record.values.emplace_back(TRY(row.column_double(column++)));
            break;
        case SyncFieldType::Port:
        case SyncFieldType::LenientBool:
        case SyncFieldType::Chapters:
            return std::unexpected(access_error(fmt::format("No column reader for field {}", field.key)));
        }
    }
    return record;
}

DbResult<std::vector<SyncRecord>> sync_read_rows(Connection const& connection, std::string_view sql,
    SyncRecordShape const& shape, SyncProjectUids const* project_uids)
{
    auto statement = TRY(connection.prepare(sql));
    std::vector<SyncRecord> records;
    while (TRY(statement.step()))
        records.push_back(TRY(sync_read_row(statement, shape, project_uids)));
    return records;
}

DbResult<std::optional<std::int64_t>> sync_query_opt_i64(Statement& statement, std::string_view value)
{
    auto result = [&]() -> DbResult<std::optional<std::int64_t>> {
        int parameters = sqlite3_bind_parameter_count(statement.raw());
        if (parameters != 1)
            return std::unexpected(access_error(fmt::format("Wrong number of parameters: {}, expected 1", parameters)));
        TRY(statement.bind(1, value));
        if (!TRY(statement.step()))
            return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(TRY(statement.column_int64(0)));
    }();
    (void)statement.reset();
    return result;
}

DbResult<std::optional<std::int64_t>> sync_query_opt_i64(
    Connection const& connection, std::string_view sql, std::string_view value)
{
    auto statement = TRY(connection.prepare(sql));
    return sync_query_opt_i64(statement, value);
}

std::string_view sync_uid_lookup_sql(SyncLearnTable table)
{
    switch (table) {
    case SyncLearnTable::Topic:
        return "SELECT id FROM learn_topic WHERE uid = ?1";
    case SyncLearnTable::Material:
        return "SELECT id FROM learn_material WHERE uid = ?1";
    case SyncLearnTable::Note:
        break;
    }
    return "SELECT id FROM learn_note WHERE uid = ?1";
}

DbResult<std::optional<std::int64_t>> sync_lookup_id_by_uid(
    Connection const& connection, SyncLearnTable table, std::string_view uid)
{
    auto trimmed = trim_white_space(uid);
    if (trimmed.empty())
        return std::optional<std::int64_t>();
    return sync_query_opt_i64(connection, sync_uid_lookup_sql(table), trimmed);
}

DbResult<std::int64_t> sync_merge_db_rows(Connection const& connection, Payload const& pulled, SyncLogSink const& log)
{
    SyncMerge merge(connection, log);
    TRY(merge.start());
    std::int64_t written = 0;
    written += TRY(sync_merge_workbench(merge, pulled));
    written += TRY(sync_merge_settings(merge, pulled.settings));
    written += TRY(sync_merge_ledgers(merge, pulled));
    written += TRY(sync_merge_reading_rows(merge, pulled));
    written += TRY(sync_merge_learning(merge, pulled));
    if (pulled.digest)
        written += TRY(sync_merge_digest(merge, *pulled.digest));
    TRY(merge.finish());
    return written;
}

std::string sync_content_digest(std::initializer_list<std::string_view> fields)
{
    std::string joined;
    for (auto field : fields) {
        joined += std::to_string(field.size());
        joined += ':';
        joined += field;
    }
    return sha256_hex(joined);
}

} // namespace Quill
