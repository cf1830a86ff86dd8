#include "feed/OpmlImport.h"

#include "common/SyncDirty.h"
#include "feed/FeedFetch.h"
#include "feed/FeedStore.h"
#include "feed/Opml.h"

#include <fmt/format.h>
#include <set>
#include <unordered_set>

namespace Quill {

namespace {

ErrorOr<void> subscribe_all(Connection const& connection, OpmlFeedList const& list, OpmlImportResult& result)
{
    std::set<std::string> groups;
    auto group_rows = TRY(connection.prepare("SELECT DISTINCT group_name FROM feed_state WHERE group_name <> ''"));
    while (TRY(group_rows.step()))
        groups.insert(TRY(group_rows.column_text(0)));
    // The subscribed addresses, read once: looking each feed up in the table scans every subscription's JSON, which
    // made a large import twice as slow as its writes. The comparison stays exact, and subscribe_feed_url checks
    // again inside its transaction, so a subscription added meanwhile by another writer is still never doubled.
    std::unordered_set<std::string> subscribed;
    auto address_rows = TRY(connection.prepare("SELECT json_extract(config_json, '$.url') FROM connector\n"
                                               " WHERE kind = 'rss' AND json_type(config_json, '$.url') = 'text'"));
    while (TRY(address_rows.step()))
        subscribed.insert(TRY(address_rows.column_text(0)));
    for (auto const& feed : list.feeds) {
        auto address = feed_url_require_http(feed.url);
        if (!address) {
            ++result.invalid;
            continue;
        }
        if (subscribed.contains(*address)) {
            ++result.duplicates;
            continue;
        }
        auto group = normalize_feed_group(feed.group);
        auto created = subscribe_feed_url(connection, *address, feed.title, group);
        if (!created)
            return std::unexpected(Error::message(
                fmt::format("导入中断：已新增 {} 个，之后出错：{}", result.added, created.error().to_string())));
        ++result.added;
        subscribed.insert(std::move(*address));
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
    SyncWriteScope sync_write(handle.path());
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto subscribed = subscribe_all(connection, list, result);
    if (result.added > 0)
        mark_sync_dirty();
    if (!subscribed)
        return std::unexpected(std::move(subscribed).error());
    return result;
}

} // namespace Quill
