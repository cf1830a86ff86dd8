/*
 * Reads the asset table for lists and figures, and removes rows whose files have left the disk.
 * The two list queries differ in their WHERE clause but share the sort order, the row cap and the
 * step that turns rows into records. The figures and the purge first read rows into memory, then
 * check each path on disk. Archived rows enter only the lists, and only on request.
 */
#include "assets/Listing.h"

#include <fmt/format.h>
#include <tuple>

namespace Quill {

namespace {

constexpr std::int64_t LIST_LIMIT = 500;

DbResult<std::vector<AssetRecord>> collect_assets(Statement& statement)
{
    std::vector<AssetRecord> records;
    while (TRY(statement.step()))
        records.push_back(TRY(asset_from_row(statement)));
    return asset_mark_missing(std::move(records));
}

// The id settles ties: of two unpinned rows with the same created_at and ids 7 and 9, row 9 comes
// first, so equal dates cannot shuffle which rows fall inside the limit.
constexpr char const* LIST_ORDER = " ORDER BY pinned DESC, created_at DESC, id DESC";

} // namespace

void to_json(Json& json, AssetKindCount const& kind)
{
    json = Json { { "kind", kind.kind }, { "count", kind.count }, { "bytes", kind.bytes } };
}

void to_json(Json& json, AssetStats const& stats)
{
    json = Json { { "total", stats.total }, { "bytes", stats.bytes }, { "copiedBytes", stats.copied_bytes },
        { "missing", stats.missing }, { "missingBytes", stats.missing_bytes },
        { "missingCopiedBytes", stats.missing_copied_bytes }, { "byKind", stats.by_kind } };
}

std::string asset_list_sql(bool by_kind)
{
    // The limit takes the next free number: ?3 after a kind filter, ?2 without one. Callers bind
    // in that order. With ?1 = 1 the archived test lets every row through.
    return fmt::format("SELECT {} FROM asset WHERE (archived = 0 OR ?1 = 1){}{} LIMIT ?{}", ASSET_COLUMNS,
        by_kind ? " AND kind = ?2" : "", LIST_ORDER, by_kind ? 3 : 2);
}

DbResult<std::vector<AssetRecord>> asset_list_query(
    Connection const& connection, std::optional<std::string> const& kind, bool include_archived)
{
    auto statement = TRY(connection.prepare(asset_list_sql(kind.has_value())));
    if (kind)
        TRY(statement.bind_all(include_archived ? 1 : 0, *kind, LIST_LIMIT));
    else
        TRY(statement.bind_all(include_archived ? 1 : 0, LIST_LIMIT));
    return collect_assets(statement);
}

DbResult<std::vector<AssetRecord>> asset_list_in_folder_query(Connection const& connection,
    std::optional<std::int64_t> folder_id, std::optional<std::string> const& kind, bool include_archived)
{
    // In SQL, NULL = NULL is not true, so "no folder" becomes -1 on both sides and compares as a
    // number. This relies on no folder having the id -1.
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT {} FROM asset WHERE ifnull(folder_id, -1) = ?1 AND (archived = 0 OR ?2 = 1){}{} LIMIT ?{}",
            ASSET_COLUMNS, kind ? " AND kind = ?3" : "", LIST_ORDER, kind ? 4 : 3)));
    auto folder = folder_id.value_or(-1);
    if (kind)
        TRY(statement.bind_all(folder, include_archived ? 1 : 0, *kind, LIST_LIMIT));
    else
        TRY(statement.bind_all(folder, include_archived ? 1 : 0, LIST_LIMIT));
    return collect_assets(statement);
}

DbResult<AssetStats> asset_stats_query(Connection const& connection)
{
    // One read transaction: the totals and the missing counts describe the same rows.
    auto transaction = TRY(Transaction::begin(connection, false));
    AssetStats stats;
    // A sum over no rows is NULL; coalesce turns it into 0.
    auto totals = TRY(connection.query_row(
        "SELECT count(*), coalesce(sum(bytes),0), coalesce(sum(CASE WHEN storage = 'copy' THEN bytes ELSE 0 END),0) "
        "FROM asset WHERE archived = 0",
        [](Statement& row) -> DbResult<std::tuple<std::int64_t, std::int64_t, std::int64_t>> {
            return std::tuple { TRY(row.column_int64(0)), TRY(row.column_int64(1)), TRY(row.column_int64(2)) };
        }));
    std::tie(stats.total, stats.bytes, stats.copied_bytes) = totals;
    auto by_kind = TRY(connection.prepare("SELECT kind, count(*), coalesce(sum(bytes),0) FROM asset "
                                          "WHERE archived = 0 GROUP BY kind ORDER BY count(*) DESC"));
    for (auto& [kind, count, bytes] : TRY(collect_text_count_sum_rows(by_kind)))
        stats.by_kind.push_back({ std::move(kind), count, bytes });
    auto files = TRY(connection.prepare("SELECT path, bytes, storage FROM asset WHERE archived = 0"));
    std::vector<std::tuple<std::string, std::int64_t, std::string>> rows;
    while (TRY(files.step()))
        rows.emplace_back(TRY(files.column_text(0)), TRY(files.column_int64(1)), TRY(files.column_text(2)));
    files = {};
    // Committed before the loop below, so the disk checks do not hold the transaction open.
    TRY(transaction.commit());
    for (auto const& [path, bytes, storage] : rows) {
        if (!asset_file_missing(path))
            continue;
        // Take a present copy of 100 bytes, a missing copy of 30 and a missing non-copy of 50:
        // total 3, bytes 180, copied 130, missing 2, missing bytes 80, missing copied 30.
        stats.missing += 1;
        stats.missing_bytes += bytes;
        if (storage == "copy")
            stats.missing_copied_bytes += bytes;
    }
    return stats;
}

DbResult<std::int64_t> asset_purge_missing_query(Connection const& connection)
{
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        auto select = TRY(connection.prepare("SELECT id, path FROM asset WHERE archived = 0"));
        while (TRY(select.step()))
            rows.emplace_back(TRY(select.column_int64(0)), TRY(select.column_text(1)));
    }
    std::vector<std::int64_t> gone;
    for (auto const& [id, path] : rows)
        if (asset_file_missing(path))
            gone.push_back(id);
    if (gone.empty())
        return 0;
    auto transaction = TRY(Transaction::begin(connection, false));
    auto remove = TRY(connection.prepare("DELETE FROM asset WHERE id = ?1"));
    for (auto id : gone) {
        TRY(remove.bind(1, id));
        // A DELETE yields no rows, so this ends once the statement has run. The reset must follow
        // before the next id can be bound.
        while (TRY(remove.step())) { }
        TRY(remove.reset());
    }
    remove = {};
    TRY(transaction.commit());
    return static_cast<std::int64_t>(gone.size());
}

} // namespace Quill
