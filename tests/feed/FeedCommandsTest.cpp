#include "common/SyncDirty.h"
#include "feed/FeedPeers.h"
#include "feed/FeedSync.h"
#include "feed/FeedTestSupport.h"
#include "net/Peers.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"

#include <thread>

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

Json feed_route(std::string body, std::optional<std::string> etag = std::nullopt, int status = 200)
{
    Json route { { "status", status }, { "body", std::move(body) },
        { "headers", { { "Content-Type", "application/rss+xml; charset=utf-8" } } } };
    if (etag)
        route["etag"] = *etag;
    return route;
}

// An RSS document of `count` items, every one published at the same instant.
std::string same_time_feed(int count)
{
    std::string out = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Bulk</title>";
    for (int i = 0; i < count; ++i)
        out += fmt::format("<item><title>Bulk {0}</title><guid isPermaLink=\"false\">bulk-{0}</guid>"
                           "<pubDate>Mon, 14 Dec 2026 12:00:00 GMT</pubDate></item>",
            i);
    return out + "</channel></rss>";
}

class FeedCommands : public FeedFixture {
protected:
    std::string url(FakeHttp const& server, std::string_view path = "/feed.xml", int port = 0) const
    {
        return fmt::format("http://feeds.test:{}{}", port ? port : server.port(), path);
    }

    // Every synchronisation leaves the index consistent.
    Json sync(std::string const& id)
    {
        auto result = call("feed_sync", { { "id", id } });
        expect_index_intact();
        return result;
    }

    std::string state_text(std::string const& id, std::string const& column)
    {
        auto value = *raw().query_row(
            fmt::format("SELECT {} FROM feed_state WHERE connector_id = ?1", column),
            [](Statement& row) { return row.column_optional_text(0); }, id);
        return value.value_or("(null)");
    }

    std::int64_t state_number(std::string const& id, std::string const& column)
    {
        return scalar(fmt::format("SELECT IFNULL({}, -1) FROM feed_state WHERE connector_id = '{}'", column, id));
    }
};

void expect_counts(Json const& result, bool not_modified, int inserted, int skipped, int updated, int status)
{
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["notModified"], not_modified) << result.dump();
    EXPECT_EQ(result["inserted"], inserted) << result.dump();
    EXPECT_EQ(result["skipped"], skipped) << result.dump();
    EXPECT_EQ(result["updated"], updated) << result.dump();
    EXPECT_EQ(result["httpStatus"], status) << result.dump();
    EXPECT_TRUE(result["error"].is_null());
}

} // namespace

TEST_F(FeedCommands, SubscribeSynchroniseAndReadEndToEnd)
{
    NoProxyEnv no_proxy;
    FakeHttp server;
    PublicHostHook hook({ server.port() });
    auto rss = sample("quill-news.rss");
    server.set_routes({ { "/feed.xml", feed_route(rss, "\"v1\"") } });

    auto id = call("feed_add", { { "url", url(server) } }).get<std::string>();
    EXPECT_TRUE(take_sync_dirty());
    auto listed = call("feed_subscriptions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "feeds.test");
    EXPECT_TRUE(listed[0]["lastSyncAt"].is_null());
    EXPECT_EQ(listed[0]["entryCount"], 0);

    expect_counts(sync(id), false, 3, 0, 0, 200);
    listed = call("feed_subscriptions");
    EXPECT_EQ(listed[0]["title"], "羽线周报 Weekly");
    EXPECT_EQ(listed[0]["entryCount"], 3);
    EXPECT_EQ(listed[0]["unreadCount"], 3);
    EXPECT_EQ(state_text(id, "etag"), "\"v1\"");
    auto entries = call("feed_entries", { { "id", id } });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["title"], "版本 2.4 发布");
    EXPECT_EQ(entries[0]["author"], "林小羽");
    EXPECT_EQ(entries[0]["link"], "https://news.example.org/posts/2-4/");
    EXPECT_EQ(entries[2]["title"], "Click me");
    EXPECT_TRUE(entries[2]["link"].is_null()); // the javascript: link
    std::vector<std::string> keys;
    for (auto const& [key, value] : entries[0].items())
        keys.push_back(key);
    EXPECT_EQ(
        keys, (std::vector<std::string> { "itemId", "title", "link", "author", "publishedMs", "snippet", "isRead" }));

    // Conditional again: the validators go out, the 304 changes no entry.
    auto before = scalar("SELECT sum(updated_at) FROM item");
    server.reset();
    expect_counts(sync(id), true, 0, 0, 0, 304);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_value(requests[0], "If-None-Match"), "\"v1\"");
    EXPECT_EQ(scalar("SELECT sum(updated_at) FROM item"), before);
    EXPECT_EQ(state_number(id, "last_http_status"), 304);

    // One title changes: that entry is rewritten, its read mark stays, and search follows.
    auto first_item = entries[0]["itemId"].get<std::int64_t>();
    EXPECT_TRUE(call("feed_set_read", { { "itemId", first_item }, { "read", true } }).is_null());
    auto renamed = rss;
    renamed.replace(renamed.find("版本 2.4 发布"), std::string("版本 2.4 发布").size(), "Quartzite release");
    server.set_routes({ { "/feed.xml", feed_route(renamed, "\"v2\"") } });
    expect_counts(sync(id), false, 0, 2, 1, 200);
    auto detail = call("feed_entry", { { "itemId", first_item } });
    EXPECT_EQ(detail["title"], "Quartzite release");
    EXPECT_EQ(detail["isRead"], true);
    EXPECT_EQ(index_hits("Quartzite"), 1);
    EXPECT_EQ(index_hits("版本 2.4"), 0);

    // 60 entries at one instant: the first 50 of the document are stored.
    server.set_routes({ { "/feed.xml", feed_route(same_time_feed(60), "\"v3\"") } });
    expect_counts(sync(id), false, 50, 0, 0, 200);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_entry WHERE guid LIKE 'bulk-%'"), 50);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_entry WHERE guid IN ('bulk-0', 'bulk-49')"), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_entry WHERE guid = 'bulk-50'"), 0);

    // A 404 is recorded with its status, in the interface's language.
    server.set_routes({ { "/feed.xml", feed_route("gone", std::nullopt, 404) } });
    auto refused = refusal("feed_sync", { { "id", id } });
    EXPECT_NE(refused.find("地址不存在，检查订阅链接"), std::string::npos) << refused;
    EXPECT_EQ(state_number(id, "consecutive_failures"), 1);
    EXPECT_EQ(state_number(id, "last_http_status"), 404);
    EXPECT_EQ(state_text(id, "last_error"), refused);
    EXPECT_EQ(state_text(id, "etag"), "\"v3\"");
    {
        UiEnglish english(true);
        auto english_text = refusal("feed_sync", { { "id", id } });
        EXPECT_NE(english_text.find("no such address — check the feed link"), std::string::npos) << english_text;
    }
    EXPECT_EQ(state_number(id, "consecutive_failures"), 2);

    // A web page at the address: a parse failure with the status of the answer.
    Json page { { "body", sample("landing-page.html") }, { "headers", { { "Content-Type", "text/html" } } } };
    server.set_routes({ { "/feed.xml", page } });
    auto page_text = refusal("feed_sync", { { "id", id } });
    auto parsed = parse_feed(sample("landing-page.html"));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(page_text, parsed.error().to_string());
    EXPECT_EQ(state_number(id, "consecutive_failures"), 3);
    EXPECT_EQ(state_number(id, "last_http_status"), 200);
    EXPECT_EQ(call("feed_subscriptions")[0]["lastError"], page_text);

    // An answer without an ETag clears the stored one and the failures.
    server.set_routes({ { "/feed.xml", feed_route(rss) } });
    expect_counts(sync(id), false, 0, 2, 1, 200);
    EXPECT_EQ(state_text(id, "etag"), "(null)");
    EXPECT_EQ(state_number(id, "consecutive_failures"), 0);
    EXPECT_TRUE(call("feed_subscriptions")[0]["lastError"].is_null());
    EXPECT_FALSE(take_sync_dirty()); // neither synchronisation nor read marks set it

    EXPECT_TRUE(call("feed_remove", { { "id", id } }).is_null());
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_state") + scalar("SELECT count(*) FROM feed_entry")
            + scalar("SELECT count(*) FROM item"),
        0);
    EXPECT_EQ(index_hits("Quartzite") + index_hits("Bulk"), 0);
    expect_index_intact();
    EXPECT_EQ(refusal("feed_remove", { { "id", id } }), FEED_SUBSCRIPTION_MISSING);
    EXPECT_EQ(refusal("feed_sync", { { "id", id } }), FEED_SUBSCRIPTION_MISSING);

    auto again = call("feed_add", { { "url", url(server) } }).get<std::string>();
    EXPECT_NE(again, id);
    expect_counts(sync(again), false, 3, 0, 0, 200);
    EXPECT_EQ(call("feed_unread_recent", { { "id", again } }).size(), 3u);
}

TEST_F(FeedCommands, SyncAllGoesThroughEnabledSubscriptionsInTurn)
{
    EXPECT_EQ(call("feed_sync_all"), Json::array());

    NoProxyEnv no_proxy;
    FakeHttp server;
    int closed = closed_port();
    PublicHostHook hook({ server.port(), closed });
    server.set_routes({ { "/a.xml", feed_route(sample("quill-news.rss")) },
        { "/c.xml",
            { { "body", sample("lab-notes.atom") }, { "headers", { { "Content-Type", "application/atom+xml" } } } } },
        { "/d.xml", feed_route(same_time_feed(2)) } });
    auto first = call("feed_add", { { "url", url(server, "/a.xml") } }).get<std::string>();
    auto second = call("feed_add", { { "url", url(server, "/b.xml", closed) } }).get<std::string>();
    auto third = call("feed_add", { { "url", url(server, "/c.xml") }, { "title", "Lab" } }).get<std::string>();
    auto disabled = call("feed_add", { { "url", url(server, "/d.xml") } }).get<std::string>();
    raw().execute("UPDATE connector SET enabled = 0 WHERE id = ?1", disabled);
    take_sync_dirty();

    auto results = call("feed_sync_all");
    EXPECT_FALSE(take_sync_dirty());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["id"], first);
    expect_counts(results[0], false, 3, 0, 0, 200);
    EXPECT_EQ(results[1]["id"], second);
    EXPECT_EQ(results[1]["ok"], false);
    EXPECT_TRUE(results[1]["httpStatus"].is_null());
    EXPECT_EQ(results[1]["inserted"], 0);
    auto connection_text = results[1]["error"].get<std::string>();
    EXPECT_FALSE(connection_text.empty());
    EXPECT_EQ(state_text(second, "last_error"), connection_text);
    EXPECT_EQ(state_number(second, "last_http_status"), -1);
    EXPECT_EQ(results[2]["id"], third);
    expect_counts(results[2], false, 2, 0, 0, 200);
    auto lab = call("feed_entries", { { "id", third } });
    ASSERT_EQ(lab.size(), 2u);
    EXPECT_EQ(lab[0]["link"], "https://lab.example.net/notes/41");
    EXPECT_TRUE(lab[1]["link"].is_null()); // the data: link
    EXPECT_EQ(call("feed_subscriptions")[1]["title"], "Lab Notes");

    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM item WHERE connector_id = '{}'", disabled)), 0);
    expect_counts(sync(disabled), false, 2, 0, 0, 200);
}

TEST_F(FeedCommands, SyncOfAMissingOrForeignSubscriptionWritesNothing)
{
    add_mail_item();
    auto before = scalar("SELECT count(*) FROM connector WHERE last_sync_at IS NOT NULL");
    EXPECT_EQ(refusal("feed_sync", { { "id", "imap-1" } }), FEED_SUBSCRIPTION_MISSING);
    EXPECT_EQ(refusal("feed_sync", { { "id", "rss-nothing" } }), FEED_SUBSCRIPTION_MISSING);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE last_sync_at IS NOT NULL"), before);
    EXPECT_FALSE(refusal("feed_sync", { { "id", 7 } }).empty());
}

TEST_F(FeedCommands, ListLimits)
{
    auto big = subscribe("https://big.example.org/feed");
    auto small = subscribe("https://small.example.org/feed");
    for (int chunk = 0; chunk < 5; ++chunk) {
        std::vector<ParsedFeedEntry> batch;
        for (int i = 0; i < 50; ++i)
            batch.push_back(feed_entry(fmt::format("{}-{}", chunk, i), "Entry", chunk * 100 + i));
        store(big, batch);
    }
    store(small, { feed_entry("s1", "Small", 10'000), feed_entry("s2", "Small", 10'001) });

    struct Case {
        std::string command;
        Json arguments;
        std::size_t count;
    };
    std::vector<Case> cases {
        { "feed_entries", { { "id", big } }, 200 },
        { "feed_entries", { { "id", big }, { "limit", 0 } }, 250 },
        { "feed_entries", { { "id", big }, { "limit", -4 } }, 250 },
        { "feed_entries", { { "id", big }, { "limit", 1000 } }, 250 },
        { "feed_entries", { { "id", big }, { "limit", 7 } }, 7 },
        { "feed_entries", { { "id", "rss-none" } }, 0 },
        { "feed_recent", Json::object(), 40 },
        { "feed_recent", { { "limit", nullptr } }, 40 },
        { "feed_recent", { { "limit", 0 } }, 20 },
        { "feed_recent", { { "limit", -3 } }, 20 },
        { "feed_recent", { { "limit", 500 } }, 200 },
        { "feed_recent", { { "limit", 3 } }, 3 },
        { "feed_unread_recent", Json::object(), 40 },
        { "feed_unread_recent", { { "limit", 0 } }, 20 },
        { "feed_unread_recent", { { "limit", 1000 } }, 200 },
        { "feed_unread_recent", { { "id", small } }, 2 },
        { "feed_unread_recent", { { "id", small }, { "limit", 1 } }, 1 },
    };
    for (auto const& test : cases)
        EXPECT_EQ(call(test.command, test.arguments).size(), test.count) << test.command << test.arguments.dump();

    auto recent = call("feed_recent", { { "limit", 3 } });
    EXPECT_EQ(recent[0]["publishedMs"], 10'001);
    EXPECT_EQ(recent[2]["publishedMs"], 449);
    auto newest_big = call("feed_entries", { { "id", big }, { "limit", 1 } });
    EXPECT_EQ(newest_big[0]["publishedMs"], 449);

    raw().execute("UPDATE connector SET enabled = 0 WHERE id = ?1", small);
    EXPECT_EQ(call("feed_recent", { { "limit", 1 } })[0]["publishedMs"], 10'001);
}

TEST_F(FeedCommands, ReadMarks)
{
    auto first = subscribe("https://one.example.org/feed");
    auto second = subscribe("https://two.example.org/feed");
    store(first, { feed_entry("a", "A", 3), feed_entry("b", "B", 2) });
    store(second, { feed_entry("c", "C", 1) });
    auto mail = add_mail_item();

    EXPECT_EQ(call("feed_mark_all_read", { { "id", "rss-none" } }), 0);
    EXPECT_EQ(call("feed_mark_all_read"), 3);
    EXPECT_EQ(call("feed_mark_all_read"), 0);
    EXPECT_EQ(scalar(fmt::format("SELECT is_read FROM item WHERE id = {}", mail)), 0);

    auto entry = call("feed_entries", { { "id", first } })[0]["itemId"].get<std::int64_t>();
    EXPECT_TRUE(call("feed_set_read", { { "itemId", entry }, { "read", false } }).is_null());
    EXPECT_TRUE(call("feed_set_read", { { "itemId", entry }, { "read", false } }).is_null());
    EXPECT_EQ(call("feed_entry", { { "itemId", entry } })["isRead"], false);
    EXPECT_EQ(call("feed_entry", { { "itemId", entry } })["isRead"], false); // opening does not mark it
    EXPECT_EQ(call("feed_mark_all_read", { { "id", first } }), 1);

    EXPECT_EQ(refusal("feed_entry", { { "itemId", mail } }), FEED_ENTRY_MISSING);
    EXPECT_EQ(refusal("feed_set_read", { { "itemId", mail }, { "read", true } }), FEED_ENTRY_MISSING);
    EXPECT_EQ(refusal("feed_entry", { { "itemId", 999'999 } }), FEED_ENTRY_MISSING);
    EXPECT_FALSE(refusal("feed_set_read", { { "itemId", entry }, { "read", "yes" } }).empty());
    EXPECT_EQ(scalar(fmt::format("SELECT is_read FROM item WHERE id = {}", mail)), 0);

    auto detail = call("feed_entry", { { "itemId", entry } });
    std::vector<std::string> keys;
    for (auto const& [key, value] : detail.items())
        keys.push_back(key);
    EXPECT_EQ(
        keys, (std::vector<std::string> { "itemId", "title", "link", "author", "publishedMs", "bodyText", "isRead" }));
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(FeedCommands, AddRemoveAndGroupSetTheFlagOnlyWhenTheyWrite)
{
    struct Case {
        std::string group;
        std::string stored;
    };
    auto id = call("feed_add", { { "url", "https://g.example.org/feed" }, { "group", "  新闻  " } }).get<std::string>();
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(call("feed_subscriptions")[0]["group"], "新闻");
    std::vector<Case> cases {
        { "  工作  资讯 ", "工作 资讯" },
        { "", "" },
        { " \t ", "" },
        { std::string(50, 'x'), std::string(40, 'x') },
    };
    for (auto const& test : cases) {
        EXPECT_TRUE(call("feed_set_group", { { "id", id }, { "group", test.group } }).is_null());
        EXPECT_TRUE(take_sync_dirty());
        EXPECT_EQ(call("feed_subscriptions")[0]["group"], test.stored) << test.group;
    }
    EXPECT_EQ(refusal("feed_set_group", { { "id", "rss-none" }, { "group", "x" } }), FEED_SUBSCRIPTION_MISSING);
    EXPECT_FALSE(take_sync_dirty());

    struct Refusal {
        Json arguments;
        std::string text;
    };
    std::vector<Refusal> refusals {
        { { { "url", "https://g.example.org/feed" } }, FEED_ALREADY_SUBSCRIBED },
        { { { "url", "HTTP://g.example.org/caps" } }, FEED_NEEDS_HTTP },
        { { { "url", "   " } }, "订阅地址不能为空" },
    };
    for (auto const& test : refusals) {
        EXPECT_EQ(refusal("feed_add", test.arguments), test.text) << test.arguments.dump();
        EXPECT_FALSE(take_sync_dirty());
    }
    EXPECT_FALSE(refusal("feed_add", { { "url", 5 } }).empty());
    EXPECT_EQ(refusal("feed_remove", { { "id", "rss-none" } }), FEED_SUBSCRIPTION_MISSING);
    EXPECT_FALSE(take_sync_dirty());

    // feed:// is taken as https://, and a trailing slash makes another subscription.
    auto feed_scheme = call("feed_add", { { "url", "feed://g.example.org/feed/" }, { "title", " Mine " } });
    EXPECT_TRUE(take_sync_dirty());
    auto listed = call("feed_subscriptions");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], feed_scheme);
    EXPECT_EQ(listed[0]["url"], "https://g.example.org/feed/");
    EXPECT_EQ(listed[0]["title"], "Mine");
    std::vector<std::string> keys;
    for (auto const& [key, value] : listed[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "id", "title", "url", "enabled", "group", "lastSyncAt", "lastSuccessAt",
            "consecutiveFailures", "lastError", "entryCount", "unreadCount" }));
    EXPECT_TRUE(call("feed_remove", { { "id", id } }).is_null());
    EXPECT_TRUE(take_sync_dirty());
}

TEST_F(FeedCommands, AScopeSwitchDuringTheFetchCannotRedirectTheWrites)
{
    NoProxyEnv no_proxy;
    FakeHttp server;
    PublicHostHook hook({ server.port() });
    Json slow = feed_route(sample("quill-news.rss"));
    slow["delay_ms"] = 400;
    server.set_routes({ { "/feed.xml", slow } });
    auto id = call("feed_add", { { "url", url(server) } }).get<std::string>();

    // The other scope's database holds a subscription of the same id.
    DbHandle other((dir / "other.db").string());
    MigrationOptions options;
    options.product_documents_dir = dir / "other-documents";
    ASSERT_TRUE(migrate_db(other, options));
    {
        auto connection = *open_db(other, OPEN_READ_WRITE, false);
        ASSERT_TRUE(connection.execute(
            "INSERT INTO connector (id, kind, display_name, config_json, created_at) VALUES (?1, 'rss', 'x', ?2, 1)",
            id, fmt::format("{{\"url\":\"{}\"}}", url(server))));
        ASSERT_TRUE(
            connection.execute("INSERT INTO feed_state (connector_id, created_at, updated_at) VALUES (?1, 1, 1)", id));
    }
    auto first_path = handle->path();
    std::thread sync_thread([&] {
        FeedSyncOptions options { .timeout = std::chrono::seconds(5), .clock = [] { return std::int64_t { 42 }; } };
        auto result = feed_sync_one(*handle, id, options);
        EXPECT_TRUE(result && result->inserted == 3u);
    });
    // Wait until the request has reached the server, then switch the scope while it is answered.
    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handle->set_path(other.path());
    sync_thread.join();
    handle->set_path(first_path);

    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE kind = 'feed' AND created_at = 42"), 3);
    EXPECT_EQ(state_number(id, "last_success_at"), 42);
    auto other_connection = *open_db(other, OPEN_READ_WRITE, false);
    EXPECT_EQ(
        *other_connection.query_row("SELECT count(*) FROM item", [](Statement& row) { return row.column_int64(0); }),
        0);
}

TEST_F(FeedCommands, TheCatalogueNeedsNoDatabase)
{
    auto catalog = call("feed_catalog");
    ASSERT_EQ(catalog.size(), 48u);
    std::vector<std::string> keys;
    for (auto const& [key, value] : catalog[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "name", "url", "site", "category", "note" }));
    EXPECT_EQ(catalog[0]["id"], "sspai");
    EXPECT_EQ(catalog[0]["name"], "少数派");
    EXPECT_EQ(catalog[47]["category"], "体育");

    // Without a database the catalogue still answers; finding and importing fail before they look at their input.
    CommandRegistry bare;
    register_feed_commands(bare);
    App no_database;
    no_database.manage(std::make_shared<MailState>());
    TestBridge without_database { no_database, bare };
    auto answer = without_database.call("feed_catalog", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, catalog);
    for (auto const& [name, arguments] : std::vector<std::pair<std::string, Json>> {
             { "feed_find", { { "input", "" } } }, { "feed_import_opml", { { "bytes", Json::array() } } } }) {
        auto refused = without_database.call(name, arguments);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "数据库尚未初始化") << name;
    }
}
