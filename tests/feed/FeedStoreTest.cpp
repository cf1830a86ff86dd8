/*
 * Runs the feed store against a database and checks what it leaves behind. A typical test
 * subscribes to an address, stores batches under the connector id it got back, then compares the
 * returned counts, the rows read with SQL and the full-text index. Where a time matters it is
 * passed in as a small fixed number, so a column such as updated_at tells which call wrote it. The
 * group and address rules are string functions, tested without the database.
 */
#include "feed/FeedTestSupport.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class FeedStore : public FeedFixture { };

} // namespace

// One batch is stored at 5000, 6000 and 7000. The order matters: the second call must find its
// rows unchanged, the third must find one title changed.
TEST_F(FeedStore, BatchIsInsertedThenSkippedThenUpdatedWithItsIndex)
{
    auto id = subscribe("https://feeds.example.org/rss");
    std::vector<ParsedFeedEntry> batch {
        feed_entry("a", "Obsidian harbour", 300, "https://feeds.example.org/a", "first body"),
        feed_entry("b", "Second", 200),
        feed_entry("c", "Third", 100),
    };
    batch[0].author = "Ann";
    batch[0].categories = { "news", "tech" };
    auto first = store(id, batch, 5000);
    EXPECT_EQ(first.inserted, 3u);
    EXPECT_EQ(first.skipped + first.updated, 0u);
    // The uid is made of "feed:", the connector id and the entry's key, here g:a. The count is 1
    // only if one row holds all these values.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM item WHERE uid = 'feed:{}:g:a' AND kind = 'feed' AND "
                                 "body_state = 'fetched' AND from_addr = 'Ann' AND created_at = 5000",
                  id)),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_entry WHERE categories = 'news,tech' AND author = 'Ann'"), 1);
    EXPECT_EQ(index_hits("Obsidian"), 1);
    expect_index_intact();

    auto again = store(id, batch, 6000);
    EXPECT_EQ(again.skipped, 3u);
    EXPECT_EQ(again.inserted + again.updated, 0u);
    // A skipped entry is not written at all: the highest updated_at is still 5000 although this
    // call passed 6000.
    EXPECT_EQ(scalar("SELECT max(updated_at) FROM item"), 5000);

    // Set outside the store, so the rewrite below can be seen to keep the flag. LIKE matches the
    // uid's end because the id before it is generated.
    raw().execute("UPDATE item SET is_read = 1 WHERE uid LIKE '%:g:a'");
    batch[0].title = "Quartzite harbour";
    auto changed = store(id, batch, 7000);
    EXPECT_EQ(changed.updated, 1u);
    EXPECT_EQ(changed.skipped, 2u);
    EXPECT_EQ(scalar("SELECT is_read FROM item WHERE uid LIKE '%:g:a'"), 1);
    EXPECT_EQ(scalar("SELECT updated_at FROM item WHERE uid LIKE '%:g:a'"), 7000);
    // The index follows the rewrite: the new title is found, the old one no longer.
    EXPECT_EQ(index_hits("Quartzite"), 1);
    EXPECT_EQ(index_hits("Obsidian"), 0);
    expect_index_intact();

    // An entry that left the document stays.
    EXPECT_EQ(store(id, { batch[1] }).skipped, 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE kind = 'feed'"), 3);
}

// Sixty entries are offered and fifty kept. The one at time 500 takes the first place although it
// comes last, which leaves 49 places for those at time 100: e0 to e48 in document order. e49 to
// e58 are not stored.
TEST_F(FeedStore, KeepsTheFiftyNewestWithEqualTimesInDocumentOrder)
{
    auto id = subscribe("https://feeds.example.org/rss");
    std::vector<ParsedFeedEntry> batch;
    for (int i = 0; i < 59; ++i)
        batch.push_back(feed_entry(fmt::format("e{}", i), fmt::format("Entry {}", i), 100));
    batch.push_back(feed_entry("late", "Newest, last in the document", 500));
    auto counts = store(id, batch);
    EXPECT_EQ(counts.inserted, 50u);

    std::set<std::string> stored;
    auto statement = *raw().prepare("SELECT guid FROM feed_entry");
    while (*statement.step())
        stored.insert(*statement.column_text(0));
    std::set<std::string> expected { "late" };
    for (int i = 0; i < 49; ++i)
        expected.insert(fmt::format("e{}", i));
    EXPECT_EQ(stored, expected);
    expect_index_intact();
}

// The second entry of a key meets the row that the first has just written. With another title it
// counts as an update, and when identical as skipped, so both entries are counted either way.
TEST_F(FeedStore, OneKeyTwiceInABatchNeverFailsTheBatch)
{
    auto id = subscribe("https://feeds.example.org/rss");
    auto twice = store(id, { feed_entry("k", "First title", 200), feed_entry("k", "Second title", 100) });
    EXPECT_EQ(twice.inserted, 1u);
    EXPECT_EQ(twice.updated, 1u);
    auto same = store(id, { feed_entry("j", "Same", 200), feed_entry("j", "Same", 200) });
    EXPECT_EQ(same.inserted, 1u);
    EXPECT_EQ(same.skipped, 1u);
    expect_index_intact();
}

// A refused link costs the entry only its link: all nine entries are inserted, and those whose
// address is not absolute http or https with a host get a null url.
TEST_F(FeedStore, OnlyAbsoluteWebLinksAreStored)
{
    auto id = subscribe("https://feeds.example.org/rss");
    struct Case {
        std::optional<std::string> link;
        std::optional<std::string> stored;
    };
    std::vector<Case> cases {
        { "https://feeds.example.org/posts/1?x=1#top", "https://feeds.example.org/posts/1?x=1#top" },
        { "http://feeds.example.org/p", "http://feeds.example.org/p" },
        { "javascript:alert(document.cookie)", std::nullopt },
        { "JavaScript:alert(1)", std::nullopt },
        { "data:text/html,<script>alert(1)</script>", std::nullopt },
        { "/relative/path", std::nullopt },
        { "file:///etc/passwd", std::nullopt },
        { "http://", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    std::vector<ParsedFeedEntry> batch;
    for (std::size_t i = 0; i < cases.size(); ++i)
        batch.push_back(feed_entry(fmt::format("l{}", i), "Link", 10, cases[i].link));
    EXPECT_EQ(store(id, batch).inserted, cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The star unwraps the query result. What remains is itself optional, and a null url
        // arrives in it as nullopt.
        auto stored = *raw().query_row(
            fmt::format("SELECT i.url FROM item i JOIN feed_entry f ON f.item_id = i.id WHERE f.guid = 'l{}'", i),
            [](Statement& row) { return row.column_optional_text(0); });
        EXPECT_EQ(stored, cases[i].stored) << i;
    }
    // The stored form is what the next batch is compared with: the same links change nothing.
    EXPECT_EQ(store(id, batch).skipped, cases.size());
}

// The address is trimmed before it is stored. Without a title the host becomes the display name,
// and a missing group is stored as an empty string, not as null.
TEST_F(FeedStore, SubscribingChecksTrimsAndNames)
{
    auto connection = raw();
    auto id = subscribe_feed_url(connection, "  https://feeds.example.org/rss \n", "", std::nullopt);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 40u);
    EXPECT_TRUE(id->starts_with("rss-"));
    // config_json is compared as text, so its spacing counts too. Doubled braces are fmt's way to
    // write one.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM connector WHERE id = '{}' AND config_json = "
                                 "'{{\"url\":\"https://feeds.example.org/rss\"}}' AND display_name = "
                                 "'feeds.example.org' AND enabled = 1",
                  *id)),
        1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM feed_state WHERE connector_id = '{}' AND etag IS NULL AND "
                                 "consecutive_failures = 0 AND group_name = ''",
                  *id)),
        1);

    struct Case {
        std::string address;
        std::string title;
        std::string outcome; // the display name, or the refusal
    };
    std::vector<Case> cases {
        { "https://feeds.example.org/rss", "", FEED_ALREADY_SUBSCRIBED },
        { "https://feeds.example.org/rss/", "", "feeds.example.org" },
        { "https://feeds.example.org/other", "  我的订阅 ", "我的订阅" },
        { "HTTP://feeds.example.org/caps", "", FEED_NEEDS_HTTP },
        { "ftp://feeds.example.org/rss", "", FEED_NEEDS_HTTP },
        { "http://exa mple.org/feed", "", "http://exa mple.org/feed" },
        { "http://[::1/feed", "", "http://[::1/feed" },
    };
    for (auto const& test : cases) {
        auto made = subscribe_feed_url(connection, test.address, test.title, "");
        if (!made) {
            EXPECT_EQ(made.error().to_string(), test.outcome) << test.address;
            continue;
        }
        auto name = *connection.query_row(
            "SELECT display_name FROM connector WHERE id = ?1", [](Statement& row) { return row.column_text(0); },
            *made);
        EXPECT_EQ(name, test.outcome) << test.address;
    }
}

// Each thread has its own connection, so looking for an existing subscription and adding one must
// hold together across connections. Every round takes a fresh address and gives the threads
// another chance to collide.
TEST_F(FeedStore, TwoThreadsSubscribingOneAddressMakeOneSubscription)
{
    for (int round = 0; round < 5; ++round) {
        auto address = fmt::format("https://race.example.org/{}", round);
        // Each thread writes only its own slot and is joined before the slots are read, so no lock
        // is needed. The initial error keeps an unwritten slot from counting as a success.
        std::vector<DbResult<std::string>> outcomes(2, std::unexpected(Error::message("not run")));
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                auto connection = open_db(*handle, OPEN_READ_WRITE, true);
                outcomes[i] = connection ? subscribe_feed_url(*connection, address, "", "")
                                         : DbResult<std::string>(std::unexpected(connection.error()));
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Exactly one thread may succeed. The other must learn that the subscription exists, not
        // get a lock or constraint error.
        EXPECT_NE(outcomes[0].has_value(), outcomes[1].has_value());
        for (auto const& outcome : outcomes) {
            if (!outcome) {
                EXPECT_EQ(outcome.error().to_string(), FEED_ALREADY_SUBSCRIBED);
            }
        }
        EXPECT_EQ(scalar(fmt::format(
                      "SELECT count(*) FROM connector WHERE json_extract(config_json, '$.url') = '{}'", address)),
            1);
    }
}

TEST(FeedGroup, Normalised)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // The literal with two control characters is split because a hex escape takes in every hex
    // digit that follows, and b and c are such digits. Spaces around a dropped control still merge
    // into one. With 39 letters and a tail, the cut at 40 ends on the space, which is trimmed too.
    std::vector<Case> cases {
        { "  工作   资讯 ", "工作 资讯" },
        { " \t \n ", "" },
        { "", "" },
        { "a\x01"
          "b\x7f"
          "c",
            "abc" },
        { "a \x02 b", "a b" },
        { "x\xc2\x85y", "x y" }, // U+0085 is white space
        { "x\xc2\x90y", "xy" }, // U+0090 is a control
        { std::string(50, 'g'), std::string(40, 'g') },
        { std::string(39, 'g') + " tail", std::string(39, 'g') },
        { std::string(45, 'g') + "\xe7\xbb\x84", std::string(40, 'g') },
    };
    for (auto const& test : cases)
        EXPECT_EQ(normalize_feed_group(test.input), test.expected) << test.input;
    std::string chinese;
    for (int i = 0; i < 50; ++i)
        chinese += "组";
    // The limit counts characters, not bytes: 40 characters of three bytes each give 120.
    EXPECT_EQ(normalize_feed_group(chinese).size(), 40u * 3);
}

TEST(FeedUrl, SameFeed)
{
    struct Case {
        std::string first;
        std::string second;
        bool same;
    };
    std::vector<Case> cases {
        { "http://example.org/feed", "https://example.org/feed", true },
        { "feed://example.org/feed", "https://Example.ORG/feed", true },
        { "  https://example.org/feed//  ", "example.org/feed", true },
        { "https://example.org/feed", "https://example.org/feed.xml", false },
        { "https://example.org/a?b=1", "https://example.org/a?b=2", false },
        { "https://", "https://", true },
        { "https://x", "x", true },
        { "http://", "", false },
        { "HTTP://example.org", "example.org", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(feed_url_same(test.first, test.second), test.same) << test.first << " | " << test.second;
    // Trailing slashes go before the scheme is looked at.
    EXPECT_EQ(feed_url_key("https://"), "https:");
    // The scheme is matched in lower case only.
    EXPECT_EQ(feed_url_key(" HTTPS://Example.org/Feed/ "), "https://example.org/feed");
}

TEST_F(FeedStore, BookkeepingOfSuccessAndFailure)
{
    auto id = subscribe("https://feeds.example.org/rss", "Given");
    auto connection = raw();
    ASSERT_TRUE(feed_record_failure(connection, id, 503, "订阅源返回 503", 2000));
    ASSERT_TRUE(feed_record_failure(connection, id, std::nullopt, "连接失败", 3000));
    ASSERT_TRUE(feed_record_failure(connection, id, 404, "地址不存在", 4000));
    // Checks two columns in one number: three failures times 1000 plus the last status 404 gives
    // 3404.
    EXPECT_EQ(scalar(fmt::format("SELECT consecutive_failures * 1000 + last_http_status FROM feed_state WHERE "
                                 "connector_id = '{}'",
                  id)),
        3404);
    // A failure without a status clears the stored 404, so it is not taken for the outcome of this
    // attempt.
    ASSERT_TRUE(feed_record_failure(connection, id, std::nullopt, "连接失败", 4500));
    EXPECT_EQ(scalar(fmt::format("SELECT last_http_status IS NULL AND last_attempt_at = 4500 AND last_success_at "
                                 "IS NULL FROM feed_state WHERE connector_id = '{}'",
                  id)),
        1);
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT last_error = '连接失败' AND last_sync_at = 4500 FROM connector WHERE id = '{}'", id)),
        1);

    // Success resets the failure count and clears the error in both tables. The feed's trimmed
    // title replaces the name "Given".
    ASSERT_TRUE(feed_record_success(connection, id, "\"v1\"", std::nullopt, 200, "  Feed Title  ", 5000));
    EXPECT_EQ(scalar(fmt::format("SELECT consecutive_failures = 0 AND last_error IS NULL AND etag = '\"v1\"' AND "
                                 "last_modified IS NULL AND last_success_at = 5000 AND last_http_status = 200 "
                                 "FROM feed_state WHERE connector_id = '{}'",
                  id)),
        1);
    EXPECT_EQ(scalar(fmt::format("SELECT last_error IS NULL AND last_sync_at = 5000 AND display_name = 'Feed Title' "
                                 "FROM connector WHERE id = '{}'",
                  id)),
        1);
    // A blank title keeps the name.
    ASSERT_TRUE(feed_record_success(connection, id, std::nullopt, std::nullopt, 304, " ", 6000));
    EXPECT_EQ(scalar(fmt::format("SELECT display_name = 'Feed Title' FROM connector WHERE id = '{}'", id)), 1);

    // A connector without a state row: the state update changes nothing and fails nothing.
    ASSERT_TRUE(connection.execute("DELETE FROM feed_state WHERE connector_id = ?1", id));
    EXPECT_TRUE(feed_record_failure(connection, id, 500, "x", 7000));
    EXPECT_TRUE(feed_record_success(connection, id, std::nullopt, std::nullopt, 200, std::nullopt, 8000));
}

// Compares the listed counts with a plain count per subscription, over data that includes no
// entries, no state row, a disabled connector and mail in the same table.
TEST_F(FeedStore, SubscriptionRowsMatchTheCountingSubQueries)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto connection = raw();
        // Creation times 1000 to 1003 fix the order: newest first puts ids[3] at rows[0] and
        // ids[2] at rows[1].
        ids.push_back(*subscribe_feed_url(connection, fmt::format("https://f{}.example.org/", i), "", "", 1000 + i));
    }
    raw().execute("DELETE FROM feed_state WHERE connector_id = ?1", ids[3]);
    raw().execute("UPDATE connector SET enabled = 0 WHERE id = ?1", ids[2]);
    for (int i = 0; i < 3; ++i) {
        std::vector<ParsedFeedEntry> batch;
        // Gives 1, 3 and 5 entries for i = 0, 1 and 2, while ids[3] gets none. n is also the
        // publication time, so each batch has one entry at time 0.
        for (int n = 0; n <= i * 2; ++n)
            batch.push_back(feed_entry(fmt::format("{}-{}", i, n), "T", n));
        store(ids[i], batch);
    }
    add_mail_item();
    // Reads one entry of each batch, which leaves 0, 2 and 4 unread.
    raw().execute("UPDATE item SET is_read = 1 WHERE kind = 'feed' AND occurred_at = 0");

    auto rows = *feed_subscription_rows(raw());
    ASSERT_EQ(rows.size(), 4u);
    auto statement = *raw().prepare(
        "SELECT c.id, (SELECT count(*) FROM item i WHERE i.connector_id = c.id AND i.kind = 'feed'),\n"
        "       (SELECT count(*) FROM item i WHERE i.connector_id = c.id AND i.kind = 'feed' AND i.is_read = 0)\n"
        "  FROM connector c WHERE c.kind = 'rss' ORDER BY c.created_at DESC");
    for (auto const& row : rows) {
        ASSERT_TRUE(*statement.step());
        EXPECT_EQ(row.id, *statement.column_text(0));
        EXPECT_EQ(row.entry_count, *statement.column_int64(1));
        EXPECT_EQ(row.unread_count, *statement.column_int64(2));
    }
    // ids[3] has neither entries nor a state row, yet it is listed, with zero failures and an
    // empty group.
    EXPECT_EQ(rows[0].id, ids[3]);
    EXPECT_EQ(rows[0].consecutive_failures, 0);
    EXPECT_EQ(rows[0].group, "");
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_EQ(rows[1].entry_count, 5);
    EXPECT_EQ(rows[1].unread_count, 4);

    // The lookup needs the exact stored address: without the final slash nothing is found.
    auto found = feed_find_row_by_url(rows, "https://f1.example.org/");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, ids[1]);
    EXPECT_FALSE(feed_find_row_by_url(rows, "https://f1.example.org"));
}

// Removal answers true when a feed subscription went, and false for a mail connector or an id
// already gone. An error equals neither value, so it fails these comparisons as well.
TEST_F(FeedStore, RemovingASubscriptionTakesItsIndexRowsAndLeavesMail)
{
    auto id = subscribe("https://feeds.example.org/rss");
    store(id, { feed_entry("a", "Obsidian", 2), feed_entry("b", "Basalt", 1) });
    add_mail_item();
    auto connection = raw();
    EXPECT_EQ(remove_feed_subscription(connection, "imap-1"), false);
    EXPECT_EQ(index_hits("Invoice"), 1);
    EXPECT_EQ(remove_feed_subscription(connection, id), true);
    EXPECT_EQ(remove_feed_subscription(connection, id), false);
    EXPECT_EQ(index_hits("Obsidian"), 0);
    EXPECT_EQ(index_hits("Invoice"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE kind = 'feed'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM feed_entry") + scalar("SELECT count(*) FROM feed_state"), 0);
    expect_index_intact();
}
