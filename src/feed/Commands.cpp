#include "feed/Commands.h"

#include "commands_decl/AppDb.h"
#include "feed/FeedCatalog.h"
#include "feed/FeedDiscover.h"
#include "feed/FeedFetch.h"
#include "feed/FeedStore.h"
#include "feed/FeedSync.h"
#include "feed/OpmlImport.h"

namespace Quill {

namespace {

constexpr DbCallOptions SUBSCRIPTION_WRITE { .marks_sync_dirty = true };
constexpr DbCallOptions SYNC { .failure_prefix = "同步失败：" };
constexpr DbCallOptions FIND { .failure_prefix = "查找失败：" };
constexpr std::int64_t ENTRIES_DEFAULT_LIMIT = 200;
constexpr std::int64_t RECENT_DEFAULT_LIMIT = 40;

std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

void register_sync_commands(CommandRegistry& registry)
{
    registry.add_async("feed_sync", { "id" }, [](std::string id, AppDb db) {
        return db.run_with_handle(SYNC, [&](DbHandle const& handle) -> DbResult<Json> {
            return feed_sync_result_json(TRY(feed_sync_one(handle, id)));
        });
    });

    registry.add_async("feed_sync_all", {}, [](AppDb db) {
        return db.run_with_handle(SYNC, [](DbHandle const& handle) -> DbResult<Json> {
            Json list = Json::array();
            for (auto const& result : TRY(feed_sync_all(handle)))
                list.push_back(feed_sync_result_json(result));
            return list;
        });
    });
}

void register_subscription_commands(CommandRegistry& registry)
{
    registry.add_sync("feed_subscriptions", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> {
            return feed_subscriptions_json(TRY(feed_subscription_rows(connection)));
        });
    });

    registry.add_sync("feed_add", { "url", "title", "group" },
        [](std::string url, std::optional<std::string> title, std::optional<std::string> group,
            AppDb db) -> ErrorOr<std::string> {
            auto address = TRY(feed_url_require_http(url));
            return db.run(SUBSCRIPTION_WRITE, [&](Connection& connection) {
                return subscribe_feed_url(connection, address, title.value_or(""), group);
            });
        });

    registry.add_sync("feed_remove", { "id" }, [](std::string id, AppDb db) {
        return db.run(SUBSCRIPTION_WRITE, [&](Connection& connection) -> DbResult<void> {
            if (!TRY(remove_feed_subscription(connection, id)))
                return std::unexpected(Error::message(FEED_SUBSCRIPTION_MISSING));
            return {};
        });
    });

    registry.add_sync("feed_set_group", { "id", "group" }, [](std::string id, std::string group, AppDb db) {
        return db.run(SUBSCRIPTION_WRITE, [&](Connection& connection) -> DbResult<void> {
            auto changed = TRY(
                connection.execute("UPDATE feed_state SET group_name = ?2, updated_at = ?3 WHERE connector_id = ?1", id,
                    normalize_feed_group(group), now_ms()));
            if (changed == 0)
                return std::unexpected(Error::message(FEED_SUBSCRIPTION_MISSING));
            return {};
        });
    });
}

void register_entry_commands(CommandRegistry& registry)
{
    registry.add_sync(
        "feed_entries", { "id", "limit" }, [](std::string id, std::optional<std::int64_t> limit, AppDb db) {
            return db.run({}, [&](Connection& connection) -> DbResult<Json> {
                return feed_entries_json(TRY(feed_entries_of(connection, id, limit.value_or(ENTRIES_DEFAULT_LIMIT))));
            });
        });

    registry.add_sync("feed_recent", { "limit" }, [](std::optional<std::int64_t> limit, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<Json> {
            return feed_entries_json(TRY(feed_recent_entries(connection, limit.value_or(RECENT_DEFAULT_LIMIT))));
        });
    });

    registry.add_sync("feed_unread_recent", { "limit", "id" },
        [](std::optional<std::int64_t> limit, std::optional<std::string> id, AppDb db) {
            return db.run({}, [&](Connection& connection) -> DbResult<Json> {
                return feed_entries_json(
                    TRY(feed_unread_recent_entries(connection, limit.value_or(RECENT_DEFAULT_LIMIT), view_of(id))));
            });
        });

    registry.add_sync("feed_mark_all_read", { "id" }, [](std::optional<std::string> id, AppDb db) {
        return db.run({}, [&](Connection& connection) {
            return connection.execute("UPDATE item SET is_read = 1, updated_at = ?1\n"
                                      " WHERE kind = 'feed' AND is_read = 0 AND (?2 IS NULL OR connector_id = ?2)",
                now_ms(), id);
        });
    });

    registry.add_sync("feed_entry", { "itemId" }, [](std::int64_t item_id, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<Json> {
            return feed_entry_detail_json(TRY(feed_entry_detail(connection, item_id)));
        });
    });

    registry.add_sync("feed_set_read", { "itemId", "read" }, [](std::int64_t item_id, bool read, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<void> {
            auto changed = TRY(
                connection.execute("UPDATE item SET is_read = ?2, updated_at = ?3 WHERE id = ?1 AND kind = 'feed'",
                    item_id, read, now_ms()));
            if (changed == 0)
                return std::unexpected(Error::message(FEED_ENTRY_MISSING));
            return {};
        });
    });
}

// The three ways to new subscriptions: a typed address, the catalogue and a subscription list.
void register_finding_commands(CommandRegistry& registry)
{
    registry.add_async("feed_find", { "input" }, [](std::string input, AppDb db) {
        return db.run_with_handle(FIND, [&](DbHandle const& handle) -> ErrorOr<Json> {
            return feed_find_result_json(TRY(feed_find(handle, input)));
        });
    });

    registry.add_sync("feed_catalog", {}, []() -> Result<Json> { return feed_catalog_json(feed_catalog()); });

    // The import sets the sync-dirty flag itself: an import that breaks off part way has still added subscriptions.
    registry.add_sync("feed_import_opml", { "bytes" }, [](std::vector<std::uint8_t> bytes, AppDb db) {
        return db.run_with_handle({}, [&](DbHandle const& handle) -> ErrorOr<Json> {
            std::string_view text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
            return opml_import_result_json(TRY(feed_import_opml(handle, text)));
        });
    });
}

} // namespace

void register_feed_commands(CommandRegistry& registry)
{
    register_sync_commands(registry);
    register_subscription_commands(registry);
    register_entry_commands(registry);
    register_finding_commands(registry);
}

Feature feed_feature()
{
    return Feature { .name = "feed", .register_commands = register_feed_commands };
}

} // namespace Quill
