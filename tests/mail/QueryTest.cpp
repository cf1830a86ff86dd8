#include "mail/MailFixture.h"
#include "mail/Queries.h"
#include "storage/ItemIndex.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class MailQueries : public MailFixture {
protected:
    // `count` messages in account `id`, uid i at time i; the two newest share one time.
    void fill(std::string const& id, std::int64_t count, bool with_bodies = false)
    {
        auto connection = raw();
        for (std::int64_t uid = 1; uid <= count; ++uid) {
            auto occurred = uid == count ? count - 1 : uid;
            auto mail = header(
                uid, fmt::format("{} message {}", id, uid), fmt::format("{}-{}@example.com", id, uid), occurred);
            ASSERT_TRUE(mail_store_upsert_header(connection, { id, "INBOX", 1, 1 }, false, 0, mail, 1'000));
            if (with_bodies) {
                ASSERT_TRUE(mail_store_body(connection, item_of(id, 1, uid), "body", std::nullopt, 1'000));
            }
        }
    }

    std::int64_t feed_item()
    {
        auto connection = raw();
        EXPECT_TRUE(connection.execute("INSERT INTO connector (id, kind, display_name, created_at)"
                                       " VALUES ('feed', 'rss', 'F', 0)"));
        EXPECT_TRUE(connection.execute("INSERT INTO item (uid, connector_id, kind, title, occurred_at, created_at,"
                                       " updated_at) VALUES ('f1', 'feed', 'feed', 'A feed entry', 5, 5, 5)"));
        auto id = connection.last_insert_rowid();
        EXPECT_TRUE(item_fts_index(connection, id));
        return id;
    }

    std::vector<std::int64_t> uids_of(Json const& rows)
    {
        std::vector<std::int64_t> uids;
        for (auto const& row : rows)
            uids.push_back(row["imapUid"].get<std::int64_t>());
        return uids;
    }
};

TEST_F(MailQueries, ListsAreClampedAndNewestFirst)
{
    add_account("a", 1);
    add_account("b", 2);
    fill("a", 520);
    fill("b", 3);

    auto inbox = call("mail_inbox");
    ASSERT_EQ(inbox.size(), 50u);
    // Equal times: the higher item id first.
    EXPECT_EQ(uids_of(inbox)[0], 520);
    EXPECT_EQ(uids_of(inbox)[1], 519);
    EXPECT_EQ(uids_of(inbox)[2], 518);

    struct Case {
        Json arguments;
        std::size_t rows;
    };
    Case const cases[] = {
        { { { "limit", 0 } }, 1 },
        { { { "limit", -3 } }, 1 },
        { { { "limit", 10000 } }, 500 },
        { { { "limit", 10 }, { "offset", 518 } }, 5 },
        { { { "limit", 10 }, { "offset", 600 } }, 0 },
        { { { "id", "b" } }, 3 },
        { { { "id", "" } }, 0 },
        { { { "id", "nobody" } }, 0 },
        { { { "id", nullptr }, { "limit", nullptr }, { "offset", nullptr } }, 50 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call("mail_inbox", c.arguments).size(), c.rows) << c.arguments.dump();
    EXPECT_EQ(call("mail_inbox", { { "offset", -5 } }), inbox);
    EXPECT_NE(refusal("mail_inbox", { { "limit", 1.5 } }).find("`limit`"), std::string::npos);

    ASSERT_TRUE(raw().execute("UPDATE item SET is_read = 1 WHERE title LIKE 'a message 1%'"));
    auto unread_a = scalar("SELECT count(*) FROM item WHERE connector_id = 'a' AND is_read = 0");
    Case const unread_cases[] = {
        { Json::object(), 40 },
        { { { "limit", 0 } }, 1 },
        { { { "limit", 1000 } }, 200 },
        { { { "id", "b" }, { "limit", 999 } }, 3 },
        { { { "id", "" } }, 0 },
    };
    for (auto const& c : unread_cases)
        EXPECT_EQ(call("mail_unread_rows", c.arguments).size(), c.rows) << c.arguments.dump();
    for (auto const& row : call("mail_unread_rows", { { "limit", 200 } }))
        EXPECT_EQ(row["isRead"], false);
    EXPECT_EQ(call("mail_unread_count"), unread_a + 3);
    EXPECT_EQ(call("mail_unread_count", { { "id", "a" } }), unread_a);
    EXPECT_EQ(call("mail_unread_count", { { "id", "" } }), 0);
    EXPECT_EQ(call("mail_unread_counts").dump(),
        fmt::format(R"([{{"connectorId":"a","unread":{}}},{{"connectorId":"b","unread":3}}])", unread_a));
}

TEST_F(MailQueries, UnreadCountsListEveryMailAccount)
{
    EXPECT_EQ(call("mail_unread_counts"), Json::array());
    add_account("z-first", 1);
    add_account("a-second", 2, "gmail");
    feed_item();
    EXPECT_EQ(call("mail_unread_counts").dump(),
        R"([{"connectorId":"z-first","unread":0},{"connectorId":"a-second","unread":0}])");
    EXPECT_EQ(call("mail_unread_count"), 0);
}

TEST_F(MailQueries, DetailShowsOneCurrentMessage)
{
    add_account("a", 1);
    auto mail = header(7, "Hello", "hello@example.com", 1'700'000'000'000);
    mail.cc = "cc@example.com";
    mail.has_attachment = true;
    mail.flagged = true;
    auto connection = raw();
    ASSERT_TRUE(mail_store_upsert_header(connection, { "a", "INBOX", 1, 1 }, false, 0, mail, 1'000));
    auto item = item_of("a", 1, 7);
    ASSERT_TRUE(mail_store_body(connection, item, "Hello there", "<p>Hello</p>", 1'000));

    EXPECT_EQ(call("mail_detail", { { "itemId", item } }).dump(),
        fmt::format(R"({{"itemId":{},"title":"Hello","fromAddr":"sender@example.com","snippet":"Hello there",)"
                    R"("occurredAt":1700000000000,"isRead":false,"isStarred":true,"bodyState":"fetched",)"
                    R"("hasAttachment":true,"sizeBytes":1234,"imapUid":7,"uidValidity":1,"unconfirmedStreak":0,)"
                    R"("connectorId":"a","bodyText":"Hello there","toAddrs":"me@example.com",)"
                    R"("ccAddrs":"cc@example.com","messageId":"<hello@example.com>","mailbox":"INBOX",)"
                    R"("bodyKept":true,"hasHtml":true}})",
            item));
    EXPECT_EQ(call("mail_inbox")[0].dump(),
        fmt::format(R"({{"itemId":{},"title":"Hello","fromAddr":"sender@example.com","snippet":"Hello there",)"
                    R"("occurredAt":1700000000000,"isRead":false,"isStarred":true,"bodyState":"fetched",)"
                    R"("hasAttachment":true,"sizeBytes":1234,"imapUid":7,"uidValidity":1,"unconfirmedStreak":0,)"
                    R"("connectorId":"a"}})",
            item));

    // Extras that do not read leave their defaults; the rest of the detail still shows.
    ASSERT_TRUE(connection.execute("UPDATE mail_message SET to_addrs = x'00' WHERE item_id = ?1", item));
    auto degraded = call("mail_detail", { { "itemId", item } });
    EXPECT_EQ(degraded["bodyText"], nullptr);
    EXPECT_EQ(degraded["toAddrs"], "");
    EXPECT_EQ(degraded["ccAddrs"], "");
    EXPECT_EQ(degraded["messageId"], nullptr);
    EXPECT_EQ(degraded["mailbox"], "");
    EXPECT_EQ(degraded["hasHtml"], false);
    EXPECT_EQ(degraded["title"], "Hello");
    EXPECT_EQ(degraded["bodyKept"], true);

    auto feed = feed_item();
    ASSERT_TRUE(connection.execute("UPDATE mail_message SET is_stale = 1 WHERE item_id = ?1", item));
    for (auto id : { feed, item, std::int64_t { 987654 } })
        EXPECT_EQ(call("mail_detail", { { "itemId", id } }), nullptr) << id;
    EXPECT_NE(refusal("mail_detail").find("itemId"), std::string::npos);
}

TEST_F(MailQueries, OnlyBodiesOutsideTheWindowAreReleasedByHand)
{
    add_account("w", 1);
    add_account("other", 2);
    fill("w", 101, true);
    fill("other", 1, true);
    auto connection = raw();
    // Newest first: uid 101 and 100 share a time, so 101 (the higher item id) is the newest.
    struct Case {
        std::int64_t uid;
        std::int64_t newer;
    };
    Case const cases[] = { { 101, 0 }, { 100, 1 }, { 2, 99 }, { 1, 100 } };
    for (auto const& c : cases) {
        auto item = item_of("w", 1, c.uid);
        EXPECT_EQ(*mail_newer_count(connection, item), c.newer) << c.uid;
        EXPECT_EQ(call("mail_detail", { { "itemId", item } })["bodyKept"], c.newer < BODY_WINDOW) << c.uid;
    }

    auto newest = item_of("w", 1, 101);
    auto outside = item_of("w", 1, 1);
    EXPECT_EQ(call("mail_release_body", { { "itemId", newest } }), false);
    EXPECT_EQ(call("mail_release_body", { { "itemId", outside } }), true);
    EXPECT_EQ(call("mail_release_body", { { "itemId", outside } }), false);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE body_text IS NULL"), 1);
    EXPECT_EQ(call("mail_detail", { { "itemId", outside } })["bodyState"], "pending");
    EXPECT_EQ(call("mail_release_body", { { "itemId", item_of("other", 1, 1) } }), false);

    auto feed = feed_item();
    auto expected = mail_newer_count(connection, feed);
    ASSERT_FALSE(expected);
    EXPECT_EQ(refusal("mail_release_body", { { "itemId", feed } }), expected.error().to_string());
    expect_fts_intact();
}

TEST_F(MailQueries, ViewCommandsWithoutADatabaseSayWhy)
{
    app.state<MailState>()->set_db(nullptr);
    for (auto name : { "mail_inbox", "mail_unread_count", "mail_unread_rows", "mail_unread_counts", "mail_accounts" })
        EXPECT_EQ(refusal(name), "数据库尚未初始化") << name;
    EXPECT_EQ(refusal("mail_detail", { { "itemId", 1 } }), "数据库尚未初始化");
    EXPECT_EQ(refusal("mail_account_delete", { { "id", "x" } }), "数据库尚未初始化");
}

} // namespace

// The view's first form, as the first schema version wrote it: one window over every current message. The view
// answers the same rows with lookups.
std::string windowed_view()
{
    std::string_view first = MIGRATIONS.front().sql;
    auto start = first.find("CREATE VIEW v_current_mail AS");
    auto end = first.find(";", first.find("WHERE place = 1", start));
    std::string sql(first.substr(start, end + 1 - start));
    sql.replace(0, std::string_view("CREATE VIEW v_current_mail").size(), "CREATE TEMP VIEW v_windowed");
    return sql;
}

TEST_F(MailQueries, CurrentMailAtOneHundredThousandMessagesUsesIndexesAndAnswersAsTheWindowDid)
{
    add_account("a", 1);
    add_account("b", 2);
    add_account("c", 3);
    auto connection = raw();
    // a migrates from generation 1 to 2 with some messages stored in both; b has a second folder and repeated
    // Message-IDs within one generation; some messages are stale, some have no Message-ID; c has an old generation
    // that is no longer current.
    ASSERT_TRUE(connection.execute_batch(
        "UPDATE mail_mailbox SET uid_validity = 2, rescan_from_uid_validity = 1, rescan_to_uid_validity = 2"
        " WHERE connector_id = 'a';"
        "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('b', 'Sent', 1, 0);"
        "UPDATE mail_mailbox SET uid_validity = 3 WHERE connector_id = 'c';"
        "BEGIN;"
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 99999)"
        " INSERT INTO item (id, uid, connector_id, kind, title, occurred_at, is_read, created_at, updated_at)"
        " SELECT x + 1, 'u' || x, CASE WHEN x < 40000 THEN 'a' WHEN x < 70000 THEN 'b' ELSE 'c' END, 'mail',"
        "        'subject ' || x, 1700000000000 + (x % 30000) * 60000 + x % 7, x % 3 <> 0, 0, 0 FROM n;"
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 99999)"
        " INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id_norm,"
        "                           is_stale, fetched_at)"
        " SELECT x + 1, CASE WHEN x < 40000 THEN 'a' WHEN x < 70000 THEN 'b' ELSE 'c' END,"
        "        CASE WHEN x >= 60000 AND x < 70000 THEN 'Sent' ELSE 'INBOX' END,"
        "        CASE WHEN x >= 30000 AND x < 40000 THEN 2 WHEN x >= 90000 THEN 1 WHEN x >= 70000 THEN 3"
        "             WHEN x % 11 = 3 AND x < 30000 THEN 2 ELSE 1 END,"
        "        x + 1,"
        "        CASE WHEN x % 50 = 7 THEN NULL WHEN x >= 40000 AND x < 70000 AND x % 13 = 0 THEN 'dup' || (x % 40)"
        "             ELSE 'm' || (x % 30000) || '@example.com' END,"
        "        x % 97 = 5, 0 FROM n;"
        "COMMIT;"));
    // The first form lives on this connection only.
    ASSERT_TRUE(connection.execute_batch(windowed_view()));
    auto count = [&](std::string const& sql) {
        return *connection.query_row(sql, [](Statement& row) { return row.column_int64(0); });
    };
    auto differing = [&](char const* left, char const* right) {
        return count(fmt::format("SELECT count(*) FROM (SELECT * FROM {} EXCEPT SELECT * FROM {})", left, right));
    };
    auto current = count("SELECT count(*) FROM v_current_mail");
    EXPECT_GT(current, 50'000);
    EXPECT_LT(current, 100'000);
    EXPECT_EQ(differing("v_current_mail", "temp.v_windowed"), 0);
    EXPECT_EQ(differing("temp.v_windowed", "v_current_mail"), 0);

    // The lists walk an index newest first and stop at their limit: no scan of every message, no sort of them all.
    auto plan = [&](std::string const& sql) {
        std::string text;
        auto statement = *connection.prepare("EXPLAIN QUERY PLAN " + sql);
        while (*statement.step())
            text += *statement.column_text(3) + "\n";
        return text;
    };
    for (auto const& tail : { std::string("WHERE (?3 IS NULL OR i.connector_id = ?3) ORDER BY i.occurred_at DESC,"
                                          " i.id DESC LIMIT ?1 OFFSET ?2"),
             std::string("WHERE i.is_read = 0 AND (?2 IS NULL OR i.connector_id = ?2)"
                         " ORDER BY i.occurred_at DESC, i.id DESC LIMIT ?1") }) {
        auto text = plan(fmt::format("{}\n{}", mail_base_select(), tail));
        EXPECT_EQ(text.find("SCAN m"), std::string::npos) << text;
        // Sorting the rows of one equal time (the right part of the order) is no sort of the folder.
        EXPECT_EQ(text.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << text;
    }
    // The answers through the commands equal the first form's.
    auto windowed_inbox
        = *connection.query_row("SELECT group_concat(id) FROM (SELECT i.id FROM temp.v_windowed v"
                                " JOIN item i ON i.id = v.item_id ORDER BY i.occurred_at DESC, i.id DESC LIMIT 50)",
            [](Statement& row) { return row.column_text(0); });
    std::string ids;
    for (auto const& row : call("mail_inbox"))
        ids += (ids.empty() ? "" : ",") + std::to_string(row["itemId"].get<std::int64_t>());
    EXPECT_EQ(ids, windowed_inbox);
    EXPECT_EQ(call("mail_unread_count"),
        count("SELECT count(*) FROM temp.v_windowed v JOIN item i ON i.id = v.item_id WHERE i.is_read = 0"));
}

namespace {

// The view as it was before rows marked as sharing their Message-ID skipped the look-up for a better twin, and the
// two unread counts as they were before they walked the unread items: the reference every new answer must equal.
std::string view_before()
{
    std::string_view script = MIGRATIONS[50].sql;
    auto start = script.find("CREATE VIEW v_current_mail AS");
    auto end = script.find(';', start);
    std::string sql(script.substr(start, end + 1 - start));
    sql.replace(0, std::string_view("CREATE VIEW v_current_mail").size(), "CREATE TEMP VIEW v_current_mail_before");
    return sql;
}

constexpr char const* COUNT_BEFORE = "SELECT count(*) FROM temp.v_current_mail_before v\n"
                                     "           JOIN item i ON i.id = v.item_id\n"
                                     "          WHERE i.is_read = 0\n"
                                     "            AND (?1 IS NULL OR i.connector_id = ?1)";
constexpr char const* COUNTS_BEFORE = "WITH unread AS (\n"
                                      "    SELECT i.connector_id, count(*) AS n FROM temp.v_current_mail_before v\n"
                                      "      JOIN item i ON i.id = v.item_id\n"
                                      "     WHERE i.is_read = 0 GROUP BY i.connector_id)\n"
                                      "SELECT c.id, COALESCE(u.n, 0) FROM connector c\n"
                                      "  LEFT JOIN unread u ON u.connector_id = c.id\n"
                                      " WHERE c.kind = 'imap'\n"
                                      " ORDER BY c.created_at, c.id";

} // namespace

TEST_F(MailQueries, UnreadCountsAnswerAsTheQueriesBeforeThemDidThroughEveryKindOfChange)
{
    add_account("a", 1);
    add_account("b", 2);
    add_account("c", 3);
    add_account("d", 4);
    auto connection = raw();
    // a migrates from generation 1 to 2 with some messages in both; b has a second folder, repeated Message-IDs in one
    // generation and the same Message-ID in both folders; c has an old generation no longer current; d has messages
    // of a folder without a row; some messages are stale, some have no Message-ID; a third are unread.
    ASSERT_TRUE(connection.execute_batch(
        "UPDATE mail_mailbox SET uid_validity = 2, rescan_from_uid_validity = 1, rescan_to_uid_validity = 2"
        " WHERE connector_id = 'a';"
        "INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity, selected) VALUES ('b', 'Sent', 1, 0);"
        "UPDATE mail_mailbox SET uid_validity = 3 WHERE connector_id = 'c';"
        "BEGIN;"
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 1999)"
        " INSERT INTO item (id, uid, connector_id, kind, title, occurred_at, is_read, created_at, updated_at)"
        " SELECT x + 1, 'u' || x, CASE WHEN x < 800 THEN 'a' WHEN x < 1400 THEN 'b' WHEN x < 1800 THEN 'c' ELSE 'd'"
        "        END, 'mail', 'subject ' || x, 1700000000000 + (x % 600) * 60000 + x % 7, x % 3 <> 0, 0, 0 FROM n;"
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 1999)"
        " INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id_norm,"
        "                           is_stale, fetched_at)"
        " SELECT x + 1, CASE WHEN x < 800 THEN 'a' WHEN x < 1400 THEN 'b' WHEN x < 1800 THEN 'c' ELSE 'd' END,"
        "        CASE WHEN x >= 1200 AND x < 1400 THEN 'Sent' WHEN x >= 1800 THEN 'Drafts' ELSE 'INBOX' END,"
        "        CASE WHEN x >= 600 AND x < 800 THEN 2 WHEN x >= 1600 AND x < 1800 THEN 1 WHEN x >= 1400 AND x < 1600"
        "             THEN 3 WHEN x % 11 = 3 AND x < 600 THEN 2 ELSE 1 END,"
        "        x + 1,"
        "        CASE WHEN x % 50 = 7 THEN NULL WHEN x >= 800 AND x < 1400 AND x % 13 = 0 THEN 'dup' || (x % 40)"
        "             ELSE 'm' || (x % 600) || '@example.com' END,"
        "        x % 97 = 5, 0 FROM n;"
        "COMMIT;"));
    feed_item(); // an unread item of another kind, counted nowhere
    ASSERT_TRUE(connection.execute_batch(view_before()));

    auto count_before = [&](std::optional<std::string> const& id) {
        return *connection.query_row(
            COUNT_BEFORE, [](Statement& row) { return row.column_int64(0); }, id);
    };
    auto counts_before = [&] {
        std::vector<std::pair<std::string, std::int64_t>> counts;
        auto statement = *connection.prepare(COUNTS_BEFORE);
        while (*statement.step())
            counts.emplace_back(*statement.column_text(0), *statement.column_int64(1));
        return counts;
    };
    auto insert_message = [&](std::int64_t id, char const* account, char const* mailbox, std::int64_t generation,
                              char const* message_id, bool read) {
        EXPECT_TRUE(connection.execute("INSERT INTO item (id, uid, connector_id, kind, title, occurred_at, is_read,"
                                       " created_at, updated_at) VALUES (?1, 'n' || ?1, ?2, 'mail', 't', 1, ?3, 0, 0)",
            id, account, read ? 1 : 0));
        EXPECT_TRUE(
            connection.execute("INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid,"
                               " message_id_norm, fetched_at) VALUES (?1, ?2, ?3, ?4, ?1, ?5, 0)",
                id, account, mailbox, generation, message_id));
    };

    struct Change {
        char const* what;
        std::function<void()> make;
    };
    std::vector<Change> const changes = {
        { "as stored", [] {} },
        { "a later twin in one generation, unread: the first stays current",
            [&] { insert_message(5001, "b", "INBOX", 1, "m300@example.com", false); } },
        { "the target generation's copy of an unread message arrives read: it wins",
            [&] { insert_message(5002, "a", "INBOX", 2, "m303@example.com", true); } },
        { "a Message-ID changed to another's",
            [&] {
                ASSERT_TRUE(connection.execute("UPDATE mail_message SET message_id_norm = 'm8@example.com'"
                                               " WHERE item_id = 10"));
            } },
        { "a message moved to the other folder, onto a twin there",
            [&] {
                ASSERT_TRUE(connection.execute("UPDATE mail_message SET mailbox = 'Sent', message_id_norm ="
                                               " (SELECT message_id_norm FROM mail_message WHERE item_id = 1301)"
                                               " WHERE item_id = 1002"));
            } },
        { "the winner of a twin pair goes stale: the other is current again",
            [&] { ASSERT_TRUE(connection.execute("UPDATE mail_message SET is_stale = 1 WHERE item_id = 5002")); } },
        { "the migration ends",
            [&] {
                ASSERT_TRUE(
                    connection.execute("UPDATE mail_mailbox SET uid_validity = 2, rescan_from_uid_validity = NULL,"
                                       " rescan_to_uid_validity = NULL WHERE connector_id = 'a'"));
            } },
        { "a current message deleted with its item",
            [&] { ASSERT_TRUE(connection.execute("DELETE FROM item WHERE id = 5001")); } },
        { "messages read and unread",
            [&] { ASSERT_TRUE(connection.execute("UPDATE item SET is_read = 1 - is_read WHERE id % 5 = 0")); } },
        { "the old generation of c becomes current again",
            [&] {
                ASSERT_TRUE(connection.execute("UPDATE mail_mailbox SET uid_validity = 1 WHERE connector_id = 'c'"));
            } },
        { "an account removed", [&] { ASSERT_TRUE(connection.execute("DELETE FROM connector WHERE id = 'b'")); } },
    };
    for (auto const& change : changes) {
        change.make();
        auto before = counts_before();
        EXPECT_EQ(*mail_unread_by_connector(connection), before) << change.what;
        EXPECT_EQ(*count_unread_mail(connection, std::nullopt), count_before(std::nullopt)) << change.what;
        for (auto const& [id, unread] : before) {
            EXPECT_EQ(*count_unread_mail(connection, id), count_before(id)) << change.what << " " << id;
            EXPECT_EQ(call("mail_unread_count", { { "id", id } }), unread) << change.what << " " << id;
        }
        EXPECT_EQ(*count_unread_mail(connection, "nobody"), 0) << change.what;
        EXPECT_EQ(call("mail_unread_count"), count_before(std::nullopt)) << change.what;
        EXPECT_GT(count_before(std::nullopt), 0) << change.what;
        // The view itself answers the same rows as before.
        EXPECT_EQ(*connection.query_row("SELECT count(*) FROM (SELECT * FROM v_current_mail EXCEPT"
                                        " SELECT * FROM temp.v_current_mail_before)",
                      [](Statement& row) { return row.column_int64(0); }),
            0)
            << change.what;
        EXPECT_EQ(*connection.query_row("SELECT count(*) FROM (SELECT * FROM temp.v_current_mail_before EXCEPT"
                                        " SELECT * FROM v_current_mail)",
                      [](Statement& row) { return row.column_int64(0); }),
            0)
            << change.what;
    }
}
