#include "feed/FeedSync.h"

#include "feed/FeedFetch.h"
#include "feed/FeedParse.h"
#include "feed/FeedStore.h"

namespace Quill {

namespace {

struct SyncTarget {
    std::string url;
    std::optional<std::string> etag {};
    std::optional<std::string> last_modified {};
};

DbResult<Connection> open_path(std::string const& path)
{
    return open_db_path(path, OPEN_READ_WRITE, true);
}

DbResult<SyncTarget> read_target(std::string const& path, std::string_view connector_id)
{
    auto connection = TRY(open_path(path));
    auto url = TRY(connection.query_optional(
        "SELECT json_extract(config_json, '$.url') FROM connector WHERE id = ?1 AND kind = 'rss'",
        [](Statement& row) { return row.column_optional_text(0); }, connector_id));
    if (!url || !*url)
        return std::unexpected(Error::message(FEED_SUBSCRIPTION_MISSING));
    SyncTarget target { .url = std::move(**url) };
    auto validators = TRY(connection.query_optional(
        "SELECT etag, last_modified FROM feed_state WHERE connector_id = ?1",
        [](Statement& row) -> DbResult<std::pair<std::optional<std::string>, std::optional<std::string>>> {
            return std::pair { TRY(row.column_optional_text(0)), TRY(row.column_optional_text(1)) };
        },
        connector_id));
    if (validators)
        std::tie(target.etag, target.last_modified) = std::move(*validators);
    return target;
}

// Records the failure, then answers it (or the bookkeeping's own failure).
template<typename T>
DbResult<T> recorded_failure(std::string const& path, std::string_view connector_id,
    std::optional<std::uint16_t> status, Error error, std::int64_t now)
{
    auto connection = TRY(open_path(path));
    TRY(feed_record_failure(connection, connector_id, status, error.to_string(), now));
    return std::unexpected(std::move(error));
}

} // namespace

Json feed_sync_result_json(FeedSyncResult const& result)
{
    Json object = Json::object();
    object["id"] = result.id;
    object["ok"] = result.ok;
    object["notModified"] = result.not_modified;
    object["inserted"] = result.inserted;
    object["skipped"] = result.skipped;
    object["updated"] = result.updated;
    object["httpStatus"] = result.http_status ? Json(*result.http_status) : Json();
    object["error"] = result.error ? Json(*result.error) : Json();
    return object;
}

DbResult<FeedSyncResult> feed_sync_one(
    DbHandle const& handle, std::string_view connector_id, FeedSyncOptions const& options)
{
    auto path = TRY(db_path_string(handle));
    auto target = TRY(read_target(path, connector_id));

    auto fetched = feed_fetch_with_status(target.url, target.etag, target.last_modified, options.timeout);
    if (!fetched) {
        auto failure = std::move(fetched).error();
        return recorded_failure<FeedSyncResult>(
            path, connector_id, failure.status, std::move(failure.error), options.clock());
    }

    FeedSyncResult result { .id = std::string(connector_id), .ok = true, .http_status = fetched->status };
    if (fetched->not_modified) {
        auto connection = TRY(open_path(path));
        TRY(feed_record_success(
            connection, connector_id, fetched->etag, fetched->last_modified, 304, std::nullopt, options.clock()));
        result.not_modified = true;
        return result;
    }

    auto parsed = parse_feed(fetched->body, fetched->charset);
    if (!parsed)
        return recorded_failure<FeedSyncResult>(
            path, connector_id, fetched->status, std::move(parsed).error(), options.clock());

    auto now = options.clock();
    auto connection = TRY(open_path(path));
    auto counts = TRY(store_feed_entries(connection, connector_id, parsed->entries, now));
    TRY(feed_record_success(
        connection, connector_id, fetched->etag, fetched->last_modified, fetched->status, parsed->title, now));
    result.inserted = counts.inserted;
    result.skipped = counts.skipped;
    result.updated = counts.updated;
    return result;
}

DbResult<std::vector<FeedSyncResult>> feed_sync_all(DbHandle const& handle, FeedSyncOptions const& options)
{
    auto path = TRY(db_path_string(handle));
    std::vector<std::string> ids;
    {
        auto connection = TRY(open_path(path));
        auto statement = TRY(connection.prepare("SELECT id FROM connector WHERE kind = 'rss' AND enabled = 1"));
        while (TRY(statement.step()))
            ids.push_back(TRY(statement.column_text(0)));
    }
    // Every subscription of this run goes to the file read above, whatever the handle names meanwhile.
    DbHandle pinned(path);
    std::vector<FeedSyncResult> results;
    results.reserve(ids.size());
    for (auto& id : ids) {
        auto synced = feed_sync_one(pinned, id, options);
        if (synced) {
            results.push_back(std::move(*synced));
            continue;
        }
        results.push_back(FeedSyncResult { .id = std::move(id), .error = synced.error().to_string() });
    }
    return results;
}

} // namespace Quill
