#pragma once

#include "storage/Database.h"
#include "sync/SyncRows.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quill {

// A statement prepared once per merge and reset after each use, so that it holds no lock between records.
class SyncStatement {
public:
    static DbResult<SyncStatement> prepare(Connection const& connection, std::string_view sql);

    // Runs to completion; answers the rows changed.
    template<typename... Args>
    DbResult<int> run(Args const&... args)
    {
        auto result = run_bound(m_statement.bind_all(args...));
        (void)m_statement.reset();
        return result;
    }

    // The first row read by `mapper`, none without a row.
    template<typename Mapper, typename... Args>
    auto row(Mapper&& mapper, Args const&... args)
        -> DbResult<std::optional<typename std::invoke_result_t<Mapper, Statement&>::value_type>>
    {
        using Value = typename std::invoke_result_t<Mapper, Statement&>::value_type;
        auto result = [&]() -> DbResult<std::optional<Value>> {
            TRY(m_statement.bind_all(args...));
            if (!TRY(m_statement.step()))
                return std::optional<Value>();
            return std::optional<Value>(TRY(mapper(m_statement)));
        }();
        (void)m_statement.reset();
        return result;
    }

    Statement& statement() { return m_statement; }

private:
    explicit SyncStatement(Statement statement)
        : m_statement(std::move(statement))
    {
    }
    DbResult<int> run_bound(DbResult<void> bound);

    Statement m_statement;
};

// One merge of a pulled document at a time per database file. The pull loop, the push loop, the manual sync and
// the unlock each merge on their own connection; a merge finds a record missing and then creates it, so two at once
// would both create it. Every merge into a scope's database holds this lock for its whole length.
std::unique_lock<std::mutex> sync_merge_lock(Connection const& connection);

// The sync-log line of one pulled record a table or a store refused.
std::string sync_refused_record_line(std::string_view section, std::string_view id, Error const& error);

// True for the errors that one record's values cause: a CHECK, UNIQUE, NOT NULL, primary key or foreign key
// constraint of its table.
bool is_record_refusal(DbError const& error);

// Test seam: the clock of the merges' batch times (none: the steady clock).
void set_sync_merge_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// One merge call: the short transactions, each pulled record's savepoint and the report of refused records.
class SyncMerge {
public:
    SyncMerge(Connection const& connection, SyncLogSink const& log)
        : m_connection(&connection)
        , m_log(&log)
    {
    }
    SyncMerge(SyncMerge const&) = delete;
    SyncMerge& operator=(SyncMerge const&) = delete;
    // Commits what is still open (the error path has already done so).
    ~SyncMerge();

    // Prepares the transaction statements; a merge that runs inside the caller's transaction only nests.
    DbResult<void> start();

    Connection const& connection() const { return *m_connection; }

    // Applies one pulled record: `body` looks rows up and writes through `write`. A record refused by a constraint
    // is undone whole, reported and counts 0; another error is returned after committing what came before.
    template<typename Body>
    DbResult<std::int64_t> apply(std::string_view section, std::string_view id, Body&& body)
    {
        return apply(section, id, 0, std::forward<Body>(body));
    }
    // The same for a record of about `bytes` bytes of text: a batch never gathers more than SYNC_MERGE_BATCH_BYTES,
    // so a large record goes in a transaction of its own and the write lock is never held for a batch of them.
    template<typename Body>
    DbResult<std::int64_t> apply(std::string_view section, std::string_view id, std::size_t bytes, Body&& body)
    {
        TRY(before_record(bytes));
        auto result = body();
        return after_record(section, id, result, bytes);
    }

    // A write of the current record. One statement that a constraint refuses is undone by SQLite itself (its
    // conflict rule aborts the statement, not the transaction), so a record of one write needs nothing more.
    template<typename... Args>
    DbResult<int> write(SyncStatement& statement, Args const&... args)
    {
        return statement.run(args...);
    }

    // Before a record's writes when it makes more than one: they then succeed or are undone together. Each savepoint
    // also makes the full-text indexes flush their pending rows, which is why a record of one write goes without.
    DbResult<void> several_writes();

    // Commits the last transaction and reports the number of refused records beyond the limit.
    DbResult<void> finish();

    // The project map of this merge, built after the projects.
    std::unordered_map<std::string, std::int64_t> project_ids;

private:
    DbResult<void> before_record(std::size_t bytes);
    DbResult<std::int64_t> after_record(
        std::string_view section, std::string_view id, DbResult<std::int64_t>& result, std::size_t bytes);
    DbResult<void> commit();

    Connection const* m_connection;
    SyncLogSink const* m_log;
    bool m_owns_transactions { true };
    // BEGIN IMMEDIATE, COMMIT, SAVEPOINT, RELEASE, ROLLBACK TO.
    std::vector<SyncStatement> m_control;
    bool m_in_transaction { false };
    bool m_in_savepoint { false };
    int m_batch_records { 0 };
    std::size_t m_batch_bytes { 0 };
    std::chrono::steady_clock::time_point m_batch_started;
    int m_refused { 0 };
};

// The family merges, in the order sync_merge_db_rows runs them.
DbResult<std::int64_t> sync_merge_workbench(SyncMerge& merge, Payload const& pulled);
DbResult<std::int64_t> sync_merge_settings(SyncMerge& merge, std::vector<SyncRecord> const& settings);
DbResult<std::int64_t> sync_merge_ledgers(SyncMerge& merge, Payload const& pulled);
DbResult<std::int64_t> sync_merge_reading_rows(SyncMerge& merge, Payload const& pulled);
DbResult<std::int64_t> sync_merge_learning(SyncMerge& merge, Payload const& pulled);
DbResult<std::int64_t> sync_merge_digest(SyncMerge& merge, SyncRecord const& digest);

// The lookup of a learning row's id by its uid.
std::string_view sync_uid_lookup_sql(SyncLearnTable table);

// One record from the current row, whose columns follow the shape's fields: a text field must hold text, an integer
// an integer, an optional integer or deletion time an integer or NULL, a number a real or an integer. With
// `project_uids`, the column of a `project_uid` field is a project id (or NULL) turned into its uid, empty when
// unknown.
DbResult<SyncRecord> sync_read_row(
    Statement& row, SyncRecordShape const& shape, SyncProjectUids const* project_uids = nullptr);

// Every row of `sql` as a record of the shape.
DbResult<std::vector<SyncRecord>> sync_read_rows(Connection const& connection, std::string_view sql,
    SyncRecordShape const& shape, SyncProjectUids const* project_uids = nullptr);

// The rule of the workbench and ledger rows: a pulled row replaces the local one when it is newer, or as new and of
// a later revision.
inline bool sync_pulled_wins(SyncRecord const& pulled, std::int64_t local_updated_at, std::int64_t local_rev)
{
    auto updated_at = pulled.integer("updated_at");
    return updated_at > local_updated_at || (updated_at == local_updated_at && pulled.integer("rev") > local_rev);
}

// A digest of a row's content fields, each length-prefixed so that no two field lists run together alike. The
// merges that break a tie compute it over the same fields, in the same order, from the pulled record and from the
// local row.
std::string sync_content_digest(std::initializer_list<std::string_view> fields);

// The rule with a tie-break: when time and revision are equal but the content differs (two devices saving in the
// same millisecond), the content with the greater digest wins on both sides, so the devices converge instead of
// each keeping its own and the cloud flipping with every push. Both digests are computed only on such a tie.
template<typename PulledDigest, typename LocalDigest>
DbResult<bool> sync_pulled_wins_with_tie_break(SyncRecord const& pulled, std::int64_t local_updated_at,
    std::int64_t local_rev, PulledDigest&& pulled_digest, LocalDigest&& local_digest)
{
    auto updated_at = pulled.integer("updated_at");
    if (updated_at != local_updated_at || pulled.integer("rev") != local_rev)
        return sync_pulled_wins(pulled, local_updated_at, local_rev);
    std::string local = TRY(local_digest());
    return local < pulled_digest();
}

// A number as a tie-break digest field: empty for none.
inline std::string sync_digest_number(std::optional<std::int64_t> value)
{
    return value ? std::to_string(*value) : std::string();
}

// The deletion time of a record as the column stores it.
inline std::optional<std::int64_t> sync_deleted_at(SyncRecord const& record)
{
    return record.optional_integer("deleted_at");
}

} // namespace Quill
