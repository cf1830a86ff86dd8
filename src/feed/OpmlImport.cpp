#include "feed/OpmlImport.h"

#include "common/SyncDirty.h"
#include "feed/FeedFetch.h"
#include "feed/FeedStore.h"
#include "feed/Opml.h"

#include <fmt/format.h>
#include <set>

namespace Quill {

namespace {

ErrorOr<void> subscribe_all(Connection const& connection, OpmlFeedList const& list, OpmlImportResult& result)
{
    std::set<std::string> groups;
    auto statement = TRY(connection.prepare("SELECT DISTINCT group_name FROM feed_state WHERE group_name <> ''"));
    while (TRY(statement.step()))
        groups.insert(TRY(statement.column_text(0)));
    for (auto const& feed : list.feeds) {
        auto address = feed_url_require_http(feed.url);
        if (!address) {
            ++result.invalid;
            continue;
        }
        auto existing = TRY(connection.query_optional(
            "SELECT id FROM connector WHERE kind = 'rss' AND json_extract(config_json, '$.url') = ?1",
            [](Statement& row) { return row.column_text(0); }, *address));
        if (existing) {
            ++result.duplicates;
            continue;
        }
        auto group = normalize_feed_group(feed.group);
        auto subscribed = subscribe_feed_url(connection, *address, feed.title, group);
        if (!subscribed)
            return std::unexpected(Error::message(
                fmt::format("导入中断：已新增 {} 个，之后出错：{}", result.added, subscribed.error().to_string())));
        ++result.added;
        if (!group.empty() && groups.insert(group).second)
            ++result.new_groups;
    }
    return {};
}

} // namespace

Json opml_import_result_json(OpmlImportResult const& result)
{
    return Json { { "added", result.added }, { "duplicates", result.duplicates }, { "invalid", result.invalid },
        { "truncated", result.truncated }, { "newGroups", result.new_groups } };
}

ErrorOr<OpmlImportResult> feed_import_opml(DbHandle const& handle, std::string_view bytes)
{
    auto list = TRY(read_opml(bytes));
    OpmlImportResult result;
    result.truncated = list.truncated;
    result.invalid = list.unreadable;
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto subscribed = subscribe_all(connection, list, result);
    if (result.added > 0)
        mark_sync_dirty();
    if (!subscribed)
        return std::unexpected(std::move(subscribed).error());
    return result;
}

} // namespace Quill
